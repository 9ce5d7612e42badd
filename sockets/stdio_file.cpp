#include "sockets/stdio_file.h"
