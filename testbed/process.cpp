#include "testbed/process.h"

#include "device/clock.h"
#include "testbed/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using Clock = HostClock;

// Milliseconds from now to when, never negative and at most max_ms.
int ms_until(Clock::time_point when, int max_ms) { return std::min(host_ms_until(when), max_ms); }

// Owns one descriptor: closes it when destroyed or reset.
class Descriptor {
public:
    Descriptor() = default;
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return owned; }
    bool open() const { return owned >= 0; }
    // Gives up the descriptor without closing it.
    int release() {
        const int fd = owned;
        owned = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and takes fd.
    void reset(int fd = -1) {
        if (owned >= 0) close(owned);
        owned = fd;
    }

private:
    int owned = -1;
};

// One stream the parent reads: the read end of a pipe, or a terminal's master side.
struct Stream {
    Descriptor fd;
    std::string* into = nullptr;  // where the bytes go; none: counted only
    int64_t count = 0;            // the bytes read
    bool held = false;            // left unread for now
    // Read to its end. The descriptor stays open until the stream goes: closing a terminal's
    // master side hangs the terminal up, which would send SIGHUP to a child that has closed the
    // terminal and not yet exited.
    bool ended = false;

    bool open() const { return fd.open() && !ended; }
};

// Reads what is there; marks the stream ended at its end. A terminal's master side reports its
// end with EIO once the last holder of the terminal has closed it and everything shown has been
// read.
void read_stream(Stream& stream) {
    char chunk[65536];
    const ssize_t got = read(stream.fd.get(), chunk, sizeof chunk);
    if (got > 0) {
        stream.count += got;
        if (stream.into != nullptr) stream.into->append(chunk, static_cast<size_t>(got));
        return;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    stream.ended = true;
}

// The child's standard output and error as the parent reads them.
const int STREAMS = 2;

// Waits at most wait_ms for the open streams, or for wake (when not -1) to become readable, and
// reads what arrived. False, at once, when no stream is open (a held one counts as open).
bool pump(Stream (&streams)[STREAMS], int wait_ms, int wake = -1) {
    pollfd polled[STREAMS + 1];
    Stream* polled_stream[STREAMS];
    nfds_t count = 0;
    bool held = false;
    for (Stream& stream : streams) {
        if (!stream.open()) continue;
        held = held || stream.held;
        if (stream.held) continue;
        polled[count] = pollfd{stream.fd.get(), POLLIN, 0};
        polled_stream[count++] = &stream;
    }
    if (count == 0 && !held && wake < 0) return false;
    const nfds_t read_count = count;
    if (wake >= 0) polled[count++] = pollfd{wake, POLLIN, 0};
    if (poll(count == 0 ? nullptr : polled, count, wait_ms) > 0) {
        for (nfds_t i = 0; i < read_count; ++i)
            if (polled[i].revents != 0) read_stream(*polled_stream[i]);
    }
    for (const Stream& stream : streams)
        if (stream.open()) return true;
    return false;
}

// Descriptors the child gets as standard input, output and error.
struct ChildEnds {
    int in = -1;
    int out = -1;
    int err = -1;
    bool terminal = false;
    bool own_group = true;  // a process group of its own; else the caller's
    int closed = 0;         // bit n set: descriptor n (0..2) is closed before the exec
    bool sigpipe_ignored = false;
    int release = -1;  // when not -1, the exec waits for a byte here (the tracer is in place)
};

// Makes fd the child's descriptor target, open across exec. Async-signal-safe.
bool place(int fd, int target) {
    if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
    return dup2(fd, target) == target;
}

// Marks every descriptor from 3 on close-on-exec. A descriptor that another thread of the parent
// opened without that flag just before the fork (a socket it accepted, say) must not reach the
// program: a copy of a connection held there keeps it open after its owner closes it. The report
// pipe stays usable until the exec. Async-signal-safe; open_max is taken before the fork.
void close_others_on_exec(long open_max) {
#if defined(CLOSE_RANGE_CLOEXEC)
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    for (long fd = 3; fd < open_max; ++fd) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// In the child, between fork and exec: only async-signal-safe calls. False with errno set when
// the child cannot be set up.
bool prepare_child(const ChildEnds& ends, long open_max) {
    if (ends.terminal) {
        // A session of its own, with the terminal as its controlling terminal.
        if (setsid() < 0 || ioctl(ends.out, TIOCSCTTY, 0) < 0) return false;
    } else if (ends.own_group && setpgid(0, 0) < 0) {
        return false;
    }
    if (!place(ends.in, 0) || !place(ends.out, 1) || !place(ends.err, 2)) return false;
    for (int fd = 0; fd <= 2; ++fd)
        if ((ends.closed & (1 << fd)) != 0) close(fd);
    close_others_on_exec(open_max);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, ends.sigpipe_ignored ? SIG_IGN : SIG_DFL);
    if (ends.release >= 0) {
        char go = 0;
        ssize_t got;
        while ((got = read(ends.release, &go, 1)) < 0 && errno == EINTR) {}
        if (got != 1) {
            errno = EPERM;
            return false;
        }
    }
    return true;
}

// Runs the program, or reports why it could not by writing errno to report_fd.
[[noreturn]] void become_child(const ChildEnds& ends, int report_fd, long open_max,
                               char* const* argv) {
    if (prepare_child(ends, open_max)) execv(argv[0], argv);
    const int error = errno;
    const ssize_t ignored = write(report_fd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

// The descriptors made before the fork: the child's ends, and the ends the parent reads (a pipe
// or the terminal's master side for output, a pipe for errors; none for output to a file).
struct Plumbing {
    Descriptor child_in;
    Descriptor child_out;
    Descriptor child_err;  // none with a terminal and no file: errors go to child_out
    bool terminal = false;
    bool inherited = false;
    int closed = 0;
    bool sigpipe_ignored = false;
    Descriptor out_read;
    Descriptor err_read;

    ChildEnds child_ends() const {
        const int out = child_out.get();
        return ChildEnds{child_in.get(), out,        child_err.open() ? child_err.get() : out,
                         terminal,       !inherited, closed,
                         sigpipe_ignored};
    }
    // After the fork only the child holds its ends, so the parent sees their end when it exits.
    void drop_child_ends() {
        child_in.reset();
        child_out.reset();
        child_err.reset();
    }
};

// A terminal pair: the master for the parent, the slave (not made the caller's controlling
// terminal) for the child.
bool open_terminal(Descriptor& master, Descriptor& slave) {
    master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    if (!master.open() || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
        ptsname_r(master.get(), name, sizeof name) != 0) {
        return false;
    }
    slave.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    return slave.open();
}

bool open_pipe(Descriptor& read_end, Descriptor& write_end) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
    return true;
}

bool open_socket_pair(Descriptor& parent_end, Descriptor& child_end) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    parent_end.reset(ends[0]);
    child_end.reset(ends[1]);
    return true;
}

bool make_plumbing(const ProcessOptions& options, Plumbing& p) {
    for (const int fd : options.closed_descriptors)
        if (fd >= 0 && fd <= 2) p.closed |= 1 << fd;
    p.sigpipe_ignored = options.sigpipe_ignored;
    p.child_in.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!p.child_in.open()) return false;
    if (!options.stderr_file.empty()) {
        p.child_err.reset(
            open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!p.child_err.open()) return false;
    }
    switch (options.stdout_to) {
    case StdoutTo::TERMINAL: p.terminal = true; return open_terminal(p.out_read, p.child_out);
    case StdoutTo::INHERITED:
        p.inherited = true;
        p.child_out.reset(fcntl(1, F_DUPFD_CLOEXEC, 3));
        if (!p.child_err.open()) p.child_err.reset(fcntl(2, F_DUPFD_CLOEXEC, 3));
        return p.child_out.open() && p.child_err.open();
    case StdoutTo::SOCKET_PAIR:
        if (!open_socket_pair(p.out_read, p.child_out)) return false;
        break;
    case StdoutTo::NAMED_FILE:
        p.child_out.reset(
            open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!p.child_out.open()) return false;
        break;
    case StdoutTo::PIPE:
        if (!open_pipe(p.out_read, p.child_out)) return false;
        break;
    }
    return p.child_err.open() || open_pipe(p.err_read, p.child_err);
}

