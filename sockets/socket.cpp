#include "sockets/socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "sockfuncs/primitives.h"
#include "sockfuncs/services.h"

namespace {

using Attach = int (*)(int descriptor, const char* host, int32_t port);

// The common body of connect and bind: the created descriptor is kept whatever attach answers,
// so a failed attach leaves it for the destructor to release.
int create_and_attach(int& descriptor, int32_t domain, int32_t type, Attach attach,
                      const char* host, int32_t port) {
    descriptor = sock_create(domain, type);
    if (descriptor < 0) return -1;
    return attach(descriptor, host, port);
}

// The end of a connect begun on a descriptor made non-blocking for it (result and errno as the
// connect left them): waits at most milliseconds for one in progress, makes the descriptor
// blocking again, and gives 0 or -1 with errno (ETIMEDOUT when the time passed).
int finish_connect(int descriptor, int result, int32_t milliseconds) {
    int error = errno;
    if (result != 0 && error == EINPROGRESS) {
        const int ready = sock_poll(descriptor, true, milliseconds);
        if (ready == 0) {
            error = ETIMEDOUT;
        } else if (ready > 0) {
            const int pending = sock_pending_error(descriptor);
            if (pending == 0) result = 0;
            error = pending > 0 ? pending : errno;
        } else {
            error = errno;
        }
    }
    sock_set_blocking(descriptor, true);
    errno = error;
    return result == 0 ? 0 : -1;
}

// Connects descriptor to endpoint, at most milliseconds (> 0) or, for 0 or less, as long as
// connect(2) takes. 0 or -1 with errno (ETIMEDOUT when the time passed). The descriptor is left
// blocking.
int connect_limited(int descriptor, const Endpoint& endpoint, int32_t milliseconds) {
    if (milliseconds <= 0) return sock_connect_to(descriptor, endpoint);
    if (sock_set_blocking(descriptor, false) != 0) return -1;
    return finish_connect(descriptor, sock_connect_to(descriptor, endpoint), milliseconds);
}

}  // namespace

void silent_reporter(int32_t, const char*) {}

Socket::Socket(int32_t family, int32_t kind) : domain(family), type(kind) {}

Socket::~Socket() {
    // 0 is excluded on purpose: a Socket never takes the process's standard input down with it.
    if (descriptor > 0) {
        sock_shutdown(descriptor, "sr");
        Socket::close();
    }
}

int Socket::close() {
    const int result = sock_close(descriptor);
    descriptor = -1;
    return result;
}

int Socket::shutdown_receiving() {
    if (descriptor < 0) return -1;
    return sock_shutdown(descriptor, "r");
}

int Socket::shutdown_connection() {
    if (descriptor < 0) return -1;
    return sock_shutdown(descriptor, "rs");
}

int32_t Socket::unread() const {
    if (descriptor < 0) return -1;
    return sock_unread(descriptor);
}

void Socket::set_reporter(Reporter given) { reporter = given != nullptr ? given : silent_reporter; }

Reporter Socket::get_reporter() const { return reporter; }

int Socket::connect(const char* host, int32_t port) {
    return create_and_attach(descriptor, domain, type, sock_connect, host, port);
}

int Socket::connect_within(const char* host, int32_t port, int32_t milliseconds) {
    descriptor = sock_create(domain, type);
    if (descriptor < 0) return -1;
    // Non-blocking only for the connect, so that its wait can have a limit.
    if (sock_set_blocking(descriptor, false) != 0) return -1;
    return finish_connect(descriptor, sock_connect(descriptor, host, port), milliseconds);
}

int Socket::bind(const char* host, int32_t port) {
    return create_and_attach(descriptor, domain, type, sock_bind, host, port);
}

int Socket::listen(int32_t backlog) { return sock_listen(descriptor, backlog); }

int Socket::accept(const Socket& listener) {
    descriptor = sock_accept(listener.descriptor);
    return descriptor < 0 ? -1 : 0;
}

int Socket::open_pair(int* far_end) {
    int ends[2];
    if (sock_pair(ends) != 0) {
        descriptor = -1;
        *far_end = -1;
        return -1;
    }
    descriptor = ends[0];
    *far_end = ends[1];
    return 0;
}

ConnectAttempt Socket::connect_any(const char* host, int32_t port, int32_t milliseconds,
                                   IpFamily family) {
    ConnectAttempt attempt;
    descriptor = -1;
    const EndpointList list = lookup_endpoints(host, port, family);
    attempt.literal = list.literal;
    if (list.status != 0) {
        attempt.lookup_status = list.status;
        attempt.lookup_error = list.error;
        return attempt;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    const size_t count = list.addresses.size();
    for (size_t i = 0; i < count; ++i) {
        const Endpoint& endpoint = list.addresses[i];
        int32_t share = 0;
        if (milliseconds > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            // Once the time is used up an address still gets 1 ms: a connect that the kernel
            // answers at once (a listener on this machine) is not refused for want of time.
            const int64_t even = left / static_cast<int64_t>(count - i);
            share = static_cast<int32_t>(std::max<int64_t>(1, even));
        }
        ++attempt.tried;
        attempt.address = endpoint_text(endpoint);
        const int made = sock_create_for(endpoint);
        if (made < 0) {
            attempt.error = errno;
            continue;
        }
        if (connect_limited(made, endpoint, share) == 0) {
            descriptor = made;
            attempt.status = 0;
            attempt.error = 0;
            return attempt;
        }
        attempt.error = errno;
        sock_close(made);
    }
    return attempt;
}

int Socket::connect_service(const char* host, const char* service) {
    const int32_t port = service_port(service);
    if (port < 0) return -1;
    return connect(host, port);
}

int Socket::wait_readable(int32_t seconds) { return sock_wait_readable(descriptor, seconds); }

int Socket::wait_readable_for(int32_t milliseconds) {
    if (descriptor < 0) return -1;
    return sock_poll(descriptor, false, milliseconds);
}

uint32_t Socket::local_address() const { return sock_local_address(descriptor); }

int32_t Socket::local_port() const { return sock_local_port(descriptor); }

uint32_t Socket::peer_address() const { return sock_peer_address(descriptor); }

int32_t Socket::peer_port() const { return sock_peer_port(descriptor); }

int Socket::set_linger(int32_t tenths) { return sock_set_linger(descriptor, tenths); }

int Socket::set_no_delay() { return sock_set_no_delay(descriptor); }

void Socket::report(int32_t context, const char* format, ...) {
    char text[256] = {};
    va_list values;
    va_start(values, format);
    // Bounded: a longer text is cut, and a failed conversion reports an empty text.
    if (std::vsnprintf(text, sizeof text, format, values) < 0) text[0] = '\0';
    va_end(values);
    reporter(context, text);
}

int Socket::get_descriptor() const { return descriptor; }
