#include "bench/child_run.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

// The peak resident size of a process that is about to exit, from /proc/PID/status; 0 if unknown.
long peak_resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Reads fd to its end (or, for a terminal's master, to EIO once every slave is closed) and
// counts the bytes.
int64_t drain(int fd) {
    static char chunk[1 << 16];
    int64_t total = 0;
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            total += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return total;
        }
    }
}

// Kills pid when limit_ms pass before cancel() is called.
class Watchdog {
public:
    Watchdog(pid_t pid, int64_t limit_ms)
        : watcher([this, pid, limit_ms] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!done.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                 [this] { return cancelled; })) {
                  fired = true;
                  kill(pid, SIGKILL);
              }
          }) {}
    ~Watchdog() { cancel(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Stops the watch; true when it had already killed the child.
    bool cancel() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            cancelled = true;
        }
        done.notify_one();
        if (watcher.joinable()) watcher.join();
        return fired;
    }

private:
    std::mutex mutex;
    std::condition_variable done;
    bool cancelled = false;
    bool fired = false;
    std::thread watcher;
};

// The two ends of the sink: what the child gets as standard output, and what this process
// drains (-1 for a file). False when they cannot be made.
bool open_sink(const ChildSetup& setup, int& child_end, int& drained_end) {
    child_end = drained_end = -1;
    switch (setup.sink) {
    case Sink::file:
        child_end = open(setup.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        return child_end >= 0;
    case Sink::pipe: {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return false;
        drained_end = ends[0];
        child_end = ends[1];
        return true;
    }
    case Sink::terminal: {
        drained_end = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        const char* name =
            drained_end >= 0 && grantpt(drained_end) == 0 && unlockpt(drained_end) == 0
                ? ptsname(drained_end)
                : nullptr;
        if (name != nullptr) child_end = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        return child_end >= 0;
    }
    }
    return false;
}

}  // namespace

const char* sink_name(Sink sink) {
    switch (sink) {
    case Sink::file: return "file";
    case Sink::pipe: return "pipe";
    case Sink::terminal: return "terminal";
    }
    return "?";
}

// The peak memory is read from the child itself at its exit (it is traced for that one event,
// which costs nothing while it runs): wait4's ru_maxrss would not do, because exec carries the
// resident size of the process that started the child into it, and that is this one's, with its
// streams of many megabytes.
ChildRun run_child(const std::vector<std::string>& args, const ChildSetup& setup) {
    ChildRun run;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int child_end = -1, drained_end = -1;
    const bool sink_open = open_sink(setup, child_end, drained_end);
    const int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int err_fd =
        open(setup.error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = sink_open && in_fd >= 0 && err_fd >= 0 ? fork() : -1;
    if (pid == 0) {
        // Only calls that are safe after fork in a process with threads.
        if (dup2(in_fd, 0) < 0 || dup2(child_end, 1) < 0 || dup2(err_fd, 2) < 0 ||
            (setup.trace_exit && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0))
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    for (const int fd : {in_fd, err_fd, child_end})
        if (fd >= 0) close(fd);
    if (pid < 0) {
        if (drained_end >= 0) close(drained_end);
        return run;
    }
    run.started = !setup.trace_exit;
    int64_t drained = 0;
    std::thread drainer;
    if (drained_end >= 0)
        drainer = std::thread([&drained, drained_end] { drained = drain(drained_end); });
    Watchdog watchdog(pid, setup.limit_ms);

    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t reaped = wait4(pid, &status, 0, &usage);
        if (reaped < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (WIFEXITED(status)) {
            run.status = WEXITSTATUS(status);
            break;
        }
        if (WIFSIGNALED(status)) break;
        if (!WIFSTOPPED(status)) continue;
        int deliver = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            run.peak_kb = peak_resident_kb(pid);
        } else if (WSTOPSIG(status) == SIGTRAP && !run.started) {
            // Stopped after the exec: from here on only its exit is of interest.
            run.started = true;
            ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
        } else {
            deliver = WSTOPSIG(status);
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
    run.timed_out = watchdog.cancel();
    if (drainer.joinable()) {
        drainer.join();
        close(drained_end);
        run.output_bytes = drained;
    } else {
        struct stat written {};
        if (stat(setup.output_file.c_str(), &written) == 0) run.output_bytes = written.st_size;
    }
    run.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return run;
}
