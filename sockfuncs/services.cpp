#include "sockfuncs/services.h"