// The size of the regular file at path; -1 when it is no regular file (a device, say).
int64_t regular_file_size(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
    return static_cast<int64_t>(status.st_size);
}

// The numbers of a line of /proc/PID/status that holds a signal mask in hex ("ShdPnd:\t...").
uint64_t status_mask(const std::string& status, const char* field) {
    const size_t at = status.find(std::string("\n") + field + ":");
    if (at == std::string::npos) return 0;
    return std::strtoull(status.c_str() + at + std::strlen(field) + 2, nullptr, 16);
}

// The decimal number of a line of /proc/PID/status ("VmHWM:\t  1234 kB", "Tgid:\t42"); 0 when
// the line is missing.
int64_t status_number(const std::string& status, const char* field) {
    const size_t at = status.find(std::string("\n") + field + ":");
    if (at == std::string::npos) return 0;
    return std::strtoll(status.c_str() + at + std::strlen(field) + 2, nullptr, 10);
}

std::string proc_status(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/status"); }

void record_status(int status, ProcessResult& result) {
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
}

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// True once the child has ended; it is left a zombie (not reaped) so its process group id cannot
// be taken by another process while the group is being cleared. Not for a traced child: its
// stops would show here too.
bool child_ended(pid_t pid) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return info.si_pid == pid;
}

// A pidfd of the process, readable once it has ended; -1 where the system has none (before Linux
// 5.3: ENOSYS).
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Waits at most wait_ms for fd to become readable; with fd -1, just waits.
void wait_readable(int fd, int wait_ms) {
    pollfd polled{fd, POLLIN, 0};
    poll(fd >= 0 ? &polled : nullptr, fd >= 0 ? 1 : 0, wait_ms);
}

