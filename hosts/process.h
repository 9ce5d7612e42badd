#ifndef QUILDER_HOSTS_PROCESS_H
#define QUILDER_HOSTS_PROCESS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Runs programs as child processes with a time limit, so that a hung program fails its caller
// instead of hanging it.

struct ProcessResult {
    bool started = false;    // the program was executed; false when argv is empty, the output
                             // could not be set up, fork failed or exec failed
    bool timed_out = false;  // killed with SIGKILL at the limit
    int exit_status = -1;    // 0..255 when the child exited, else -1
    int term_signal = 0;     // the signal that ended the child, else 0
    std::string output;      // everything the child wrote to standard output
    std::string errors;      // everything it wrote to standard error; when the program could not be
                             // started, a sentence saying why (e.g. "cannot run PATH: ...")
    // The most memory the program held in RAM (resident set, KB), as last seen while it ran: its
    // own high-water mark, sampled at every check (at least every 10 ms) from its exec on; 0
    // where the system does not show it. (The usage that wait4 reports would also count the
    // copy of the caller that the fork made before the exec.)
    int64_t peak_rss_kb = 0;
};

struct ProcessOptions {
    // Counted from the start; at the limit the child and everything in its process group get
    // SIGKILL (timed_out, term_signal SIGKILL, exit_status -1).
    int32_t limit_ms = 30000;
    // Standard output: a pipe (default), a file at this path (created or truncated, mode 0644;
    // output then holds the file's content, read back after the child ended), or a
    // pseudo-terminal (the child's controlling terminal, in a session of its own; standard output
    // and error both go to it, errors stays empty, and output holds what the terminal showed, with
    // the terminal's own output processing: LF shown as CR LF). stdout_terminal wins over
    // stdout_file.
    std::string stdout_file;
    bool stdout_terminal = false;
    // Standard output and error are the caller's own (output and errors stay empty), and the
    // child stays in the caller's process group, so that a person at the caller's terminal sees
    // what it writes at once and a Ctrl-C there reaches it too. Wins over the two above; at the
    // limit only the child gets SIGKILL.
    bool output_inherited = false;
    // When not 0, this signal is sent to the child (not its group) once, signal_after_ms after it
    // started, so that a test can stop a session that waits for ever.
    int signal_to_send = 0;
    int32_t signal_after_ms = 0;
    // When set, the signal waits for this in place of a time: it is called at every check (at
    // least every 10 ms, on the caller's thread) while the child runs, and the signal goes at the
    // first true, so that it comes once the child is seen to have reached the state it is meant
    // to find it in, however slow the machine.
    std::function<bool()> signal_when;
};

// Runs argv[0] (a path; no search of PATH) with argv, standard input from /dev/null, standard
// output and error as the options say, every other descriptor closed, default SIGPIPE handling
// and no blocked signals. Output is read while the child runs, so a child that writes a lot never
// stalls. The child leads a process group of its own; when it has ended, whatever is still
// running in that group (a background process it left, say) gets SIGKILL, then the child is
// reaped (no zombie is left), and the output still on its way is read until the streams end, at
// most until the limit. Installs no signal handler: the child's end is noticed by checking every
// 10 ms. Safe to call from several threads at once; the caller's descriptors are never inherited.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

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
    virtual ~BackgroundProcess();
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
    std::string log_path_;
    int pid_ = -1;
    ProcessResult result_;
};

#endif
