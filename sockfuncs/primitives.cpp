#include "sockfuncs/primitives.h"

#include "sockfuncs/address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A send to a peer that has gone must come back as -1 (EPIPE), never as a SIGPIPE that ends the
// process: per call where the platform has a flag for it, else per socket from its creation.
#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

// 0, or -1 with the socket closed and errno from the failing call.
int guard_against_sigpipe(int descriptor) {
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
    const int on = 1;
    if (setsockopt(descriptor, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
        const int saved = errno;
        close(descriptor);
        errno = saved;
        return -1;
    }
#else
    (void)descriptor;
#endif
    return 0;
}

// A new descriptor from socket or accept, made safe to send on; -1 stays -1.
int ready_descriptor(int descriptor) {
    if (descriptor < 0) return -1;
    return guard_against_sigpipe(descriptor) == 0 ? descriptor : -1;
}

// The longest single wait in seconds whose milliseconds still fit poll's int time-out.
constexpr int32_t LONGEST_SLICE = 2147483;

sockaddr* as_sockaddr(sockaddr_in* record) { return reinterpret_cast<sockaddr*>(record); }

// The socket's own end (getsockname) or its peer's (getpeername) into *record; false on failure.
bool query(int descriptor, bool peer, sockaddr_in* record) {
    std::memset(record, 0, sizeof *record);
    socklen_t length = sizeof *record;
    const int result = peer ? getpeername(descriptor, as_sockaddr(record), &length)
                            : getsockname(descriptor, as_sockaddr(record), &length);
    return result == 0;
}

uint32_t query_address(int descriptor, bool peer) {
    sockaddr_in record;
    return query(descriptor, peer, &record) ? ntohl(record.sin_addr.s_addr) : 0;
}

int32_t query_port(int descriptor, bool peer) {
    sockaddr_in record;
    return query(descriptor, peer, &record) ? static_cast<int32_t>(ntohs(record.sin_port)) : 0;
}

}  // namespace

int sock_create(int32_t domain, int32_t type) {
    if (domain != SOCK_DOMAIN_IPV4) return -1;
    int platform_type = 0;
    if (type == SOCK_TYPE_STREAM) {
        platform_type = SOCK_STREAM;
    } else if (type == SOCK_TYPE_DATAGRAM) {
        platform_type = SOCK_DGRAM;
    } else {
        return -1;
    }
    return ready_descriptor(socket(AF_INET, platform_type, 0));
}

int sock_connect(int descriptor, const char* host, int32_t port) {
    sockaddr_in record;
    if (make_address(&record, host, port) != 0) return -1;
    return connect(descriptor, as_sockaddr(&record), sizeof record) < 0 ? -1 : 0;
}

int sock_bind(int descriptor, const char* host, int32_t port) {
    sockaddr_in record;
    if (make_address(&record, host, port) != 0) return -1;
    return bind(descriptor, as_sockaddr(&record), sizeof record) < 0 ? -1 : 0;
}

int sock_create_for(const Endpoint& endpoint) {
    if (endpoint.family() != AF_INET && endpoint.family() != AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return ready_descriptor(socket(endpoint.family(), SOCK_STREAM, 0));
}

int sock_connect_to(int descriptor, const Endpoint& endpoint) {
    return connect(descriptor, endpoint.address(), endpoint.length) < 0 ? -1 : 0;
}

int sock_bind_to(int descriptor, const Endpoint& endpoint) {
    if (endpoint.family() == AF_INET6) {
        const int on = 1;
        if (setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return -1;
    }
    return bind(descriptor, endpoint.address(), endpoint.length) < 0 ? -1 : 0;
}

int sock_pair(int descriptors[2]) {
#ifdef SOCK_CLOEXEC
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, descriptors) != 0) return -1;
#else
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, descriptors) != 0) return -1;
#endif
    for (int i = 0; i < 2; ++i) {
#ifndef SOCK_CLOEXEC
        if (fcntl(descriptors[i], F_SETFD, FD_CLOEXEC) != 0) {
            const int saved = errno;
            close(descriptors[0]);
            close(descriptors[1]);
            errno = saved;
            return -1;
        }
#endif
        if (guard_against_sigpipe(descriptors[i]) != 0) {
            // The guard has closed the one it failed on.
            const int saved = errno;
            close(descriptors[1 - i]);
            errno = saved;
            return -1;
        }
    }
    return 0;
}