// Ends whatever the child left running in its process group (or terminal session), then reaps
// the child with its resource use.
void clear_and_reap(pid_t pid, ProcessResult& result) {
    kill(-pid, SIGKILL);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
    record_status(status, result);
    result.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Starts argv[0] with ends as its standard descriptors. The child's pid; -1 when it could not be
// started, with *why saying so (nothing is left running then). The caller still holds the ends
// and closes its copies. With trace_options not 0, the calling thread seizes the child with them
// (PTRACE_SEIZE) before the child goes on to its exec, and is its tracer from then on.
pid_t spawn(const ChildEnds& given, const std::vector<std::string>& argv, std::string* why,
            long trace_options = 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    Descriptor report_read;
    Descriptor report_write;
    Descriptor release_read;
    Descriptor release_write;
    if (!open_pipe(report_read, report_write) ||
        (trace_options != 0 && !open_pipe(release_read, release_write))) {
        *why = std::string("setting up the child's output failed: ") + std::strerror(errno);
        return -1;
    }
    ChildEnds ends = given;
    ends.release = release_read.get();
    const long open_max = sysconf(_SC_OPEN_MAX);
    const pid_t pid = fork();
    if (pid == 0) become_child(ends, report_write.get(), open_max, args.data());
    const int fork_error = errno;
    report_write.reset();
    release_read.reset();
    if (pid < 0) {
        *why = std::string("fork failed: ") + std::strerror(fork_error);
        return -1;
    }
    if (trace_options != 0) {
        if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(trace_options)) != 0) {
            *why = "cannot trace " + argv[0] + ": " + std::strerror(errno);
            release_write.reset();  // the child ends without its exec
            ProcessResult ignored;
            clear_and_reap(pid, ignored);
            return -1;
        }
        const char go = 1;
        ssize_t sent;
        while ((sent = write(release_write.get(), &go, 1)) < 0 && errno == EINTR) {}
        release_write.reset();
    }

    // The report pipe closes on a successful exec and holds errno when the child could not start.
    int exec_error = 0;
    ssize_t got;
    while ((got = read(report_read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {}
    if (got > 0) {
        // A traced child stops at nothing before a successful exec: it is reaped as untraced.
        ProcessResult ignored;
        clear_and_reap(pid, ignored);
        *why = "cannot run " + argv[0] + ": " + std::strerror(exec_error);
        return -1;
    }
    return pid;
}

// A child traced for its memory at exit. A thread of its own starts the child and is its tracer:
// ptrace requests are taken from the tracing thread alone, and that thread's waits (__WNOTHREAD)
// see its own child and tracees and no other child of this process. It follows the stops until
// the child's exit (leaving the child a zombie, for the caller to clear its group and reap it)
// and ends, which detaches whatever it still traced: the stops that it had not answered yet end
// with it.
class Tracer {
public:
    Tracer(const ChildEnds& ends, const std::vector<std::string>& argv, bool tree) {
        Descriptor done_write;
        if (!open_pipe(done_read, done_write)) {
            reason = std::string("setting up the trace failed: ") + std::strerror(errno);
            return;
        }
        std::promise<pid_t> started;
        std::future<pid_t> child = started.get_future();
        const long options = PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_TRACECLONE |
                             (tree ? PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK : 0);
        thread = std::thread([this, ends, &argv, options, &started, done = done_write.release()] {
            const pid_t pid = spawn(ends, argv, &reason, PTRACE_O_TRACEEXEC);
            started.set_value(pid);  // argv and started are not touched after this
            if (pid > 0) follow(pid, options);
            ended_flag = true;
            const char byte = 1;
            ssize_t sent;
            while ((sent = write(done, &byte, 1)) < 0 && errno == EINTR) {}
            close(done);
        });
        child_pid = child.get();
    }
    ~Tracer() { finish(); }
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    // The child's pid once it has been executed; -1 when it has not, why() saying why.
    pid_t pid() const { return child_pid; }
    const std::string& why() const { return reason; }
    // Readable, and ended() true, once the child has ended.
    int wake() const { return done_read.get(); }
    bool ended() const { return ended_flag; }
    // Waits until the thread has ended: the child must have ended or be on its way (SIGKILL).
    void finish() {
        if (thread.joinable()) thread.join();
    }
    // After finish: the child's own peak, and the sum of the peaks of every process.
    int64_t child_peak_kb() const {
        const auto found = peaks.find(child_pid);
        return found == peaks.end() ? 0 : found->second;
    }
    int64_t tree_peak_kb() const {
        int64_t sum = 0;
        for (const auto& peak : peaks) sum += peak.second;
        return sum;
    }

private:
    void follow(pid_t child, long options);
    void answer(pid_t child, pid_t tid, int status, long options);

    Descriptor done_read;
    std::string reason;
    pid_t child_pid = -1;
    std::atomic<bool> ended_flag{false};
    std::map<pid_t, int64_t> peaks;  // by process (thread group), the largest reading
    std::thread thread;
};

void Tracer::follow(pid_t child, long options) {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT | __WALL | __WNOTHREAD) != 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (info.si_pid == child && (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED ||
                                     info.si_code == CLD_DUMPED))
            return;
        int status = 0;
        const pid_t tid = waitpid(info.si_pid, &status, WNOHANG | __WALL);
        // The end of another process of the tree was read at its exit stop.
        if (tid > 0 && WIFSTOPPED(status)) answer(child, tid, status, options);
    }
}

