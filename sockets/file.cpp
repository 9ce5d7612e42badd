#include "sockets/file.h"
