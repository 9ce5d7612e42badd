/*
 * Accepts one client within a time limit and serves it on a background thread. After start() that
 * thread owns listener, closing it and setting it to -1, until join() returns.
 */
#include "testbed/host_connection.h"

#include "sockfuncs/primitives.h"

#include <poll.h>

#include <cerrno>

int host_accept_one(int* listener, int32_t limit_ms) {
    if (*listener < 0) return -1;
    pollfd p{*listener, POLLIN, 0};
    const HostClock::time_point deadline = host_deadline(limit_ms);
    int ready;
    // The deadline is fixed, so a signal 300 ms into a 1000 ms limit leaves about 700 ms to wait.
    do {
        ready = poll(&p, 1, host_ms_until(deadline));
    } while (ready < 0 && errno == EINTR);
    const int fd = ready > 0 ? sock_accept(*listener) : -1;
    sock_close(*listener);
    *listener = -1;
    if (fd >= 0) host_close_on_exec(fd);
    return fd;
}

OneClientHost::OneClientHost(int32_t port, const char* address)
    : listener(host_listen(port, address)) {
    if (listener >= 0) bound_port = sock_local_port(listener);
}

OneClientHost::~OneClientHost() {
    // Join first, as the thread may still be using listener; it remains open afterwards only if
    // start() never ran.
    join();
    if (listener >= 0) sock_close(listener);
}

bool OneClientHost::listening() const { return bound_port != 0; }

int32_t OneClientHost::port() const { return bound_port; }

void OneClientHost::start(int32_t accept_ms) {
    if (started || listener < 0) return;
    started = true;
    thread = std::thread([this, accept_ms] {
        const int fd = host_accept_one(&listener, accept_ms);
        if (fd >= 0) serve(fd);
    });
}

void OneClientHost::join() {
    if (thread.joinable()) thread.join();
}
