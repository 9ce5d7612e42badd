#include "runner/proxy_command.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "runner/session.h"
#include "sockfuncs/primitives.h"

extern char** environ;

namespace {

bool host_character(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("._:%[]-", c) != nullptr;
}

// Sleeps for milliseconds, or less when a signal comes.
void pause_for(int32_t milliseconds) {
    timespec length{};
    length.tv_sec = milliseconds / 1000;
    length.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    nanosleep(&length, nullptr);
}

// Polls until done() holds or milliseconds have passed (or, with stoppable, a stop signal has
// been recorded): whether it held. The first looks come quickly, since a command usually ends
// within a moment of the end of its input; then every 20 ms.
template <typename Done>
bool wait_until(Done done, int32_t milliseconds, bool stoppable) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int32_t step = 1;; step = step < 20 ? step * 2 : 20) {
        if (done()) return true;
        if (stoppable && stop_signal != 0) return false;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t passed =
            (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (passed >= milliseconds) return false;
        pause_for(static_cast<int32_t>(std::min<int64_t>(step, milliseconds - passed)));
    }
}

// Whether process group group has no member left.
bool group_gone(pid_t group) { return kill(-group, 0) != 0 && errno == ESRCH; }

// SIGTERM to the group, and SIGKILL when it has not gone within PROXY_TERM_MS.
void end_group(pid_t group) {
    if (group_gone(group)) return;
    kill(-group, SIGTERM);
    if (wait_until([group] { return group_gone(group); }, PROXY_TERM_MS, false)) return;
    kill(-group, SIGKILL);
    // A member that its own parent does not reap stays a zombie in the group: give up on it
    // after a while rather than wait for ever.
    wait_until([group] { return group_gone(group); }, PROXY_TERM_MS, false);
}

ProxyEnd end_of(int status) {
    ProxyEnd end;
    if (WIFEXITED(status)) {
        end.exited = true;
        end.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
    }
    return end;
}

}  // namespace

std::string expand_proxy_command(const char* command, std::string* text) {
    text->clear();
    if (command[0] == '\0') return "a command";
    for (const char* c = command; *c != '\0'; ++c) {
        if (*c != '%') {
            *text += *c;
            continue;
        }
        switch (c[1]) {
        case 'h': *text += "\"$1\""; break;
        case 'p': *text += "\"$2\""; break;
        case '%': *text += '%'; break;
        case '\0': return "a % at its end: %h, %p and %% are replaced";
        default: return std::string("%") + c[1] + " is none of %h, %p and %%, which are replaced";
        }
        ++c;
    }
    return "";
}

bool proxy_host_allowed(const char* host) {
    if (host[0] == '\0' || host[0] == '-') return false;
    for (const char* c = host; *c != '\0'; ++c)
        if (!host_character(*c)) return false;
    return true;
}

std::string proxy_end_text(const ProxyEnd& end) {
    if (end.exited) return "ended with status " + std::to_string(end.status);
    return "was killed by signal " + std::to_string(end.signal);
}

std::string ProxyCommand::start(const std::string& text, const char* host, int32_t port,
                                int far_end) {
    // A SIGCHLD that the program was started with ignored would reap the command unseen, and
    // its end could not be told.
    struct sigaction child {};
    if (sigaction(SIGCHLD, nullptr, &child) == 0 && child.sa_handler == SIG_IGN)
        std::signal(SIGCHLD, SIG_DFL);

    const std::string port_text = std::to_string(port);
    const char* arguments[] = {"/bin/sh",         "-c",   text.c_str(), "quilder", host,
                               port_text.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int error = posix_spawn_file_actions_init(&actions);
    if (error == 0) {
        error = posix_spawnattr_init(&attributes);
        if (error == 0) {
            // A session of its own: no controlling terminal, and a process group to end.
            error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
            if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, far_end, 0);
            if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, far_end, 1);
            if (error == 0)
                error = posix_spawn(&pid, "/bin/sh", &actions, &attributes,
                                    const_cast<char* const*>(arguments), environ);
            posix_spawnattr_destroy(&attributes);
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    sock_close(far_end);
    if (error != 0) {
        pid = -1;
        return std::strerror(error);
    }
    return "";
}

ProxyEnd ProxyCommand::finish(int32_t grace_ms) {
    ProxyEnd end;
    if (pid <= 0) return end;
    int status = 0;
    const auto reaped = [this, &status] {
        pid_t result;
        do {
            result = waitpid(pid, &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
        return result != 0;
    };
    bool done = grace_ms > 0 && wait_until(reaped, grace_ms, true);
    if (!done) {
        done = reaped();
        if (!done) {
            end.ended = true;
            kill(-pid, SIGTERM);
            if (!wait_until(reaped, PROXY_TERM_MS, false)) {
                kill(-pid, SIGKILL);
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            }
        }
    }
    const bool ours = end.ended;
    end = end_of(status);
    end.ended = ours;
    // What it started and left behind in its group (its session's leader has been reaped: the
    // group's number stays taken while any member is left).
    end_group(pid);
    pid = -1;
    return end;
}
