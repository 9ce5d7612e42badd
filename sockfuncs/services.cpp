#include "sockfuncs/services.h"

#include <strings.h>

#include <cstring>

namespace {

struct Service {
    const char* name;
    int32_t port;
};

// The order is part of the lookup: the first row whose name begins with the query wins.
const Service SERVICES[] = {
    {"daytime", 13}, {"time", 37},       {"ftp", 21},    {"gopher", 70}, {"http", 80},
    {"nntp", 119},   {"prospero", 1525}, {"telnet", 23}, {"wais", 210},  {nullptr, 0},
};

}  // namespace

int32_t service_port(const char* name) {
    const size_t length = std::strlen(name);
    for (const Service* row = SERVICES; row->name != nullptr; ++row) {
        // A row name shorter than the query fails at its terminating NUL, so only leading parts
        // of a row name match.
        if (strncasecmp(row->name, name, length) == 0) return row->port;
    }
    return -1;
}

int32_t service_port_exact(const char* name) {
    for (const Service* row = SERVICES; row->name != nullptr; ++row) {
        if (strcasecmp(row->name, name) == 0) return row->port;
    }
    return -1;
}
