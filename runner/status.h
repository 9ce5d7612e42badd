#ifndef QUILDER_RUNNER_STATUS_H
#define QUILDER_RUNNER_STATUS_H

#include <string>

// The exit statuses of the options' outcomes: a usage error (EX_USAGE), a failure text seen, a
// time-out, the connection ended before the script was used up (-e); and of any run whose standard
// output could not be written (EX_IOERR). The plain command line's own are 0 and -1.
constexpr int OUTPUT_ERROR = 74;
constexpr int USAGE_ERROR = 64;
constexpr int FAILURE_SEEN = 3;
constexpr int TIMED_OUT = 2;
constexpr int ENDED_EARLY = 1;

// The help's list of exit statuses, in the order in which they win, drawn from one table: a new
// outcome is one row there.
std::string status_help();

#endif
