#ifndef QUILDER_TESTS_SUPPORT_LOOPBACK_H
#define QUILDER_TESTS_SUPPORT_LOOPBACK_H

#include <cstdint>
#include <functional>
#include <string>

#include "testbed/host_connection.h"

// Test peers over loopback TCP for the library's tests, made of the test bed's listener and
// connection.

namespace testing_support {

// Sends every byte of data; false when a send fails.
bool send_bytes(int fd, const std::string& data);
// Receives exactly count bytes, or fewer when the connection ends or timeout_ms passes first.
std::string receive_exactly(int fd, size_t count, int timeout_ms = 5000);
// Receives until the peer closes or timeout_ms passes.
std::string receive_until_close(int fd, int timeout_ms = 5000);
// A connected client socket to 127.0.0.1:port, or -1.
int connect_loopback(int32_t port);
// As connect_loopback, for a client of a host: its sends give up after 10 s, so that a host that
// stops reading fails the test instead of hanging it, and it is closed on exec, so the children
// of a test hold only the host's sockets, if any.
int connect_client(int32_t port);
// A listening socket on 127.0.0.1 with an ephemeral port and a backlog of 8; the port is stored in
// *port. -1 on failure.
int listen_loopback(int32_t* port);

// A OneClientHost on 127.0.0.1 with an ephemeral port that starts at its construction and runs
// play on the connection it accepts. After play returns, the peer half-closes (stops sending),
// reads what is still coming into received() and closes, so nothing sent to it is lost in a reset.
class LoopbackPeer final : public OneClientHost {
public:
    explicit LoopbackPeer(std::function<void(int fd)> to_play);
    ~LoopbackPeer() override;

    // Waits for the peer to finish, then gives the bytes it read after play returned.
    const std::string& received();

private:
    void serve(int fd) override;

    std::function<void(int fd)> play;
    std::string after_play;
};

}  // namespace testing_support

#endif
