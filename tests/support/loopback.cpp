/*
 * Blocking helpers for TCP over loopback, and a peer that runs a callback on the connection it
 * accepts. Both receive functions go through receive_into and differ only in the byte limit they
 * pass. LoopbackPeer starts in its constructor; received() and the destructor join it, so
 * after_play is read only once serve() is done.
 */
#include "tests/support/loopback.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "device/clock.h"
#include "sockfuncs/primitives.h"

namespace testing_support {

namespace {

// How long a peer waits for its client, and for the client's end after play.
const int32_t ACCEPT_LIMIT_MS = 10000;
const int32_t DRAIN_LIMIT_MS = 5000;

// Reads into out until count bytes, the peer's close, or the deadline.
void receive_into(int fd, std::string& out, size_t count, int timeout_ms) {
    // One deadline covers the whole call: each poll gets only what is left of it, so a peer that
    // trickles bytes cannot stretch the wait.
    const HostClock::time_point deadline = host_deadline(timeout_ms);
    char chunk[65536];
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, host_ms_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        // Bytes beyond count stay in the socket for the next call: with count 100000 and 65536
        // received, at most 34464 are asked for.
        const size_t want = std::min(sizeof chunk, count - out.size());
        const int32_t got = sock_recv(fd, chunk, static_cast<int32_t>(want));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        out.append(chunk, static_cast<size_t>(got));
    }
}

}  // namespace

bool send_bytes(int fd, const std::string& data) { return host_send_all(fd, data); }

std::string receive_exactly(int fd, size_t count, int timeout_ms) {
    std::string out;
    receive_into(fd, out, count, timeout_ms);
    return out;
}

std::string receive_until_close(int fd, int timeout_ms) {
    std::string out;
    // The largest size_t is never reached, so only a close, an error or the deadline ends the
    // loop.
    receive_into(fd, out, static_cast<size_t>(-1), timeout_ms);
    return out;
}

int connect_loopback(int32_t port) {
    const int fd = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
    if (fd < 0) return -1;
    if (sock_connect(fd, HOST_ADDRESS, port) != 0) {
        sock_close(fd);
        return -1;
    }
    return fd;
}

int connect_client(int32_t port) {
    const int fd = connect_loopback(port);
    if (fd < 0) return -1;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

int listen_loopback(int32_t* port) {
    const int fd = host_listen(0, HOST_ADDRESS, 8);
    if (fd < 0) return -1;
    *port = sock_local_port(fd);
    return fd;
}

LoopbackPeer::LoopbackPeer(std::function<void(int fd)> to_play)
    : OneClientHost(0), play(std::move(to_play)) {
    start(ACCEPT_LIMIT_MS);
}

// serve() uses play and after_play, which are destroyed before the base class, so the join must
// come here.
LoopbackPeer::~LoopbackPeer() { join(); }

const std::string& LoopbackPeer::received() {
    join();
    return after_play;
}

void LoopbackPeer::serve(int fd) {
    play(fd);
    HostConnection(fd, after_play).close_orderly(DRAIN_LIMIT_MS);
}

}  // namespace testing_support
