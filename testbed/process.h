#ifndef QUILDER_TESTBED_PROCESS_H
#define QUILDER_TESTBED_PROCESS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Runs programs as child processes with a time limit, so that a hung program fails its caller
// instead of hanging it.

struct ProcessResult {
    bool started = false;    // the program was executed; false when argv is empty, the output
                             // could not be set up, the trace could not begin, fork failed or
                             // exec failed
    bool timed_out = false;  // killed with SIGKILL at the limit
    int exit_status = -1;    // 0..255 when the child exited, else -1
    int term_signal = 0;     // the signal that ended the child, else 0
    std::string output;      // everything the child wrote to standard output (empty when it is
                             // counted only)
    std::string errors;      // everything it wrote to standard error (empty with a stderr_file);
                             // when the program could not be started, a sentence saying why
                             // (e.g. "cannot run PATH: ...")
    // The bytes of standard output: what the parent read from the pipe, socket or terminal, or
    // the size of the regular file of StdoutTo::NAMED_FILE once the child has ended; -1 when
    // they cannot be seen (INHERITED, a device file, a child not started).
    int64_t output_bytes = -1;
    // User and system time of the child and of the processes it waited for, in seconds, as
    // wait4 reports it when the child is reaped (a child killed at the limit included).
    double cpu_seconds = 0;
    // MemoryWatch::SAMPLED: the most memory the program held in RAM (resident set, KB), as last
    // seen while it ran: its own high-water mark, sampled at every check (at least every 10 ms)
    // from its exec on; 0 where the system does not show it. (The usage that wait4 reports would
    // also count the copy of the caller that the fork made before the exec.)
    int64_t peak_rss_kb = 0;
    // MemoryWatch::CHILD_AT_EXIT and TREE_AT_EXIT: the child's own high-water mark (VmHWM, KB)
    // read when it exits, after its last page was touched; 0 when its exit was not seen (a
    // child that SIGKILL ends, at the limit or otherwise, is not stopped at its exit).
    int64_t exit_peak_kb = 0;
    // MemoryWatch::TREE_AT_EXIT: the sum, over the child and every process forked from it or
    // its descendants, of each one's VmHWM read at its exit (KB); a process's threads count once
    // (the largest of their readings). Processes still running when the child's own exit is
    // seen are not in it, nor is what a process held before its exec (the copy made by fork).
    int64_t tree_peak_kb = 0;
};

// The running child as a test that holds its output sees it: its pid, and the parent's end of its
// standard output (a pipe's read end, a socket or a terminal's master side; -1 for a file).
struct RunningChild {
    int pid = -1;
    int output = -1;
};

// What the parent does with the child's standard output for now: leaves it unread (the child's
// writes block once the pipe, socket or terminal is full), reads it, or closes its end (the reader
// has gone: the child's writes fail with EPIPE, or it gets SIGPIPE).
enum class OutputReading { HOLD, READ, GONE };

// Where the child's standard output goes.
enum class StdoutTo {
    // A pipe that the parent reads (the default).
    PIPE,
    // The file at ProcessOptions::stdout_file, created or truncated, mode 0644; output then holds
    // the file's content, read back after the child ended when it is a regular file, and stays
    // empty for a device such as /dev/null or /dev/full.
    NAMED_FILE,
    // A pseudo-terminal: the child's controlling terminal, in a session of its own; standard output
    // and error both go to it, errors stays empty, and output holds what the terminal showed,
    // with the terminal's own output processing (LF shown as CR LF).
    TERMINAL,
    // One end of a UNIX stream socket pair, the parent reading the other.
    SOCKET_PAIR,
    // The caller's own standard output and error (output and errors stay empty), and the child
    // stays in the caller's process group, so that a person at the caller's terminal sees what it
    // writes at once and a Ctrl-C there reaches it too; at the limit only the child gets SIGKILL.
    INHERITED,
};

// How the child's memory is watched.
enum class MemoryWatch {
    // peak_rss_kb sampled from /proc at every check while the child runs (the default): the loop
    // wakes at least every 10 ms for it.
    SAMPLED,
    // Not at all: nothing wakes the loop but the child's output, its end and the callbacks.
    NONE,
    // The child is traced (ptrace, for its exec and exit events and those of its threads alone,
    // which costs nothing while it runs) so that exit_peak_kb is read as it exits. A child that
    // traces others itself (strace, a debugger) needs NONE or SAMPLED: a process has one tracer.
    CHILD_AT_EXIT,
    // As CHILD_AT_EXIT, and every process it forks is traced too, for tree_peak_kb: each fork,
    // exec and exit in the tree then costs a stop.
    TREE_AT_EXIT,
};

