/*
 * Gives the fuzz targets scratch files, a watchdog and ownership of trigger tables, with every
 * failed check ending in an abort through require. An input's bytes go to a file that keeps one
 * path per role, for a loader to read. The watchdog thread and the input being run share one
 * atomic start time, which WatchedInput sets and clears.
 */
#include "fuzz/support.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace fuzz_support {

namespace {

// Scratch files by role; the destructor removes them when the process exits normally.
class ScratchFiles {
public:
    ~ScratchFiles() {
        for (const auto& entry : paths) unlink(entry.second.c_str());
    }

    // The returned pointer stays valid as roles are added, since map nodes do not move.
    const char* path(const char* role) {
        auto found = paths.find(role);
        if (found != paths.end()) return found->second.c_str();
        const char* folder = std::getenv("TMPDIR");
        std::string pattern = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                              "/quilder-fuzz-" + role + "-XXXXXX";
        // mkstemp writes the chosen name over the X's in place, so pattern then holds the real
        // path.
        const int fd = mkstemp(pattern.data());
        require(fd >= 0, "cannot create a scratch file");
        close(fd);
        return paths.emplace(role, pattern).first->second.c_str();
    }

private:
    std::map<std::string, std::string> paths;
};

ScratchFiles scratch_files;

using Clock = std::chrono::steady_clock;

// Start of the input now running, in clock ticks; 0 between inputs.
std::atomic<Clock::rep> input_started{0};

}  // namespace

void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

const char* scratch_path(const char* role) { return scratch_files.path(role); }

const char* write_scratch(const char* role, const uint8_t* data, size_t size) {
    const char* path = scratch_path(role);
    const int fd = open(path, O_WRONLY | O_TRUNC);
    require(fd >= 0, "cannot open a scratch file");
    size_t written = 0;
    // A write may take fewer bytes than asked, so the loop resumes after them; with size 0 it is
    // skipped and O_TRUNC leaves the file empty.
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        require(n > 0, "cannot write a scratch file");
        written += static_cast<size_t>(n);
    }
    close(fd);
    return path;
}

void watch_inputs(int seconds) {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    // Must come before the thread below starts, as a new thread inherits its creator's signal
    // mask.
    require(pthread_sigmask(SIG_BLOCK, &alarm, nullptr) == 0, "cannot block SIGALRM");
    std::thread([seconds] {
        const auto limit = std::chrono::seconds(seconds);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const Clock::rep started = input_started.load();
            // Checked every 200 ms, so with a limit of 20 s the abort comes at roughly 20.0 to
            // 20.2 s.
            if (started != 0 && Clock::now() - Clock::time_point(Clock::duration(started)) > limit)
                require(false, "one input ran past the time limit (a read that never returns?)");
        }
    }).detach();
}

WatchedInput::WatchedInput() { input_started.store(Clock::now().time_since_epoch().count()); }

WatchedInput::~WatchedInput() { input_started.store(0); }

// Leaves next_trigger alone; a caller that runs sessions resets it itself.
TriggerTable take_triggers() {
    TriggerTable table{triggers, trigger_count, take_trigger_texts()};
    triggers = nullptr;
    trigger_count = 0;
    return table;
}

void free_triggers(TriggerTable& table) {
    std::free(table.records);
    free_trigger_texts(table.texts);
    table = TriggerTable{};
}

}  // namespace fuzz_support
