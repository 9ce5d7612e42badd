#ifndef QUILDER_SOCKFUNCS_SERVICES_H
#define QUILDER_SOCKFUNCS_SERVICES_H

#include <cstdint>

// The port of a service named in the built-in table (daytime 13, time 37, ftp 21, gopher 70,
// http 80, nntp 119, prospero 1525, telnet 23, wais 210, in that order). A name matches a row when
// it is a leading part of the row's name, ASCII letters compared without case; the first matching
// row wins, so "t" is time (37) and "" is daytime (13). -1 when no row matches. The system's
// services database is never consulted. name must not be null.
int32_t service_port(const char* name);

// The port of the row whose whole name is name, ASCII letters compared without case (no leading
// part: "tel" and "" match no row). -1 when no row matches. name must not be null.
int32_t service_port_exact(const char* name);

#endif
