#include "bench/bench_host.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "sockfuncs/primitives.h"

namespace {

using Clock = std::chrono::steady_clock;

void close_on_exec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Sends every byte of bytes. False when the connection fails first.
bool send_all(int fd, const char* bytes, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        // One call per kernel buffer's worth: the client takes a byte at a time, so the host
        // must not be the side that makes many calls.
        const int32_t n = sock_send(fd, bytes + sent, static_cast<int32_t>(size - sent));
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Receives into chunk; 0 at the client's end, -1 on failure. EINTR is retried.
int32_t receive(int fd, char* chunk, int32_t size) {
    for (;;) {
        const int32_t got = sock_recv(fd, chunk, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

}  // namespace

BenchHost::BenchHost(BenchPlan plan, int32_t port) : plan_(std::move(plan)) {
    listener_ = sock_create(2, 1);
    if (listener_ < 0) return;
    close_on_exec(listener_);
    if (sock_bind(listener_, "127.0.0.1", port) != 0 || sock_listen(listener_, 1) != 0) {
        sock_close(listener_);
        listener_ = -1;
    }
}

BenchHost::~BenchHost() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) sock_close(listener_);
}

bool BenchHost::listening() const { return listener_ >= 0; }

void BenchHost::start(int32_t accept_ms) {
    if (started_ || listener_ < 0) return;
    started_ = true;
    accept_ms_ = accept_ms;
    thread_ = std::thread([this] { play(); });
}

const BenchOutcome& BenchHost::finish() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
}

void BenchHost::play() {
    pollfd p{listener_, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, accept_ms_);
    } while (ready < 0 && errno == EINTR);
    const int fd = ready > 0 ? sock_accept(listener_) : -1;
    sock_close(listener_);
    listener_ = -1;
    if (fd < 0) {
        outcome_.problem = "no client connected";
        return;
    }
    const Clock::time_point begin = Clock::now();
    outcome_.accepted = true;
    close_on_exec(fd);
    // The prompt goes out at once, not when the previous reply's acknowledgement comes.
    sock_set_no_delay(fd);

    const bool played = plan_.rounds > 0 ? play_rounds(fd) : play_bulk(fd);
    sock_shutdown(fd, "s");
    // The client's end of the connection: it has taken and handled everything.
    char chunk[4096];
    int32_t got;
    int64_t extra = 0;
    while ((got = receive(fd, chunk, static_cast<int32_t>(sizeof chunk))) > 0) extra += got;
    outcome_.session_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count();
    sock_close(fd);

    if (!played) return;
    if (got < 0) {
        outcome_.problem = "the connection failed at its end";
    } else if (extra > 0) {
        outcome_.problem = "the client sent " + std::to_string(extra) + " unexpected bytes";
    } else {
        outcome_.complete = true;
    }
}

bool BenchHost::play_bulk(int connection) {
    if (send_all(connection, plan_.stream.data(), plan_.stream.size())) return true;
    outcome_.problem = "the stream could not be sent";
    return false;
}

bool BenchHost::play_rounds(int connection) {
    const size_t reply_size = plan_.reply.size();
    std::string got(reply_size, '\0');
    for (int32_t round = 0; round < plan_.rounds; ++round) {
        if (!send_all(connection, plan_.prompt.data(), plan_.prompt.size())) {
            outcome_.problem = "prompt " + std::to_string(round + 1) + " could not be sent";
            return false;
        }
        // Exactly the reply's bytes: the client sends nothing between its replies.
        size_t have = 0;
        while (have < reply_size) {
            const int32_t n =
                receive(connection, &got[have], static_cast<int32_t>(reply_size - have));
            if (n <= 0) {
                outcome_.problem = "the client ended in round " + std::to_string(round + 1);
                return false;
            }
            have += static_cast<size_t>(n);
        }
        if (got != plan_.reply) {
            outcome_.problem =
                "round " + std::to_string(round + 1) + " got the reply \"" + got + "\"";
            return false;
        }
    }
    return true;
}
