#ifndef QUILDER_TESTS_SUPPORT_LOOPBACK_H
#define QUILDER_TESTS_SUPPORT_LOOPBACK_H

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

// Test peers over loopback TCP, written straight against the platform's socket calls so that they
// do not depend on the code under test.

namespace testing_support {

// Sends every byte of data; false when a send fails.
bool send_bytes(int fd, const std::string& data);
// Receives exactly count bytes, or fewer when the connection ends or timeout_ms passes first.
std::string receive_exactly(int fd, size_t count, int timeout_ms = 5000);
// Receives until the peer closes or timeout_ms passes.
std::string receive_until_close(int fd, int timeout_ms = 5000);
// A connected client socket to 127.0.0.1:port, or -1.
int connect_loopback(int32_t port);
// A listening socket on 127.0.0.1 with an ephemeral port; the port is stored in *port. -1 on
// failure.
int listen_loopback(int32_t* port);

// Listens on 127.0.0.1 with an ephemeral port at construction, accepts one connection on a thread
// of its own and runs play on it. After play returns, the peer half-closes (stops sending), reads
// what is still coming into received() and closes, so nothing sent to it is lost in a reset.
class LoopbackPeer {
public:
    explicit LoopbackPeer(std::function<void(int fd)> play);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    int32_t port() const { return port_; }
    // Waits for the peer to finish, then gives the bytes it read after play returned.
    const std::string& received();

private:
    int listener_ = -1;
    int32_t port_ = 0;
    std::string received_;
    std::thread thread_;
};

}  // namespace testing_support

#endif
