#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace testing_support {

namespace {

// Milliseconds left until deadline, never negative.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads into out until count bytes, the peer's close, or the deadline.
void receive_into(int fd, std::string& out, size_t count, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char chunk[65536];
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const size_t want = std::min(sizeof chunk, count - out.size());
        const ssize_t got = recv(fd, chunk, want, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        out.append(chunk, static_cast<size_t>(got));
    }
}

sockaddr_in loopback_address(int32_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

bool send_bytes(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string receive_exactly(int fd, size_t count, int timeout_ms) {
    std::string out;
    receive_into(fd, out, count, timeout_ms);
    return out;
}

std::string receive_until_close(int fd, int timeout_ms) {
    std::string out;
    receive_into(fd, out, static_cast<size_t>(-1), timeout_ms);
    return out;
}

int connect_loopback(int32_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const sockaddr_in address = loopback_address(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int listen_loopback(int32_t* port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

LoopbackPeer::LoopbackPeer(std::function<void(int fd)> play) {
    listener_ = listen_loopback(&port_);
    if (listener_ < 0) return;
    thread_ = std::thread([this, play = std::move(play)] {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return;
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        play(fd);
        shutdown(fd, SHUT_WR);
        receive_into(fd, received_, static_cast<size_t>(-1), 5000);
        close(fd);
    });
}

const std::string& LoopbackPeer::received() {
    if (thread_.joinable()) thread_.join();
    return received_;
}

LoopbackPeer::~LoopbackPeer() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
}

}  // namespace testing_support
