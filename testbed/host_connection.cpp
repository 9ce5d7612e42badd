#include "testbed/host_connection.h"

#include "sockfuncs/primitives.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace {

// A child process started later must not inherit the host's sockets: a copy of the connection
// held by the client's own process would keep the connection open after the host closes it.
void close_on_exec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

HostClock::time_point host_deadline(int32_t limit_ms) {
    return HostClock::now() + std::chrono::milliseconds(limit_ms);
}

int host_ms_until(HostClock::time_point when) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(when - HostClock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

const char HOST_ADDRESS[] = "127.0.0.1";

int host_listen(int32_t port, const char* address) {
    const int fd = sock_create(2, 1);
    if (fd < 0) return -1;
    close_on_exec(fd);
    if (sock_bind(fd, address, port) != 0 || sock_listen(fd, 1) != 0) {
        const int saved = errno;
        sock_close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int host_accept_one(int* listener, int32_t limit_ms) {
    if (*listener < 0) return -1;
    pollfd p{*listener, POLLIN, 0};
    const HostClock::time_point deadline = host_deadline(limit_ms);
    int ready;
    do {
        ready = poll(&p, 1, host_ms_until(deadline));
    } while (ready < 0 && errno == EINTR);
    const int fd = ready > 0 ? sock_accept(*listener) : -1;
    sock_close(*listener);
    *listener = -1;
    return fd;
}

OneClientHost::OneClientHost(int32_t port, const char* address)
    : listener_(host_listen(port, address)) {
    if (listener_ >= 0) port_ = sock_local_port(listener_);
}

OneClientHost::~OneClientHost() {
    join();
    if (listener_ >= 0) sock_close(listener_);
}

bool OneClientHost::listening() const { return port_ != 0; }

int32_t OneClientHost::port() const { return port_; }

void OneClientHost::start(int32_t accept_ms) {
    if (started_ || listener_ < 0) return;
    started_ = true;
    thread_ = std::thread([this, accept_ms] {
        const int fd = host_accept_one(&listener_, accept_ms);
        if (fd >= 0) serve(fd);
    });
}

void OneClientHost::join() {
    if (thread_.joinable()) thread_.join();
}

HostConnection::HostConnection(int fd, std::string& received) : fd_(fd), received_(received) {
    close_on_exec(fd_);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

HostConnection::~HostConnection() {
    if (fd_ >= 0) sock_close(fd_);
}

bool HostConnection::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // Once the client has stopped sending, its end stays readable: wait for room only.
        if (!wait(ended_ ? POLLOUT : POLLIN | POLLOUT, -1)) return false;
        receive_available();
        const int32_t n =
            sock_send(fd_, bytes.data() + sent, static_cast<int32_t>(bytes.size() - sent));
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool HostConnection::expect(const std::string& expected, size_t* scan_from, int32_t limit_ms) {
    const HostClock::time_point deadline = host_deadline(limit_ms);
    size_t search_from = *scan_from;
    for (;;) {
        const size_t found = received_.find(expected, search_from);
        if (found != std::string::npos) {
            *scan_from = found + expected.size();
            return true;
        }
        // A later match can only end in bytes not yet received.
        if (received_.size() >= expected.size())
            search_from = std::max(*scan_from, received_.size() - expected.size() + 1);
        const int left = host_ms_until(deadline);
        if (ended_ || left == 0) return false;
        receive_for(left);
    }
}

void HostConnection::receive_until(HostClock::time_point deadline) {
    while (!ended_ && receive_for(host_ms_until(deadline)) && HostClock::now() < deadline) {
    }
}

void HostConnection::close_orderly(int32_t limit_ms) {
    if (fd_ < 0) return;
    sock_shutdown(fd_, "s");
    receive_until(host_deadline(limit_ms));
    sock_close(fd_);
    fd_ = -1;
}

void HostConnection::reset() {
    if (fd_ < 0) return;
    receive_available();
    sock_set_linger(fd_, 5);
    sock_close(fd_);
    fd_ = -1;
}

// False when the wait itself fails; nothing more is taken from the connection then.
bool HostConnection::wait(short events, int wait_ms) {
    pollfd p{fd_, events, 0};
    for (;;) {
        if (poll(&p, 1, wait_ms) >= 0) return true;
        if (errno != EINTR) {
            ended_ = true;
            return false;
        }
    }
}

bool HostConnection::receive_for(int wait_ms) {
    if (!ended_ && wait(POLLIN, wait_ms)) receive_available();
    return !ended_;
}

// Takes every byte that has arrived, without waiting; sets ended_ at the client's end of sending,
// or when the connection fails (a reset ends what the client sends too).
void HostConnection::receive_available() {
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
