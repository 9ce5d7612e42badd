#include "sockfuncs/primitives.h"

#include "tests/support/loopback.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using testing_support::listen_loopback;
using testing_support::receive_exactly;
using testing_support::receive_until_close;
using testing_support::send_bytes;

constexpr uint32_t LOOPBACK = 0x7F000001;  // 127.0.0.1, 2130706433
constexpr int UNTOUCHED = 12345;           // an errno value no platform call sets

// The lowest free descriptor number: unchanged across a call that created nothing.
int lowest_free_descriptor() {
    const int probe = dup(0);
    close(probe);
    return probe;
}

int socket_type(int fd) {
    int type = -1;
    socklen_t length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 ? type : -1;
}

// A stream socket made and connected with the functions under test (client), and its other end
// accepted with the plain platform calls (peer).
struct Connection {
    int client = -1;
    int peer = -1;

    Connection() {
        int32_t port = 0;
        const int listener = listen_loopback(&port);
        if (listener < 0) return;
        client = sock_create(2, 1);
        if (client >= 0 && sock_connect(client, "127.0.0.1", port) == 0) {
            peer = accept(listener, nullptr, nullptr);
        }
        close(listener);
    }
    ~Connection() {
        if (client >= 0) close(client);
        if (peer >= 0) close(peer);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return client >= 0 && peer >= 0; }
};