int sock_listen(int descriptor, int32_t backlog) { return listen(descriptor, backlog); }

int sock_accept(int descriptor) {
    sockaddr_in peer;
    socklen_t length = sizeof peer;
    return ready_descriptor(accept(descriptor, as_sockaddr(&peer), &length));
}

int32_t sock_send(int descriptor, const char* data, int32_t length) {
    // A negative length would reach the platform as a huge size_t and send memory past data.
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int32_t>(send(descriptor, data, static_cast<size_t>(length), SEND_FLAGS));
}

int32_t sock_send_nowait(int descriptor, const char* data, int32_t length) {
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int32_t>(
        send(descriptor, data, static_cast<size_t>(length), SEND_FLAGS | MSG_DONTWAIT));
}

int32_t sock_recv(int descriptor, char* buffer, int32_t size) {
    // A negative size would reach the platform as a huge size_t and let it write past buffer.
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int32_t>(recv(descriptor, buffer, static_cast<size_t>(size), 0));
}

int sock_shutdown(int descriptor, const char* mode) {
    const bool receiving = std::strpbrk(mode, "rR") != nullptr;
    const bool sending = std::strpbrk(mode, "sS") != nullptr;
    if (!receiving && !sending) return -1;
    const int how = receiving && sending ? SHUT_RDWR : receiving ? SHUT_RD : SHUT_WR;
    return shutdown(descriptor, how);
}

int sock_close(int descriptor) { return close(descriptor); }

int sock_set_linger(int descriptor, int32_t value) {
    linger option{};
    option.l_onoff = value > 0 ? 1 : 0;
    option.l_linger = value / 10;
    return setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

int sock_set_reuse_address(int descriptor) {
    const int on = 1;
    return setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int sock_set_no_delay(int descriptor) {
    const int on = 1;
    return setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int sock_set_blocking(int descriptor, bool blocking) {
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0) return -1;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted == flags) return 0;
    return fcntl(descriptor, F_SETFL, wanted) < 0 ? -1 : 0;
}

int sock_poll(int descriptor, bool for_writing, int32_t milliseconds) {
    pollfd entry{descriptor, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
    const int ready = poll(&entry, 1, milliseconds < 0 ? -1 : milliseconds);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    if ((entry.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    return 1;
}

int32_t sock_unread(int descriptor) {
    int count = 0;
    if (ioctl(descriptor, FIONREAD, &count) != 0) return -1;
    return count;
}

int sock_pending_error(int descriptor) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
    return error;
}

int sock_wait_readable(int descriptor, int32_t seconds) {
    if (descriptor < 0) return -1;
    // poll has no limit on descriptor numbers; what follows gives the answers of a one-descriptor
    // select: a negative time-out is refused, and a descriptor that is not open is a failure.
    if (seconds < 0) {
        errno = EINVAL;
        return 0;
    }
    pollfd entry{descriptor, POLLIN, 0};
    int32_t remaining = seconds;
    for (;;) {
        // Waits too long for one poll go on in slices; a slice ends early only with an answer.
        const int32_t slice = std::min(remaining, LONGEST_SLICE);
        const int ready = poll(&entry, 1, slice * 1000);
        if (ready < 0) return 0;
        if (ready > 0) {
            if ((entry.revents & POLLNVAL) != 0) {
                errno = EBADF;
                return 0;
            }
            return 1;  // data, end of stream, or an error that the next receive reports
        }
        remaining -= slice;
        if (remaining == 0) return 0;
    }
}

uint32_t sock_local_address(int descriptor) { return query_address(descriptor, false); }

int32_t sock_local_port(int descriptor) { return query_port(descriptor, false); }

uint32_t sock_peer_address(int descriptor) { return query_address(descriptor, true); }

int32_t sock_peer_port(int descriptor) { return query_port(descriptor, true); }

int sock_peer_endpoint(int descriptor, Endpoint* endpoint) {
    Endpoint peer;
    peer.length = sizeof peer.record;
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer.record), &peer.length) != 0)
        return -1;
    *endpoint = peer;
    return 0;
}
