#include "sockfuncs/address.h"