// A listening socket on 127.0.0.1 made with the functions under test.
int sock_listener(int32_t* port) {
    const int fd = sock_create(2, 1);
    if (fd < 0) return -1;
    if (sock_bind(fd, "127.0.0.1", 0) != 0 || sock_listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    *port = sock_local_port(fd);
    return fd;
}

TEST(SockCreate, MakesStreamAndDatagramSockets) {
    const int stream = sock_create(2, 1);
    ASSERT_GE(stream, 0);
    EXPECT_EQ(SOCK_STREAM, socket_type(stream));
    const int datagram = sock_create(2, 2);
    ASSERT_GE(datagram, 0);
    EXPECT_EQ(SOCK_DGRAM, socket_type(datagram));
    close(stream);
    close(datagram);
}

TEST(SockCreate, RefusesOtherDomainsAndTypesWithoutCreating) {
    struct Row {
        int32_t domain, type;
    };
    const Row rows[] = {{2, 3}, {2, 0}, {2, -1}, {1, 1}, {10, 1}, {0, 2}, {-2, 1}};
    for (const Row& row : rows) {
        const int free_before = lowest_free_descriptor();
        errno = UNTOUCHED;
        EXPECT_EQ(-1, sock_create(row.domain, row.type)) << row.domain << "/" << row.type;
        EXPECT_EQ(UNTOUCHED, errno);
        EXPECT_EQ(free_before, lowest_free_descriptor());
    }
}

TEST(SockConnect, ConnectsBindsListensAcceptsAndAnswersAddressQueries) {
    int32_t port = 0;
    const int listener = sock_listener(&port);
    ASSERT_GE(listener, 0);
    EXPECT_NE(0, port);
    EXPECT_EQ(LOOPBACK, sock_local_address(listener));
    EXPECT_EQ(0, sock_wait_readable(listener, 0));

    const int client = sock_create(2, 1);
    ASSERT_GE(client, 0);
    // Only the low 16 bits of the port count.
    ASSERT_EQ(0, sock_connect(client, "127.0.0.1", port + 65536));
    EXPECT_EQ(1, sock_wait_readable(listener, 5));  // a connection waiting to be accepted
    const int served = sock_accept(listener);
    ASSERT_GE(served, 0);

    EXPECT_EQ(LOOPBACK, sock_peer_address(client));
    EXPECT_EQ(2130706433u, sock_peer_address(served));
    EXPECT_EQ(port, sock_peer_port(client));
    EXPECT_EQ(port, sock_local_port(served));
    EXPECT_EQ(sock_local_port(client), sock_peer_port(served));
    EXPECT_NE(0, sock_local_port(client));
    EXPECT_EQ(LOOPBACK, sock_local_address(client));

    char byte = 0;
    ASSERT_EQ(3, sock_send(client, "abc", 3));
    ASSERT_EQ(1, sock_recv(served, &byte, 1));
    EXPECT_EQ('a', byte);
    char rest[8];
    EXPECT_EQ(2, sock_recv(served, rest, sizeof rest));

    EXPECT_EQ(0, sock_close(served));
    EXPECT_EQ(0, sock_close(client));
    EXPECT_EQ(0, sock_close(listener));
}

TEST(SockConnect, UnresolvableHostLeavesTheSocketOpenAndUnconnected) {
    const int fd = sock_create(2, 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(-1, sock_connect(fd, "no-such-host.invalid", 23));
    EXPECT_EQ(0, sock_peer_address(fd));
    EXPECT_EQ(SOCK_STREAM, socket_type(fd));

    // Still usable: the same descriptor connects afterwards.
    int32_t port = 0;
    const int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    EXPECT_EQ(0, sock_connect(fd, "localhost", port));
    EXPECT_EQ(port, sock_peer_port(fd));
    close(listener);
    close(fd);
}

TEST(SockConnect, PassesPlatformFailuresBack) {
    int32_t port = 0;
    const int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    close(listener);  // nothing listens on port any more

    const int fd = sock_create(2, 1);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(-1, sock_connect(fd, "127.0.0.1", port));
    EXPECT_EQ(ECONNREFUSED, errno);
    close(fd);

    errno = 0;
    EXPECT_EQ(-1, sock_connect(-1, "127.0.0.1", port));
    EXPECT_EQ(EBADF, errno);
}

TEST(SockBind, WildcardAndFailures) {
    const int wildcard = sock_create(2, 1);
    ASSERT_GE(wildcard, 0);
    ASSERT_EQ(0, sock_bind(wildcard, "0.0.0.0", 0));
    EXPECT_EQ(0u, sock_local_address(wildcard));  // the same value a failed query gives
    const int32_t port = sock_local_port(wildcard);
    EXPECT_NE(0, port);
    ASSERT_EQ(0, sock_listen(wildcard, 1));

    const int second = sock_create(2, 1);
    ASSERT_GE(second, 0);
    errno = 0;
    EXPECT_EQ(-1, sock_bind(second, "127.0.0.1", port));
    EXPECT_EQ(EADDRINUSE, errno);
    EXPECT_EQ(-1, sock_bind(second, "no-such-host.invalid", 0));
    EXPECT_EQ(0, sock_local_port(second));  // still unbound

    errno = 0;
    EXPECT_EQ(-1, sock_accept(second));  // not listening
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, sock_listen(-1, 1));
    EXPECT_EQ(EBADF, errno);
    close(second);
    close(wildcard);
}

TEST(SockAddressQueries, GiveZeroWithoutAnAnswer) {
    const int fd = sock_create(2, 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0u, sock_peer_address(fd));
    EXPECT_EQ(0, sock_peer_port(fd));
    EXPECT_EQ(ENOTCONN, errno);
    close(fd);
    // A descriptor that is not open.
    EXPECT_EQ(0u, sock_local_address(fd));
    EXPECT_EQ(0, sock_local_port(fd));
    EXPECT_EQ(0u, sock_peer_address(fd));
    EXPECT_EQ(0, sock_peer_port(fd));
    EXPECT_EQ(EBADF, errno);
}

// Each mode is judged by what each direction of the client then does.
TEST(SockShutdown, ModesStopTheDirectionsTheyName) {
    struct Row {
        const char* mode;
        int result;
        bool stops_receiving, stops_sending;
    };
    const Row rows[] = {
        {"sr", 0, true, true},     {"Rs", 0, true, true},  {"r", 0, true, false},
        {"S", 0, false, true},     {"-send-", 0, false, true}, {"xRx", 0, true, false},
        {"x", -1, false, false},   {"", -1, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("mode \"") + row.mode + "\"");
        Connection connection;
        ASSERT_TRUE(connection.ok());
        errno = UNTOUCHED;
        EXPECT_EQ(row.result, sock_shutdown(connection.client, row.mode));
        if (row.result < 0) {
            EXPECT_EQ(UNTOUCHED, errno);
        }

        char byte = 0;
        if (row.stops_receiving) {
            // A stopped receiving side reads as the end of the stream at once.
            EXPECT_EQ(1, sock_wait_readable(connection.client, 5));
            EXPECT_EQ(0, sock_recv(connection.client, &byte, 1));
        } else {
            EXPECT_EQ(0, sock_wait_readable(connection.client, 0));
            ASSERT_TRUE(send_bytes(connection.peer, "p"));
            EXPECT_EQ(1, sock_recv(connection.client, &byte, 1));
            EXPECT_EQ('p', byte);
        }
        if (row.stops_sending) {
            EXPECT_EQ("", receive_until_close(connection.peer));  // the peer sees the end
            errno = 0;
            EXPECT_EQ(-1, sock_send(connection.client, "c", 1));
            EXPECT_EQ(EPIPE, errno);
        } else {
            EXPECT_EQ(1, sock_send(connection.client, "c", 1));
            EXPECT_EQ("c", receive_exactly(connection.peer, 1));
        }
    }
}

TEST(SockShutdown, PassesPlatformFailuresBack) {
    const int fd = sock_create(2, 1);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(-1, sock_shutdown(fd, "rs"));
    EXPECT_EQ(ENOTCONN, errno);
    close(fd);
}

TEST(SockClose, ClosesOnceThenFails) {
    const int fd = sock_create(2, 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, sock_close(fd));
    errno = 0;
    EXPECT_EQ(-1, sock_close(fd));
    EXPECT_EQ(EBADF, errno);
}

TEST(SockSetLinger, ValueCountsTenthsOfASecond) {
    struct Row {
        int32_t value;
        int on, seconds;
    };
    // Off rows read back 0 seconds: the platform keeps no linger time while lingering is off.
    const Row rows[] = {{25, 1, 2}, {10, 1, 1}, {5, 1, 0}, {9, 1, 0}, {1200, 1, 120},
                        {0, 0, 0},  {-15, 0, 0}};
    for (const Row& row : rows) {
        const int fd = sock_create(2, 1);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, sock_set_linger(fd, row.value)) << row.value;
        linger option{-7, -7};
        socklen_t length = sizeof option;
        ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_LINGER, &option, &length));
        EXPECT_EQ(row.on, option.l_onoff != 0 ? 1 : 0) << row.value;
        EXPECT_EQ(row.seconds, option.l_linger) << row.value;
        close(fd);
    }
    errno = 0;
    EXPECT_EQ(-1, sock_set_linger(-1, 10));
    EXPECT_EQ(EBADF, errno);
}

