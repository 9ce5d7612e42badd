#ifndef QUILDER_RUNNER_ENTRY_H
#define QUILDER_RUNNER_ENTRY_H

// The program: quilder hostname file. Returns the exit status: 0 after the usage text or a
// session, -1 when the script cannot be read or the connection cannot be made.
int quilder_main(int argc, char** argv);

#endif
