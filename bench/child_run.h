#ifndef QUILDER_BENCH_CHILD_RUN_H
#define QUILDER_BENCH_CHILD_RUN_H

#include <cstdint>
#include <string>
#include <vector>

// Where a client's standard output goes: a regular file, a pipe that this process drains, or
// the slave of a pseudo-terminal whose master this process drains (with the terminal's default
// settings, so a line feed reaches the master as CR LF, as on a user's terminal).
enum class Sink { file, pipe, terminal };

const char* sink_name(Sink sink);

struct ChildSetup {
    Sink sink = Sink::file;
    std::string output_file;  // the file of Sink::file
    std::string error_file;   // standard error, always a file
    // Traces the child for its exit alone, to read its peak resident size then; a child that
    // traces others itself (strace) must not be traced.
    bool trace_exit = true;
    int64_t limit_ms = 120000;  // a guard only: then the child is killed
};

struct ChildRun {
    bool started = false;
    bool timed_out = false;
    int status = -1;            // the exit status, -1 when the child did not exit
    long peak_kb = 0;           // VmHWM just before the child's exit (trace_exit only)
    double cpu_s = 0;           // user and system time of the child and what it waited for
    int64_t output_bytes = -1;  // what reached the sink (the master's side of a terminal)
};

// Runs args[0] (a path) with standard input from /dev/null and standard output into the sink,
// and reaps it with wait4 for its resource use. Must be called while this process has a single
// thread besides the ones that end before the call returns.
ChildRun run_child(const std::vector<std::string>& args, const ChildSetup& setup);

#endif