TEST(SockSetLinger, ZeroTimeResetsTheConnectionOnClose) {
    Connection connection;
    ASSERT_TRUE(connection.ok());
    ASSERT_EQ(0, sock_set_linger(connection.client, 5));
    ASSERT_EQ(0, sock_close(connection.client));
    connection.client = -1;
    char byte = 0;
    errno = 0;
    EXPECT_EQ(-1, recv(connection.peer, &byte, 1, 0));
    EXPECT_EQ(ECONNRESET, errno);
}

TEST(SockSetNoDelay, TurnsTcpNoDelayOn) {
    const int fd = sock_create(2, 1);
    ASSERT_GE(fd, 0);
    int value = -1;
    socklen_t length = sizeof value;
    ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length));
    EXPECT_EQ(0, value);
    ASSERT_EQ(0, sock_set_no_delay(fd));
    ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length));
    EXPECT_NE(0, value);
    close(fd);

    const int datagram = sock_create(2, 2);
    ASSERT_GE(datagram, 0);
    EXPECT_EQ(-1, sock_set_no_delay(datagram));
    close(datagram);
}

TEST(SockWaitReadable, AnswersOneZeroOrMinusOne) {
    errno = UNTOUCHED;
    EXPECT_EQ(-1, sock_wait_readable(-1, 5));
    EXPECT_EQ(UNTOUCHED, errno);

    Connection connection;
    ASSERT_TRUE(connection.ok());
    EXPECT_EQ(0, sock_wait_readable(connection.client, 0));
    EXPECT_EQ(0, sock_wait_readable(connection.client, 1));  // a whole second passes first
    ASSERT_TRUE(send_bytes(connection.peer, "x"));
    EXPECT_EQ(1, sock_wait_readable(connection.client, 5));
    EXPECT_EQ(1, sock_wait_readable(connection.client, 0));  // still unread

    errno = 0;
    EXPECT_EQ(0, sock_wait_readable(connection.client, -1));
    EXPECT_EQ(EINVAL, errno);
}

TEST(SockWaitReadable, PeerCloseIsReadableThenTheEnd) {
    Connection connection;
    ASSERT_TRUE(connection.ok());
    close(connection.peer);
    connection.peer = -1;
    EXPECT_EQ(1, sock_wait_readable(connection.client, 5));
    char byte = 0;
    EXPECT_EQ(0, sock_recv(connection.client, &byte, 1));
}

TEST(SockWaitReadable, EachWaitWatchesOnlyItsOwnDescriptor) {
    Connection first;
    Connection second;
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(send_bytes(first.peer, "1"));
    EXPECT_EQ(1, sock_wait_readable(first.client, 5));
    EXPECT_EQ(0, sock_wait_readable(second.client, 0));
    EXPECT_EQ(1, sock_wait_readable(first.client, 0));
    EXPECT_EQ(0, sock_wait_readable(second.client, 0));
}

TEST(SockWaitReadable, ClosedDescriptorIsAFailedWait) {
    const int fd = sock_create(2, 1);
    ASSERT_GE(fd, 0);
    close(fd);
    errno = 0;
    EXPECT_EQ(0, sock_wait_readable(fd, 5));
    EXPECT_EQ(EBADF, errno);
}