struct ProcessOptions {
    // Counted from the start; at the limit the child and everything in its process group get
    // SIGKILL (timed_out, term_signal SIGKILL, exit_status -1).
    int32_t limit_ms = 30000;
    // Where standard output goes, and the file of StdoutTo::NAMED_FILE.
    StdoutTo stdout_to = StdoutTo::PIPE;
    std::string stdout_file;
    // Standard output into the file at path.
    void stdout_into(const std::string& path) {
        stdout_to = StdoutTo::NAMED_FILE;
        stdout_file = path;
    }
    // When not 0, this signal is sent to the child (not its group) once, signal_after_ms after it
    // started, so that a test can stop a session that waits for ever.
    int signal_to_send = 0;
    int32_t signal_after_ms = 0;
    // When set, the signal waits for this in place of a time: it is called at every check (at
    // least every 10 ms, on the caller's thread) while the child runs, and the signal goes at the
    // first true, so that it comes once the child is seen to have reached the state it is meant
    // to find it in, however slow the machine.
    std::function<bool()> signal_when;
    // When set, asked at every check while the child runs (at least every 10 ms, from the start)
    // what to do with its standard output, until it answers READ or GONE; it may send the child
    // signals meanwhile. Unset, the output is read from the start. Errors are read throughout;
    // output held when the child ends is read then.
    std::function<OutputReading(const RunningChild&)> output_reading;
    // Standard descriptors (0, 1, 2) that the child starts with closed, as after `<&-` or `>&-`
    // (its output or errors then stay empty).
    std::vector<int> closed_descriptors;
    // The child starts with SIGPIPE ignored, as under `trap '' PIPE`; else at its default.
    bool sigpipe_ignored = false;
    // When not empty, standard error goes to this file (created or truncated, mode 0644), with
    // TERMINAL and INHERITED too; errors then stays empty and the file is not read back.
    std::string stderr_file;
    // Standard output counted, not kept: output stays empty (a NAMED_FILE is not read back) and
    // output_bytes says how much came, so that a stream of any size costs no memory here.
    bool output_counted_only = false;
    MemoryWatch memory = MemoryWatch::SAMPLED;
};

// Runs argv[0] (a path; no search of PATH) with argv, standard input from /dev/null, standard
// output and error as the options say, every other descriptor closed, SIGPIPE handling as the
// options say and no blocked signals. Output is read while the child runs (unless the options
// hold it), so a child that writes a lot never stalls. The child leads a process group of its own;
// when it has ended, whatever is still running in that group (a background process it left, say)
// gets SIGKILL, then the child is reaped with wait4 (no zombie is left), and the output still on
// its way is read until the streams end, at most until the limit. Installs no signal handler: the
// child's end wakes the wait at once through a pidfd (or, traced, through the tracing thread);
// where the system has no pidfd it is noticed by checking every 10 ms. A traced child is traced by
// a thread that this call starts and ends: when it returns nothing is traced or left stopped by
// it. Safe to call from several threads at once; the caller's descriptors are never inherited.
// Meanwhile no thread of the caller may wait for any child (waitpid(-1, ...)): that wait could
// take this child's end, or a stop of its trace.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Observations of a running process (from /proc), for a test that must see a state before it
// acts. The system call that the process waits in now: its number (SYS_write, ...) and its first
// three arguments; number -1 while it runs, or when it cannot be seen. Seen twice with nothing
// moved in between, the process is blocked in that call.
struct SystemCall {
    long number = -1;
    uint64_t arguments[3] = {};
};
SystemCall waiting_call(int pid);
// Whether signal_number has been sent to the process and not yet taken.
bool signal_pending(int pid, int signal_number);
// The bytes waiting to be read on descriptor (a pipe, a socket, a terminal's master side), as
// FIONREAD tells; -1 when it cannot tell.
int64_t unread_bytes(int descriptor);

// A program left running while its caller goes on: a server that a test talks to. Started like
// run_process starts a child (argv[0] a path, standard input from /dev/null, every other
// descriptor closed, a process group of its own), with standard output and error appended to a
// log file.
class BackgroundProcess {
public:
    // Starts the program; started() tells whether it was executed, error() why not. An empty
    // log_path sends the output to /dev/null.
    explicit BackgroundProcess(const std::vector<std::string>& argv,
                               const std::string& log_path = "");
    // Stops the program (see stop) if that has not been done.
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool started() const;
    const std::string& error() const;
    // True while the program has started and not ended (a server that failed at its start has).
    bool running() const;
    // Sends SIGTERM to the program's process group, gives it grace_ms to end, then sends SIGKILL
    // to whatever is left in the group (timed_out tells that the program itself had to be killed)
    // and reaps the program. The result holds how it ended and, in output, the log's content
    // (empty without a log). Later calls give the same result at once.
    const ProcessResult& stop(int32_t grace_ms = 2000);

private:
    std::string log_file;
    int pid = -1;
    ProcessResult result;
};

#endif
