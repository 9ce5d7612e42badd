#include "device/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "device/connection.h"
#include "device/engine.h"
#include "sockfuncs/primitives.h"

namespace {

// How long a session waits for the client's end after it has closed its side.
const int32_t CLOSE_DRAIN_MS = 5000;
// Sessions at once: a client beyond them is closed at once, so that a flood of connections cannot
// make processes without end.
const size_t MOST_SESSIONS = 256;

// The write end of the pipe that the signal handlers write a byte into (the signal's number),
// so that the serving loop's poll wakes for a signal; -1 until it is made.
int signal_pipe = -1;

extern "C" void on_signal(int number) {
    const int saved = errno;
    const char byte = static_cast<char>(number);
    if (signal_pipe >= 0 && write(signal_pipe, &byte, 1) < 0) {
        // A full pipe already holds a wake-up.
    }
    errno = saved;
}

// The pipe whose read end the serving loop polls, and the handlers of SIGINT, SIGTERM and
// SIGCHLD that write to it. The read end, or -1.
int catch_signals() {
    int ends[2];
    if (pipe(ends) != 0) return -1;
    for (const int end : ends) {
        fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
        host_close_on_exec(end);
    }
    signal_pipe = ends[1];
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGINT, SIGTERM, SIGCHLD}) sigaction(number, &action, nullptr);
    return ends[0];
}

// Back to the defaults, in a child: it ends at SIGTERM as any process does.
void default_signals() {
    for (const int number : {SIGINT, SIGTERM, SIGCHLD}) signal(number, SIG_DFL);
}

// The signals that have come since the last call (SIGINT or SIGTERM: true).
bool told_to_stop(int signals) {
    bool stop = false;
    char bytes[64];
    ssize_t got;
    while ((got = read(signals, bytes, sizeof bytes)) > 0)
        for (ssize_t i = 0; i < got; ++i) stop = stop || bytes[i] == SIGINT || bytes[i] == SIGTERM;
    return stop;
}

std::string peer_of(int fd) {
    Endpoint peer;
    if (sock_peer_endpoint(fd, &peer) != 0) return "an unknown address";
    return endpoint_text(peer);
}

// Waits for a client or a signal: 1 with *fd the accepted connection, 0 for a signal only
// (stop set when it asks to stop), -1 when the wait fails.
int next_event(int listener, int signals, int* fd, bool* stop) {
    pollfd waits[2] = {{listener, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) return errno == EINTR ? 0 : -1;
    if (waits[1].revents != 0 && told_to_stop(signals)) *stop = true;
    if (*stop || (waits[0].revents & POLLIN) == 0) return 0;
    *fd = sock_accept(listener);
    if (*fd < 0) return 0;
    host_close_on_exec(*fd);
    return 1;
}

// A connection accepted on one of the listeners: its descriptor and the listener's place.
struct Accepted {
    int fd;
    size_t listener;
};

// Waits (waits[0] the signals' pipe, then the listeners) for clients or a signal, and accepts a
// connection on each listener that has one: 0 with them in *accepted (none for a signal only;
// stop set when it asks to stop), -1 when the wait fails.
int next_clients(std::vector<pollfd>& waits, std::vector<Accepted>* accepted, bool* stop) {
    accepted->clear();
    if (poll(waits.data(), waits.size(), -1) < 0) return errno == EINTR ? 0 : -1;
    if (waits[0].revents != 0 && told_to_stop(waits[0].fd)) *stop = true;
    for (size_t i = 1; !*stop && i < waits.size(); ++i) {
        if ((waits[i].revents & POLLIN) == 0) continue;
        const int fd = sock_accept(waits[i].fd);
        if (fd < 0) continue;
        host_close_on_exec(fd);
        accepted->push_back({fd, i - 1});
    }
    return 0;
}

// A session's child: serves device on fd and ends.
[[noreturn]] void run_session(const DeviceDescription& device, int fd,
                              const std::vector<DeviceListener>& listeners, int signals,
                              HostClock::time_point started) {
    default_signals();
    for (const DeviceListener& listener : listeners) sock_close(listener.fd);
    close(signals);
    close(signal_pipe);
    DeviceOutcome outcome;
    outcome.accepted = true;
    {
        HostConnection connection(fd, outcome.received);
        run_device_session(device, connection, started, outcome);
        connection.close_orderly(CLOSE_DRAIN_MS);
    }
    _exit(0);
}

}  // namespace

