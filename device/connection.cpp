#include "device/connection.h"

#include "sockfuncs/primitives.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// A child process started later must not inherit the host's sockets: a copy of the connection
// held by the client's own process would keep the connection open after the host closes it.
void host_close_on_exec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

const char HOST_ADDRESS[] = "127.0.0.1";

int host_listen(int32_t port, const char* address, int32_t backlog, bool reuse_address) {
    const bool v6 = std::strchr(address, ':') != nullptr;
    EndpointList list;
    if (v6) {
        list = lookup_endpoints(address, port, IpFamily::V6);
        if (list.status != 0 || !list.literal) {
            errno = EINVAL;
            return -1;
        }
    }
    const int fd = v6 ? sock_create_for(list.addresses.front())
                      : sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
    if (fd < 0) return -1;
    host_close_on_exec(fd);
    const bool bound =
        (!reuse_address || sock_set_reuse_address(fd) == 0) &&
        (v6 ? sock_bind_to(fd, list.addresses.front()) : sock_bind(fd, address, port)) == 0;
    if (!bound || sock_listen(fd, backlog) != 0) {
        const int saved = errno;
        sock_close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool host_send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // One call for all that is left: a client that takes a byte at a time must not make the
        // host the side that makes many calls.
        const int32_t n =
            sock_send(fd, bytes.data() + sent, static_cast<int32_t>(bytes.size() - sent));
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

HostConnection::HostConnection(int fd, std::string& received) : descriptor(fd), record(received) {
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}

HostConnection::~HostConnection() {
    if (descriptor >= 0) sock_close(descriptor);
}

bool HostConnection::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // Once the client has stopped sending, its end stays readable: wait for room only.
        if (!wait(has_ended ? POLLOUT : POLLIN | POLLOUT, -1)) return false;
        receive_available();
        const int32_t n =
            sock_send(descriptor, bytes.data() + sent, static_cast<int32_t>(bytes.size() - sent));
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
        const size_t found = record.find(expected, search_from);
        if (found != std::string::npos) {
            *scan_from = found + expected.size();
            return true;
        }
        // A later match can only end in bytes not yet received.
        if (record.size() >= expected.size())
            search_from = std::max(*scan_from, record.size() - expected.size() + 1);
        const int left = host_ms_until(deadline);
        if (has_ended || left == 0) return false;
        receive_for(left);
    }
}

void HostConnection::receive_until(HostClock::time_point deadline) {
    while (!has_ended && receive_for(host_ms_until(deadline)) && HostClock::now() < deadline) {}
}

void HostConnection::close_orderly(int32_t limit_ms) {
    if (descriptor < 0) return;
    sock_shutdown(descriptor, "s");
    receive_until(host_deadline(limit_ms));
    sock_close(descriptor);
    descriptor = -1;
}

void HostConnection::reset() {
    if (descriptor < 0) return;
    receive_available();
    sock_set_linger(descriptor, 5);
    sock_close(descriptor);
    descriptor = -1;
}

// False when the wait itself fails; nothing more is taken from the connection then.
bool HostConnection::wait(short events, int wait_ms) {
    pollfd p{descriptor, events, 0};
    for (;;) {
        if (poll(&p, 1, wait_ms) >= 0) return true;
        if (errno != EINTR) {
            has_ended = true;
            return false;
        }
    }
}

bool HostConnection::receive_for(int wait_ms) {
    if (!has_ended && wait(POLLIN, wait_ms)) receive_available();
    return !has_ended;
}

// Takes every byte that has arrived, without waiting; sets has_ended at the client's end of
// sending, or when the connection fails (a reset ends what the client sends too).
void HostConnection::receive_available() {
    char chunk[65536];
    while (!has_ended) {
        const int32_t got = sock_recv(descriptor, chunk, static_cast<int32_t>(sizeof chunk));
        if (got > 0) {
            record.append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got == 0) {
            has_ended = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        has_ended = true;
    }
}
