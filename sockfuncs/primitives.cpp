#include "sockfuncs/primitives.h"
