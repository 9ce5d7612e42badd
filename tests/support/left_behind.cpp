#include "tests/support/left_behind.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>

namespace {

constexpr int32_t LEAVING_MS = 2000;

// The children of this process, each with its name and whether it has ended (a zombie), from
// /proc/PID/stat: "PID (NAME) STATE PPID ...", NAME as the program set it (it may hold blanks
// and parentheses, so the fields are read after the last ')').
struct Child {
    std::string name;
    bool ended = false;
};
std::map<pid_t, Child> children() {
    std::map<pid_t, Child> found;
    const pid_t self = getpid();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        // Read with read(2): a process that ends meanwhile makes the read fail (ESRCH), which a
        // stream would throw as an exception.
        std::string stat;
        const int fd =
            open((std::string("/proc/") + entry->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[1024];
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
            stat.append(buffer, static_cast<size_t>(got));
        close(fd);
        const size_t open = stat.find('(');
        const size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
            continue;
        const char state = stat[close + 2];
        const long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        if (parent != self) continue;
        found[static_cast<pid_t>(pid)] = {stat.substr(open + 1, close - open - 1), state == 'Z'};
    }
    closedir(proc);
    return found;
}

}  // namespace

LeftBehind::LeftBehind() {
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    for (const auto& [pid, child] : children()) before.insert(pid);
}

LeftBehind::~LeftBehind() {
    for (const pid_t pid : found) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    // Orphans that came and ended after the last look.
    for (const auto& [pid, child] : children())
        if (before.count(pid) == 0 && child.ended) waitpid(pid, nullptr, WNOHANG);
}

std::vector<std::string> LeftBehind::running() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LEAVING_MS);
    for (;;) {
        std::vector<std::string> still;
        std::set<pid_t> pids;
        for (const auto& [pid, child] : children()) {
            if (before.count(pid) != 0) continue;
            if (child.ended) {
                waitpid(pid, nullptr, WNOHANG);
                continue;
            }
            still.push_back(std::to_string(pid) + " (" + child.name + ")");
            pids.insert(pid);
        }
        if (still.empty() || std::chrono::steady_clock::now() >= deadline) {
            // Not reaped, so these pids stay theirs until the destructor kills them.
            found.insert(pids.begin(), pids.end());
            return still;
        }
        poll(nullptr, 0, 20);
    }
}
