#include "hosts/scripted_host.h"

#include "sockfuncs/primitives.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

HostStep host_send(const std::string& bytes) { return HostStep{HostStep::SEND, bytes, 0}; }
HostStep host_expect(const std::string& bytes, int32_t limit_ms) {
    return HostStep{HostStep::EXPECT, bytes, limit_ms};
}
HostStep host_pause(int32_t ms) { return HostStep{HostStep::PAUSE, "", ms}; }
HostStep host_close(int32_t limit_ms) { return HostStep{HostStep::CLOSE, "", limit_ms}; }
HostStep host_reset() { return HostStep{HostStep::RESET, "", 0}; }

namespace {

using Clock = std::chrono::steady_clock;

// How long the host waits for the client's end after an unmet EXPECT, and after a last step
// that was not CLOSE or RESET.
const int32_t kUnmetExpectDrainMs = 5000;
const int32_t kFinalDrainMs = 5000;

Clock::time_point after_ms(int32_t ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// Milliseconds from now to when, never negative.
int ms_until(Clock::time_point when) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A child process started later must not inherit the host's sockets: a copy of the connection
// held by the client's own process would keep the connection open after the host closes it.
void close_on_exec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// The accepted connection, non-blocking, so that the host keeps receiving while it sends (a
// client that sends while a long SEND is under way cannot stall either side).
class Connection {
public:
    Connection(int fd, std::string& received) : fd_(fd), received_(received) {
        close_on_exec(fd_);
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    virtual ~Connection() {
        if (fd_ >= 0) sock_close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends every byte, receiving meanwhile. False when the connection fails first. Waits as long
    // as the client neither reads nor ends the connection.
    bool send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // Once the client has stopped sending, its end stays readable: wait for room only.
            if (!wait(ended_ ? POLLOUT : POLLIN | POLLOUT, -1)) return false;
            receive_available();
            const int32_t n = sock_send(fd_, bytes.data() + sent,
                                        static_cast<int32_t>(bytes.size() - sent));
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return false;
            }
        }
        return true;
    }

    // Receives until the bytes received from scan_from on hold expected, the client stops sending
    // or the limit passes. On success scan_from moves past the match.
    bool expect(const std::string& expected, size_t& scan_from, int32_t limit_ms) {
        const Clock::time_point deadline = after_ms(limit_ms);
        size_t search_from = scan_from;
        for (;;) {
            const size_t found = received_.find(expected, search_from);
            if (found != std::string::npos) {
                scan_from = found + expected.size();
                return true;
            }
            // A later match can only end in bytes not yet received.
            if (received_.size() >= expected.size())
                search_from = std::max(scan_from, received_.size() - expected.size() + 1);
            const int left = ms_until(deadline);
            if (ended_ || left == 0) return false;
            receive_for(left);
        }
    }

    // Receives until the time passes or the peer closes.
    void receive_until(Clock::time_point deadline) {
        while (!ended_ && receive_for(ms_until(deadline)) && Clock::now() < deadline) {
        }
    }

    // Stops sending, then receives what is still coming (up to limit_ms) before closing: the
    // client sees an orderly end and nothing it sent is lost.
    void close_orderly(int32_t limit_ms) {
        sock_shutdown(fd_, "s");
        receive_until(after_ms(limit_ms));
        sock_close(fd_);
        fd_ = -1;
    }

    // Takes what has already arrived, then closes with linger 0, so the client sees a reset.
    void reset() {
        receive_available();
        sock_set_linger(fd_, 5);
        sock_close(fd_);
        fd_ = -1;
    }

private:
    // Waits at most wait_ms (-1: no limit) for any of events. False when the wait itself fails;
    // nothing more is taken from the connection then.
    bool wait(short events, int wait_ms) {
        pollfd p{fd_, events, 0};
        for (;;) {
            if (poll(&p, 1, wait_ms) >= 0) return true;
            if (errno != EINTR) {
                ended_ = true;
                return false;
            }
        }
    }

    // Waits at most wait_ms for bytes and takes them. False once nothing more can come.
    bool receive_for(int wait_ms) {
        if (wait(POLLIN, wait_ms)) receive_available();
        return !ended_;
    }

    // Takes every byte that has arrived, without waiting; sets ended_ at the client's end of
    // sending, or when the connection fails (a reset ends what the client sends too).
    void receive_available() {
        char chunk[65536];
        while (!ended_) {
            const int32_t got = sock_recv(fd_, chunk, static_cast<int32_t>(sizeof chunk));
            if (got > 0) {
                received_.append(chunk, static_cast<size_t>(got));
                continue;
            }
            if (got == 0) {
                ended_ = true;
                break;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            ended_ = true;
        }
    }

    int fd_;
    std::string& received_;
    bool ended_ = false;
};

}  // namespace

ScriptedHost::ScriptedHost(std::vector<HostStep> steps, int32_t port) : steps_(std::move(steps)) {
    listener_ = sock_create(2, 1);
    if (listener_ < 0) return;
    close_on_exec(listener_);
    if (sock_bind(listener_, "127.0.0.1", port) != 0 || sock_listen(listener_, 1) != 0) {
        sock_close(listener_);
        listener_ = -1;
        return;
    }
    port_ = sock_local_port(listener_);
}

ScriptedHost::~ScriptedHost() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) sock_close(listener_);
}

bool ScriptedHost::listening() const { return port_ != 0; }

int32_t ScriptedHost::port() const { return port_; }

void ScriptedHost::start(int32_t accept_ms) {
    if (started_ || listener_ < 0) return;
    started_ = true;
    accept_ms_ = accept_ms;
    thread_ = std::thread([this] { play(); });
}

const HostOutcome& ScriptedHost::finish() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
}

void ScriptedHost::play() {
    pollfd p{listener_, POLLIN, 0};
    const Clock::time_point deadline = after_ms(accept_ms_);
    int ready;
    do {
        ready = poll(&p, 1, ms_until(deadline));
    } while (ready < 0 && errno == EINTR);
    const int fd = ready > 0 ? sock_accept(listener_) : -1;
    // Only the first client is played to; a later one is refused rather than left waiting.
    sock_close(listener_);
    listener_ = -1;
    if (fd < 0) return;
    outcome_.accepted = true;

    Connection connection(fd, outcome_.received);
    size_t scan_from = 0;
    for (const HostStep& step : steps_) {
        switch (step.kind) {
        case HostStep::SEND:
            connection.send(step.bytes);
            break;
        case HostStep::EXPECT:
            if (!connection.expect(step.bytes, scan_from, step.limit_ms)) {
                // The rest of the steps were written for a client that sent these bytes: stop,
                // so that the test fails at once instead of waiting through them.
                outcome_.all_expected = false;
                outcome_.failed_expect = step.bytes;
                connection.close_orderly(kUnmetExpectDrainMs);
                return;
            }
            break;
        case HostStep::PAUSE:
            connection.receive_until(after_ms(step.limit_ms));
            break;
        case HostStep::CLOSE:
            connection.close_orderly(step.limit_ms);
            return;
        case HostStep::RESET:
            connection.reset();
            return;
        }
    }
    connection.close_orderly(kFinalDrainMs);
}
