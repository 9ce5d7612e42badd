#ifndef QUILDER_HOSTS_PROCESS_H
#define QUILDER_HOSTS_PROCESS_H

#include <cstdint>
#include <string>
#include <vector>

// Runs programs as child processes with a time limit, so that a hung program fails its caller
// instead of hanging it.

struct ProcessResult {
    bool started = false;
    bool timed_out = false;  // killed with SIGKILL at the limit
    int exit_status = -1;    // 0..255 when the child exited, else -1
    int term_signal = 0;     // the signal that ended the child, else 0
    std::string output;      // everything the child wrote to standard output
    std::string errors;      // everything it wrote to standard error
};

struct ProcessOptions {
    int32_t limit_ms = 30000;
    // Standard output: a pipe (default), a file at this path (output then read back from it), or a
    // pseudo-terminal (standard output and error both go to the terminal; output holds what the
    // terminal showed).
    std::string stdout_file;
    bool stdout_terminal = false;
    // When not 0, this signal is sent to the child signal_after_ms after it started, so that a
    // test can stop a session that waits for ever.
    int signal_to_send = 0;
    int32_t signal_after_ms = 0;
};

// Runs argv[0] (a path) with argv, standard input from /dev/null.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

#endif
