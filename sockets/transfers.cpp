#include "sockets/buffered_socket.h"