// Far beyond what a select read set holds (1024 descriptors here).
TEST(SockWaitReadable, WorksForHighDescriptorNumbers) {
    constexpr int HIGH = 5000;
    rlimit limit{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    if (limit.rlim_cur <= HIGH) {
        ASSERT_GT(limit.rlim_max, static_cast<rlim_t>(HIGH)) << "hard descriptor limit too low";
        limit.rlim_cur = HIGH + 1;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    }
    Connection connection;
    ASSERT_TRUE(connection.ok());
    ASSERT_EQ(HIGH, dup2(connection.client, HIGH));
    EXPECT_EQ(0, sock_wait_readable(HIGH, 0));
    ASSERT_TRUE(send_bytes(connection.peer, "h"));
    EXPECT_EQ(1, sock_wait_readable(HIGH, 5));
    char byte = 0;
    EXPECT_EQ(1, sock_recv(HIGH, &byte, 1));
    close(HIGH);
}

TEST(SockSend, ToAClosedPeerFailsAndTheProcessLives) {
    Connection connection;
    ASSERT_TRUE(connection.ok());
    close(connection.peer);
    connection.peer = -1;
    // The first send may still be taken; the peer's reset then fails every later one.
    int32_t result = 0;
    for (int attempt = 0; attempt < 50 && result >= 0; ++attempt) {
        result = sock_send(connection.client, "data", 4);
        if (result >= 0) sock_wait_readable(connection.client, 1);
    }
    EXPECT_EQ(-1, result);
    errno = 0;
    EXPECT_EQ(-1, sock_send(connection.client, "data", 4));
    EXPECT_EQ(EPIPE, errno);
}

TEST(SockSendRecv, NegativeSizesFailWithoutACall) {
    Connection connection;
    ASSERT_TRUE(connection.ok());
    errno = 0;
    EXPECT_EQ(-1, sock_send(connection.client, "abc", -1));
    EXPECT_EQ(EINVAL, errno);
    ASSERT_TRUE(send_bytes(connection.peer, "z"));
    char buffer[4] = {0, 0, 0, 0};
    errno = 0;
    EXPECT_EQ(-1, sock_recv(connection.client, buffer, -1));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0, buffer[0]);
    // Nothing went out, and the waiting byte is still there.
    EXPECT_EQ(1, sock_recv(connection.client, buffer, 4));
    EXPECT_EQ('z', buffer[0]);
    close(connection.client);
    connection.client = -1;
    EXPECT_EQ("", receive_until_close(connection.peer));
}

void on_signal(int) {}

// Interrupts the constructing thread with SIGUSR1 (handled, without SA_RESTART) every few
// milliseconds until stopped. Should the interrupted call still be waiting after a few seconds,
// unblock runs once, so that a call that retries after EINTR ends the test instead of hanging it.
class Interrupter {
public:
    explicit Interrupter(std::function<void()> unblock) : target(pthread_self()) {
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, nullptr);
        thread = std::thread([this, unblock = std::move(unblock)] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            bool unblocked = false;
            while (!stop) {
                pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (!unblocked && std::chrono::steady_clock::now() > deadline) {
                    unblock();
                    unblocked = true;
                }
            }
        });
    }
    ~Interrupter() {
        stop = true;
        thread.join();
    }
    Interrupter(const Interrupter&) = delete;
    Interrupter& operator=(const Interrupter&) = delete;

private:
    pthread_t target;
    std::atomic<bool> stop{false};
    std::thread thread;
};

struct Outcome {
    int result;
    int error;
};

// What call gives on the client of a fresh connection while this thread is being interrupted;
// {-2, 0} when no connection could be made.
Outcome interrupted(const std::function<int(int client)>& call) {
    Connection connection;
    if (!connection.ok()) return {-2, 0};
    Interrupter interrupter([&] { send_bytes(connection.peer, "u"); });
    const int result = call(connection.client);
    return {result, errno};
}

TEST(SockRecv, InterruptionIsReturnedNotRetried) {
    const Outcome outcome = interrupted([](int client) {
        char byte = 0;
        return static_cast<int>(sock_recv(client, &byte, 1));
    });
    EXPECT_EQ(-1, outcome.result);
    EXPECT_EQ(EINTR, outcome.error);
}

TEST(SockWaitReadable, InterruptionIsAFailedWait) {
    const Outcome outcome = interrupted([](int client) { return sock_wait_readable(client, 30); });
    EXPECT_EQ(0, outcome.result);
    EXPECT_EQ(EINTR, outcome.error);
}

}  // namespace
