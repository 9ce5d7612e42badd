#include "sockets/socket.h"