// Lets a stopped tracee go on, after reading its peak at its exit stop.
void Tracer::answer(pid_t child, pid_t tid, int status, long options) {
    const int event = status >> 16;
    const int stop_signal = WSTOPSIG(status);
    long deliver = 0;
    switch (event) {
    case PTRACE_EVENT_EXIT: {
        // Its memory is all there still: the exit stop comes before the address space goes.
        const std::string text = proc_status(tid);
        if (text.empty()) break;
        int64_t& peak = peaks[static_cast<pid_t>(status_number(text, "Tgid"))];
        peak = std::max(peak, status_number(text, "VmHWM"));
        break;
    }
    case PTRACE_EVENT_EXEC:
        // The child's own exec: from here on its exit, its threads and (for a tree) its forks.
        if (tid == child) ptrace(PTRACE_SETOPTIONS, tid, nullptr, reinterpret_cast<void*>(options));
        break;
    case PTRACE_EVENT_STOP:
        // A stop signal's group stop stays a stop until SIGCONT, as without the trace; any other
        // such stop (a new tracee's first) goes on.
        if (stop_signal == SIGSTOP || stop_signal == SIGTSTP || stop_signal == SIGTTIN ||
            stop_signal == SIGTTOU) {
            ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);
            return;
        }
        break;
    case 0: deliver = stop_signal; break;  // a signal on its way: delivered
    default: break;                        // a fork, vfork or clone
    }
    ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(deliver));
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    if (argv.empty()) {
        result.errors = "no program given";
        return result;
    }
    const Clock::time_point started = Clock::now();
    const Clock::time_point deadline = started + std::chrono::milliseconds(options.limit_ms);
    const Clock::time_point signal_at =
        started + std::chrono::milliseconds(options.signal_after_ms);

    Plumbing plumbing;
    if (!make_plumbing(options, plumbing)) {
        result.errors =
            std::string("setting up the child's output failed: ") + std::strerror(errno);
        return result;
    }

    std::string why;
    std::unique_ptr<Tracer> tracer;
    pid_t pid = -1;
    if (options.memory == MemoryWatch::CHILD_AT_EXIT ||
        options.memory == MemoryWatch::TREE_AT_EXIT) {
        tracer = std::make_unique<Tracer>(plumbing.child_ends(), argv,
                                          options.memory == MemoryWatch::TREE_AT_EXIT);
        pid = tracer->pid();
        why = tracer->why();
    } else {
        pid = spawn(plumbing.child_ends(), argv, &why);
    }
    plumbing.drop_child_ends();
    if (pid < 0) {
        result.errors = why;
        return result;
    }
    result.started = true;

    // What wakes the wait at the child's end: the tracer's word, or a pidfd.
    Descriptor pidfd;
    if (!tracer) pidfd.reset(open_pidfd(pid));
    const int end_wake = tracer ? tracer->wake() : pidfd.get();
    const auto ended = [&tracer, pid] { return tracer ? tracer->ended() : child_ended(pid); };

    Stream streams[STREAMS];
    const bool output_read = plumbing.out_read.open();
    streams[0].fd.reset(plumbing.out_read.release());
    streams[0].into = options.output_counted_only ? nullptr : &result.output;
    streams[1].fd.reset(plumbing.err_read.release());
    streams[1].into = &result.errors;
    // The output stays unread while the test holds it.
    streams[0].held = static_cast<bool>(options.output_reading);
    bool signal_pending = options.signal_to_send != 0;
    // Checks while the child runs, for what no descriptor tells: the sampled memory, the
    // callbacks, and the child's end where there is no pidfd.
    const int CHECK_MS = 10;
    while (!ended()) {
        if (options.memory == MemoryWatch::SAMPLED) {
            // The exec has been made (spawn waited for it), so this is the program's own memory.
            const int64_t high_water_kb = status_number(proc_status(pid), "VmHWM");
            if (high_water_kb > result.peak_rss_kb) result.peak_rss_kb = high_water_kb;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        if (signal_pending && (options.signal_when ? options.signal_when() : now >= signal_at)) {
            kill(pid, options.signal_to_send);
            signal_pending = false;
        }
        if (streams[0].held) {
            const OutputReading reading =
                options.output_reading(RunningChild{pid, streams[0].fd.get()});
            if (reading != OutputReading::HOLD) streams[0].held = false;
            if (reading == OutputReading::GONE) streams[0].fd.reset();
        }
        const bool checking = options.memory == MemoryWatch::SAMPLED || end_wake < 0 ||
                              streams[0].held || (signal_pending && options.signal_when);
        int wait_ms = ms_until(deadline, checking ? CHECK_MS : INT_MAX);
        if (signal_pending && !options.signal_when) wait_ms = ms_until(signal_at, wait_ms);
        pump(streams, wait_ms, end_wake);
    }
    if (tracer) {
        tracer->finish();
        result.exit_peak_kb = tracer->child_peak_kb();
        if (options.memory == MemoryWatch::TREE_AT_EXIT)
            result.tree_peak_kb = tracer->tree_peak_kb();
    }
    clear_and_reap(pid, result);
    if (result.timed_out) result.exit_status = -1;
    streams[0].held = false;

    // Everything the child wrote is in the pipes or the terminal by now; what is left to read ends
    // with the streams' end, or at the limit when something outside the group still holds them.
    while (pump(streams, ms_until(deadline, 1000)) && Clock::now() < deadline) {}
    if (output_read) result.output_bytes = streams[0].count;
    if (options.stdout_to == StdoutTo::NAMED_FILE) {
        result.output_bytes = regular_file_size(options.stdout_file);
        if (result.output_bytes >= 0 && !options.output_counted_only)
            result.output = read_file(options.stdout_file);
    }
    return result;
}

