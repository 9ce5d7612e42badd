#ifndef QUILDER_RUNNER_ENTRY_H
#define QUILDER_RUNNER_ENTRY_H

// The program: quilder hostname file (further arguments are ignored). With fewer than two
// arguments prints the usage text and returns 0. Otherwise reads the whole script first: when it
// cannot be opened, prints "Data file %s error\n" with the path as typed and returns -1 without
// any network activity. Then connects to the host's telnet port (23): when that fails (name not
// resolved, connection refused or unreachable), prints "Connection to %s failed.\n" with the host
// as typed and returns -1. Otherwise runs the session until the host closes the connection and
// returns 0, whether or not every trigger fired.
//
// Everything goes to standard output, nothing to standard error. Standard output is set up first:
// unbuffered when it is a terminal, so prompts without a line end show at once; otherwise fully
// buffered in 5120 bytes. It is never flushed here; the process exit does that.
int quilder_main(int argc, char** argv);

#endif
