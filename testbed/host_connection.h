#ifndef QUILDER_TESTBED_HOST_CONNECTION_H
#define QUILDER_TESTBED_HOST_CONNECTION_H

#include <cstdint>
#include <string>
#include <thread>

#include "device/connection.h"

// The host that most of the test bed's hosts are: one that serves the first client it accepts,
// on a listening socket and connection of device/connection.h.

// Waits at most limit_ms for a client on *listener and accepts it. The listener is closed and
// *listener set to -1 either way, so that a later client is refused rather than left waiting.
// The accepted descriptor, closed on exec, or -1 when no client came in time or the accept
// failed.
int host_accept_one(int* listener, int32_t limit_ms);

// A host that listens on 127.0.0.1 from its construction and serves the first client it accepts
// on a thread of its own; a later client is refused. A derived class says what serving is.
class OneClientHost {
public:
    // Binds and listens at once (so a client started after the constructor finds the port open);
    // listening() tells whether that worked. port 0: the system picks one.
    explicit OneClientHost(int32_t port, const char* address = HOST_ADDRESS);
    // Closes the listener if it is still open. The serving thread runs the derived class's
    // serve(), so the derived class's destructor calls join() first.
    virtual ~OneClientHost();
    OneClientHost(const OneClientHost&) = delete;
    OneClientHost& operator=(const OneClientHost&) = delete;

    bool listening() const;
    // The port listened on (the one given, or the one chosen for port 0); 0 when not listening.
    int32_t port() const;
    // Starts the serving thread: it accepts one connection (waiting at most accept_ms), stops
    // listening and hands the connection to serve(). Only the first call does anything; a host
    // that is not listening serves nothing.
    void start(int32_t accept_ms = 10000);

protected:
    // Waits for the serving thread to end (at once when it was never started).
    void join();
    // On the serving thread, with the accepted descriptor, which it then owns. Not called when no
    // client came in time.
    virtual void serve(int fd) = 0;

private:
    int listener = -1;
    int32_t bound_port = 0;
    bool started = false;
    std::thread thread;
};

#endif