SystemCall waiting_call(int pid) {
    // "NUMBER ARG1 ... ARG6 SP PC" while the process waits in a system call; "running" else.
    std::istringstream text(read_file("/proc/" + std::to_string(pid) + "/syscall"));
    SystemCall call;
    std::string word;
    if (!(text >> word) || word == "running") return call;
    SystemCall seen;
    seen.number = std::strtol(word.c_str(), nullptr, 10);
    for (uint64_t& argument : seen.arguments) {
        if (!(text >> word)) return call;
        argument = std::strtoull(word.c_str(), nullptr, 16);
    }
    return seen;
}

bool signal_pending(int pid, int signal_number) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const uint64_t bit = uint64_t{1} << (signal_number - 1);
    return ((status_mask(status, "ShdPnd") | status_mask(status, "SigPnd")) & bit) != 0;
}

int64_t unread_bytes(int descriptor) {
    int count = 0;
    if (ioctl(descriptor, FIONREAD, &count) != 0) return -1;
    return count;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::string& log_path)
    : log_file(log_path) {
    if (argv.empty()) {
        result.errors = "no program given";
        return;
    }
    Descriptor in;
    Descriptor out;
    in.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    out.reset(open(log_path.empty() ? "/dev/null" : log_path.c_str(),
                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!in.open() || !out.open()) {
        result.errors =
            std::string("setting up the child's output failed: ") + std::strerror(errno);
        return;
    }
    pid = spawn(ChildEnds{in.get(), out.get(), out.get(), false, true}, argv, &result.errors);
    result.started = pid > 0;
}

BackgroundProcess::~BackgroundProcess() { stop(); }

bool BackgroundProcess::started() const { return result.started; }

const std::string& BackgroundProcess::error() const { return result.errors; }

bool BackgroundProcess::running() const { return pid > 0 && !child_ended(pid); }

const ProcessResult& BackgroundProcess::stop(int32_t grace_ms) {
    if (pid <= 0) return result;
    kill(-pid, SIGTERM);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(grace_ms);
    Descriptor end;
    end.reset(open_pidfd(pid));
    while (!child_ended(pid) && Clock::now() < deadline)
        wait_readable(end.get(), ms_until(deadline, end.open() ? INT_MAX : 10));
    if (!child_ended(pid)) result.timed_out = true;
    clear_and_reap(pid, result);
    pid = -1;
    if (!log_file.empty()) result.output = read_file(log_file);
    return result;
}