int serve_devices(const std::vector<DeviceListener>& listeners, bool report) {
    const int signals = catch_signals();
    if (signals < 0) {
        std::fprintf(stderr, "quilder-device: cannot make a pipe: %s\n", std::strerror(errno));
        return 1;
    }
    std::vector<pollfd> waits = {{signals, POLLIN, 0}};
    for (const DeviceListener& listener : listeners) waits.push_back({listener.fd, POLLIN, 0});
    const HostClock::time_point started = HostClock::now();
    std::map<pid_t, int> sessions;  // each child and its connection's number
    int connections = 0;
    bool stop = false;
    int status = 0;
    std::vector<Accepted> accepted;
    while (!stop) {
        if (next_clients(waits, &accepted, &stop) < 0) {
            std::fprintf(stderr, "quilder-device: the wait failed: %s\n", std::strerror(errno));
            status = 1;
            break;
        }
        for (const Accepted& client : accepted) {
            const int number = ++connections;
            const std::string peer = report ? peer_of(client.fd) : std::string();
            if (sessions.size() >= MOST_SESSIONS) {
                if (report)
                    std::fprintf(
                        stderr,
                        "quilder-device: connection %d from %s refused: %zu sessions at once\n",
                        number, peer.c_str(), sessions.size());
                sock_close(client.fd);
                continue;
            }
            const pid_t child = fork();
            if (child == 0)
                run_session(*listeners[client.listener].device, client.fd, listeners, signals,
                            started);
            sock_close(client.fd);
            if (child < 0) {
                std::fprintf(stderr, "quilder-device: connection %d from %s refused: %s\n", number,
                             peer.c_str(), std::strerror(errno));
            } else {
                sessions[child] = number;
                if (report)
                    std::fprintf(stderr, "quilder-device: connection %d from %s\n", number,
                                 peer.c_str());
            }
        }
        pid_t ended;
        while ((ended = waitpid(-1, nullptr, WNOHANG)) > 0) {
            if (report)
                std::fprintf(stderr, "quilder-device: connection %d ended\n", sessions[ended]);
            sessions.erase(ended);
        }
    }
    for (const DeviceListener& listener : listeners) sock_close(listener.fd);
    for (const auto& session : sessions) kill(session.first, SIGTERM);
    for (const auto& session : sessions) {
        while (waitpid(session.first, nullptr, 0) < 0 && errno == EINTR) {}
        if (report) std::fprintf(stderr, "quilder-device: connection %d ended\n", session.second);
    }
    if (report)
        std::fprintf(stderr, "quilder-device: stopped after %d connection%s\n", connections,
                     connections == 1 ? "" : "s");
    return status;
}

int serve_device(const DeviceDescription& device, int listener) {
    return serve_devices({{listener, &device}}, true);
}

int serve_replay(const std::vector<ReplayStep>& steps, const std::string& log_name, int listener,
                 int32_t limit_ms) {
    const int signals = catch_signals();
    if (signals < 0) {
        std::fprintf(stderr, "quilder-device: cannot make a pipe: %s\n", std::strerror(errno));
        return 1;
    }
    int fd = -1;
    bool stop = false;
    while (!stop && fd < 0) {
        if (next_event(listener, signals, &fd, &stop) < 0) {
            std::fprintf(stderr, "quilder-device: the wait failed: %s\n", std::strerror(errno));
            return 1;
        }
    }
    sock_close(listener);
    if (stop) {
        std::fprintf(stderr, "quilder-device: stopped before a client came\n");
        return 1;
    }
    // A signal now ends the replay at once.
    default_signals();
    std::fprintf(stderr, "quilder-device: replaying %s to %s\n", log_name.c_str(),
                 peer_of(fd).c_str());
    std::string received;
    HostConnection connection(fd, received);
    const std::string deviation = play_replay(steps, log_name, connection, received, limit_ms);
    if (!deviation.empty()) {
        std::fprintf(stderr, "quilder-device: %s\n", deviation.c_str());
        return 1;
    }
    std::fprintf(stderr, "quilder-device: the client sent what %s shows\n", log_name.c_str());
    return 0;
}
