/*
 * Tests the sock_ functions on real sockets, nearly all of them on the loopback interface, with
 * plain platform calls as the counterpart. The errno value shows where a failure came from: tests
 * set it to 0 when the platform should report an error, and to UNTOUCHED when the function should
 * refuse by itself without a platform call. Connection supplies a connected pair, and Interrupter
 * sends signals to a thread that is waiting in a call. Descriptors are closed by the tests or by
 * Connection, and several checks rely on a closed number not being handed out again in between.
 */
#include "sockfuncs/primitives.h"

#include "tests/support/loopback.h"

#include <fcntl.h>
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
    // dup returns the lowest unused number, and closing it at once frees it again. If the probe
    // gives 5 and a call then left a socket open, the next probe would give 6. Descriptor 0 must
    // be open for this to work.
    const int probe = dup(0);
    close(probe);
    return probe;
}

// Gives -1 for a descriptor that is not open, so it also serves to show that a socket still
// exists.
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

    // Reports nothing itself; callers check ok. One thread is enough, because the platform
    // completes the connection in the listener's queue before accept is called. The listener can
    // be closed afterwards without harming the accepted socket.
    Connection() {
        int32_t port = 0;
        const int listener = listen_loopback(&port);
        if (listener < 0) return;
        client = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
        if (client >= 0 && sock_connect(client, "127.0.0.1", port) == 0) {
            peer = accept(listener, nullptr, nullptr);
        }
        close(listener);
    }
    // A test that closes one end itself must set that member to -1. Otherwise the number would be
    // closed a second time here, when it may already belong to another socket.
    ~Connection() {
        if (client >= 0) close(client);
        if (peer >= 0) close(peer);
    }
    // A copy would own the same descriptors and close them twice.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return client >= 0 && peer >= 0; }
};

// A listening socket on 127.0.0.1 made with the functions under test.
int sock_listener(int32_t* port) {
    const int fd = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
    if (fd < 0) return -1;
    // Port 0 lets the platform choose a free port, which can be read only once the bind has
    // succeeded. On failure the socket is closed here, since the caller gets no descriptor to
    // close.
    if (sock_bind(fd, "127.0.0.1", 0) != 0 || sock_listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    *port = sock_local_port(fd);
    return fd;
}

TEST(SockCreate, MakesStreamAndDatagramSockets) {
    // The numbers callers have always passed.
    static_assert(SOCK_DOMAIN_IPV4 == 2 && SOCK_TYPE_STREAM == 1 && SOCK_TYPE_DATAGRAM == 2);
    const int stream = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
    ASSERT_GE(stream, 0);
    EXPECT_EQ(socket_type(stream), SOCK_STREAM);
    const int datagram = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_DATAGRAM);
    ASSERT_GE(datagram, 0);
    EXPECT_EQ(socket_type(datagram), SOCK_DGRAM);
    close(stream);
    close(datagram);
}

TEST(SockCreate, RefusesOtherDomainsAndTypesWithoutCreating) {
    struct Row {
        int32_t domain, type;
    };
    // Each row pairs one accepted number with one that is refused, so neither the domain check nor
    // the type check can cover for the other.
    const Row rows[] = {{2, 3}, {2, 0}, {2, -1}, {1, 1}, {10, 1}, {0, 2}, {-2, 1}};
    for (const Row& row : rows) {
        const int free_before = lowest_free_descriptor();
        // The marker must survive the call: an attempt to create the socket that the platform
        // rejected would have replaced it.
        errno = UNTOUCHED;
        EXPECT_EQ(sock_create(row.domain, row.type), -1) << row.domain << "/" << row.type;
        EXPECT_EQ(errno, UNTOUCHED);
        EXPECT_EQ(free_before, lowest_free_descriptor());
    }
}

TEST(SockConnect, ConnectsBindsListensAcceptsAndAnswersAddressQueries) {
    int32_t port = 0;
    const int listener = sock_listener(&port);
    ASSERT_GE(listener, 0);
    EXPECT_NE(0, port);
    EXPECT_EQ(sock_local_address(listener), LOOPBACK);
    // Nobody has connected yet, and a wait of 0 seconds returns at once instead of blocking.
    EXPECT_EQ(sock_wait_readable(listener, 0), 0);

    const int client = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
    ASSERT_GE(client, 0);
    // Only the low 16 bits of the port count.
    ASSERT_EQ(sock_connect(client, "127.0.0.1", port + 65536), 0);
    EXPECT_EQ(sock_wait_readable(listener, 5), 1);  // a connection waiting to be accepted
    const int served = sock_accept(listener);
    ASSERT_GE(served, 0);

    EXPECT_EQ(sock_peer_address(client), LOOPBACK);
    EXPECT_EQ(sock_peer_address(served), 2130706433u);
    // The two ends mirror each other. The accepted socket keeps the listener's port as its local
    // port, and the client's own port, chosen by the platform, is what the accepted socket sees as
    // its peer's.
    EXPECT_EQ(port, sock_peer_port(client));
    EXPECT_EQ(port, sock_local_port(served));
    EXPECT_EQ(sock_local_port(client), sock_peer_port(served));
    EXPECT_NE(0, sock_local_port(client));
    EXPECT_EQ(sock_local_address(client), LOOPBACK);

    char byte = 0;
    ASSERT_EQ(sock_send(client, "abc", 3), 3);
    // Taking one byte of three must leave the other two in the stream. The next call asks for 8
    // and returns those 2 without waiting for more.
    ASSERT_EQ(sock_recv(served, &byte, 1), 1);
    EXPECT_EQ(byte, 'a');
    char rest[8];
    EXPECT_EQ(sock_recv(served, rest, sizeof rest), 2);

    EXPECT_EQ(sock_close(served), 0);
    EXPECT_EQ(sock_close(client), 0);
    EXPECT_EQ(sock_close(listener), 0);
}

TEST(SockConnect, UnresolvableHostLeavesTheSocketOpenAndUnconnected) {
    const int fd = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sock_connect(fd, "no-such-host.invalid", 23), -1);
    EXPECT_EQ(sock_peer_address(fd), 0);
    // Reading the type succeeds only on an open descriptor, so the failed lookup cannot have
    // closed the socket.
    EXPECT_EQ(socket_type(fd), SOCK_STREAM);

    // Still usable: the same descriptor connects afterwards.
    int32_t port = 0;
    const int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    EXPECT_EQ(sock_connect(fd, "localhost", port), 0);
    EXPECT_EQ(port, sock_peer_port(fd));
    close(listener);
    close(fd);
}

TEST(SockConnect, PassesPlatformFailuresBack) {
    int32_t port = 0;
    const int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    close(listener);  // nothing listens on port any more

    const int fd = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(sock_connect(fd, "127.0.0.1", port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(fd);

    errno = 0;
    // The descriptor -1 reaches the platform, which answers with EBADF.
    EXPECT_EQ(sock_connect(-1, "127.0.0.1", port), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(SockBind, WildcardAndFailures) {
    const int wildcard = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
    ASSERT_GE(wildcard, 0);
    ASSERT_EQ(sock_bind(wildcard, "0.0.0.0", 0), 0);
    EXPECT_EQ(sock_local_address(wildcard), 0u);  // the same value a failed query gives
    const int32_t port = sock_local_port(wildcard);
    EXPECT_NE(0, port);
    ASSERT_EQ(sock_listen(wildcard, 1), 0);

    const int second = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
    ASSERT_GE(second, 0);
    errno = 0;
    EXPECT_EQ(sock_bind(second, "127.0.0.1", port), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(sock_bind(second, "no-such-host.invalid", 0), -1);
    EXPECT_EQ(sock_local_port(second), 0);  // still unbound

    errno = 0;
    EXPECT_EQ(sock_accept(second), -1);  // not listening
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(sock_listen(-1, 1), -1);
    EXPECT_EQ(errno, EBADF);
    close(second);
    close(wildcard);
}

TEST(SockAddressQueries, GiveZeroWithoutAnAnswer) {
    const int fd = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
    ASSERT_GE(fd, 0);
    // Checks the value 0 for both peer queries; errno is then the one left by the second. It is
    // what tells a failed query from a real answer of 0.
    EXPECT_EQ(sock_peer_address(fd), 0u);
    EXPECT_EQ(sock_peer_port(fd), 0);
    EXPECT_EQ(errno, ENOTCONN);
    close(fd);
    // A descriptor that is not open.
    EXPECT_EQ(sock_local_address(fd), 0u);
    EXPECT_EQ(sock_local_port(fd), 0);
    EXPECT_EQ(sock_peer_address(fd), 0u);
    EXPECT_EQ(sock_peer_port(fd), 0);
    EXPECT_EQ(errno, EBADF);
}

TEST(SockPeerEndpoint, GivesThePeerOfEitherFamily) {
    Connection v4;
    ASSERT_TRUE(v4.ok());
    Endpoint peer;
    ASSERT_EQ(sock_peer_endpoint(v4.peer, &peer), 0);
    EXPECT_EQ(peer.family(), AF_INET);
    EXPECT_EQ(endpoint_text(peer), "127.0.0.1");

    const EndpointList loopback = lookup_endpoints("::1", 0, IpFamily::V6);
    ASSERT_EQ(loopback.status, 0);
    const int listener = sock_create_for(loopback.addresses.front());
    ASSERT_GE(listener, 0);
    ASSERT_EQ(sock_bind_to(listener, loopback.addresses.front()), 0);
    ASSERT_EQ(sock_listen(listener, 1), 0);
    Endpoint bound;
    // getsockname reads length as the room available and replaces it with the size used, so it
    // must hold the full size beforehand. The call is needed to learn the port chosen for port 0.
    bound.length = sizeof bound.record;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&bound.record), &bound.length), 0);
    const int client = sock_create_for(bound);
    ASSERT_GE(client, 0);
    ASSERT_EQ(sock_connect_to(client, bound), 0);
    const int served = sock_accept(listener);
    ASSERT_GE(served, 0);
    // peer still holds the IPv4 result from above. The longer IPv6 record has to replace the
    // address, its length and its family.
    ASSERT_EQ(sock_peer_endpoint(served, &peer), 0);
    EXPECT_EQ(peer.family(), AF_INET6);
    EXPECT_EQ(endpoint_text(peer), "::1");
    close(served);
    close(client);
    close(listener);
}

TEST(SockPeerEndpoint, LeavesTheEndpointWithoutAPeer) {
    const int fd = sock_create(2, 1);
    ASSERT_GE(fd, 0);
    Endpoint peer;
    // An arbitrary marker, so that a failed query which altered the length would show.
    peer.length = 7;
    errno = 0;
    EXPECT_EQ(sock_peer_endpoint(fd, &peer), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(peer.length, 7u);
    close(fd);
}

// A port whose served connection the listener's side closed first stays in TIME_WAIT: a server
// started again on it binds it only with SO_REUSEADDR (which the first one had too).
TEST(SockSetReuseAddress, BindsAPortInTimeWait) {
    const int listener = sock_create(2, 1);
    ASSERT_EQ(sock_set_reuse_address(listener), 0);
    ASSERT_EQ(sock_bind(listener, "127.0.0.1", 0), 0);
    ASSERT_EQ(sock_listen(listener, 1), 0);
    const int32_t port = sock_local_port(listener);
    const int client = sock_create(2, 1);
    ASSERT_EQ(sock_connect(client, "127.0.0.1", port), 0);
    const int served = sock_accept(listener);
    ASSERT_GE(served, 0);
    // The served side closes first, which is what puts its end of the connection, and with it the
    // listener's port, into TIME_WAIT.
    close(served);
    char byte;
    // Waits for the end of the stream before the client closes. Without it the client could close
    // first and keep the TIME_WAIT state on its own port.
    EXPECT_EQ(sock_recv(client, &byte, 1), 0);  // the served side's close has come
    close(client);
    close(listener);

    // The listener is closed by now, so the refusal comes from the finished connection alone. The
    // second socket differs only in setting the option, which must happen before the bind.
    const int plain = sock_create(2, 1);
    errno = 0;
    EXPECT_EQ(sock_bind(plain, "127.0.0.1", port), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    close(plain);
    const int reusing = sock_create(2, 1);
    EXPECT_EQ(sock_set_reuse_address(reusing), 0);
    EXPECT_EQ(sock_bind(reusing, "127.0.0.1", port), 0);
    close(reusing);
    EXPECT_EQ(sock_set_reuse_address(-1), -1);
}

// Each mode is judged by what each direction of the client then does.
TEST(SockShutdown, ModesStopTheDirectionsTheyName) {
    struct Row {
        const char* mode;
        int result;
        bool stops_receiving, stops_sending;
    };
    // An r or s in either case counts wherever it stands, and other characters are skipped:
    // "-send-" stops sending only. A mode with neither letter gives -1 without a platform call.
    const Row rows[] = {
        {"sr", 0, true, true},   {"Rs", 0, true, true},      {"r", 0, true, false},
        {"S", 0, false, true},   {"-send-", 0, false, true}, {"xRx", 0, true, false},
        {"x", -1, false, false}, {"", -1, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("mode \"") + row.mode + "\"");
        Connection connection;
        ASSERT_TRUE(connection.ok());
        errno = UNTOUCHED;
        EXPECT_EQ(row.result, sock_shutdown(connection.client, row.mode));
        // errno has a meaning only after a failure; a successful call may leave any value in it.
        if (row.result < 0) {
            EXPECT_EQ(errno, UNTOUCHED);
        }

        char byte = 0;
        if (row.stops_receiving) {
            // A stopped receiving side reads as the end of the stream at once.
            EXPECT_EQ(sock_wait_readable(connection.client, 5), 1);
            EXPECT_EQ(sock_recv(connection.client, &byte, 1), 0);
        } else {
            EXPECT_EQ(sock_wait_readable(connection.client, 0), 0);
            // The direction that was not named must still carry data, so the peer sends a byte and
            // the client has to get it.
            ASSERT_TRUE(send_bytes(connection.peer, "p"));
            EXPECT_EQ(sock_recv(connection.client, &byte, 1), 1);
            EXPECT_EQ(byte, 'p');
        }
        if (row.stops_sending) {
            EXPECT_EQ(receive_until_close(connection.peer), "");  // the peer sees the end
            errno = 0;
            // The failure must arrive as EPIPE. The SIGPIPE signal that can go with it would end
            // the test process by default.
            EXPECT_EQ(sock_send(connection.client, "c", 1), -1);
            EXPECT_EQ(errno, EPIPE);
        } else {
            EXPECT_EQ(sock_send(connection.client, "c", 1), 1);
            EXPECT_EQ(receive_exactly(connection.peer, 1), "c");
        }
    }
}

TEST(SockShutdown, PassesPlatformFailuresBack) {
    const int fd = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(sock_shutdown(fd, "rs"), -1);
    EXPECT_EQ(errno, ENOTCONN);
    close(fd);
}

TEST(SockClose, ClosesOnceThenFails) {
    const int fd = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sock_close(fd), 0);
    errno = 0;
    // No descriptor is created between the two calls, so the number cannot have been reused and
    // the second close has nothing to close.
    EXPECT_EQ(sock_close(fd), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(SockSetLinger, ValueCountsTenthsOfASecond) {
    struct Row {
        int32_t value;
        int on, seconds;
    };
    // Off rows read back 0 seconds: the platform keeps no linger time while lingering is off.
    const Row rows[] = {{25, 1, 2},     {10, 1, 1}, {5, 1, 0},  {9, 1, 0},
                        {1200, 1, 120}, {0, 0, 0},  {-15, 0, 0}};
    for (const Row& row : rows) {
        const int fd = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(sock_set_linger(fd, row.value), 0) << row.value;
        // Both fields start with a value that no row expects, so a getsockopt that filled in
        // nothing would be noticed.
        linger option{-7, -7};
        socklen_t length = sizeof option;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &option, &length), 0);
        EXPECT_EQ(row.on, option.l_onoff != 0 ? 1 : 0) << row.value;
        EXPECT_EQ(row.seconds, option.l_linger) << row.value;
        close(fd);
    }
    errno = 0;
    EXPECT_EQ(sock_set_linger(-1, 10), -1);
    EXPECT_EQ(errno, EBADF);
}

// A value of 5 means lingering on with 0 seconds. Closing such a socket drops the connection with
// a reset, and the peer sees an error where an ordinary close would give the end of the stream.
TEST(SockSetLinger, ZeroTimeResetsTheConnectionOnClose) {
    Connection connection;
    ASSERT_TRUE(connection.ok());
    ASSERT_EQ(sock_set_linger(connection.client, 5), 0);
    ASSERT_EQ(sock_close(connection.client), 0);
    // sock_close already released the descriptor, so the destructor must not close that number
    // again.
    connection.client = -1;
    char byte = 0;
    errno = 0;
    EXPECT_EQ(recv(connection.peer, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(SockSetNoDelay, TurnsTcpNoDelayOn) {
    const int fd = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
    ASSERT_GE(fd, 0);
    // The option is read before the call as well, because it has to be off at first for the change
    // to prove anything.
    int value = -1;
    socklen_t length = sizeof value;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    EXPECT_EQ(value, 0);
    ASSERT_EQ(sock_set_no_delay(fd), 0);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    EXPECT_NE(0, value);
    close(fd);

    // A datagram socket has no TCP level options, so the platform's refusal has to come back as
    // -1.
    const int datagram = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_DATAGRAM);
    ASSERT_GE(datagram, 0);
    EXPECT_EQ(sock_set_no_delay(datagram), -1);
    close(datagram);
}

// A negative descriptor gives -1 without a platform call. A wait that runs out and a wait that
// fails both give 0, and only errno tells them apart.
TEST(SockWaitReadable, AnswersOneZeroOrMinusOne) {
    errno = UNTOUCHED;
    EXPECT_EQ(sock_wait_readable(-1, 5), -1);
    EXPECT_EQ(errno, UNTOUCHED);

    Connection connection;
    ASSERT_TRUE(connection.ok());
    EXPECT_EQ(sock_wait_readable(connection.client, 0), 0);
    EXPECT_EQ(sock_wait_readable(connection.client, 1), 0);  // a whole second passes first
    ASSERT_TRUE(send_bytes(connection.peer, "x"));
    EXPECT_EQ(sock_wait_readable(connection.client, 5), 1);
    // Waiting takes nothing out of the stream, so the byte is reported again.
    EXPECT_EQ(sock_wait_readable(connection.client, 0), 1);  // still unread

    errno = 0;
    // A byte is still waiting here, yet the negative time makes the wait fail before readiness
    // counts.
    EXPECT_EQ(sock_wait_readable(connection.client, -1), 0);
    EXPECT_EQ(errno, EINVAL);
}

// A result of 1 promises only that receiving will not block. After the peer's close, the receive
// gives 0 bytes, the end of the stream.
TEST(SockWaitReadable, PeerCloseIsReadableThenTheEnd) {
    Connection connection;
    ASSERT_TRUE(connection.ok());
    close(connection.peer);
    connection.peer = -1;
    EXPECT_EQ(sock_wait_readable(connection.client, 5), 1);
    char byte = 0;
    EXPECT_EQ(sock_recv(connection.client, &byte, 1), 0);
}

// Only the first connection has a byte. Switching between the two shows that no wait carries over
// the descriptor or the result of the one before.
TEST(SockWaitReadable, EachWaitWatchesOnlyItsOwnDescriptor) {
    Connection first;
    Connection second;
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(send_bytes(first.peer, "1"));
    EXPECT_EQ(sock_wait_readable(first.client, 5), 1);
    EXPECT_EQ(sock_wait_readable(second.client, 0), 0);
    EXPECT_EQ(sock_wait_readable(first.client, 0), 1);
    EXPECT_EQ(sock_wait_readable(second.client, 0), 0);
}

TEST(SockWaitReadable, ClosedDescriptorIsAFailedWait) {
    const int fd = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
    ASSERT_GE(fd, 0);
    close(fd);
    errno = 0;
    // Unlike -1, a closed number of 0 or more is passed on to the platform, so the result is the 0
    // of a failed wait with EBADF in errno.
    EXPECT_EQ(sock_wait_readable(fd, 5), 0);
    EXPECT_EQ(errno, EBADF);
}

// Far beyond what a select read set holds (1024 descriptors here).
TEST(SockWaitReadable, WorksForHighDescriptorNumbers) {
    constexpr int HIGH = 5000;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur <= HIGH) {
        ASSERT_GT(limit.rlim_max, static_cast<rlim_t>(HIGH)) << "hard descriptor limit too low";
        // The limit is one above the highest number allowed, so descriptor 5000 needs 5001. A
        // process may raise its soft limit only up to the hard one, which is checked first. The
        // raised limit stays in force for the tests that follow.
        limit.rlim_cur = HIGH + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    Connection connection;
    ASSERT_TRUE(connection.ok());
    // HIGH becomes a second number for the client's socket. Closing it at the end leaves the
    // original for Connection to close.
    ASSERT_EQ(dup2(connection.client, HIGH), HIGH);
    EXPECT_EQ(sock_wait_readable(HIGH, 0), 0);
    ASSERT_TRUE(send_bytes(connection.peer, "h"));
    EXPECT_EQ(sock_wait_readable(HIGH, 5), 1);
    char byte = 0;
    EXPECT_EQ(sock_recv(HIGH, &byte, 1), 1);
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
        // The reset makes the socket readable, so this wait usually ends as soon as it arrives and
        // lasts at most a second. The loop stops at the first failure.
        if (result >= 0) sock_wait_readable(connection.client, 1);
    }
    EXPECT_EQ(result, -1);
    errno = 0;
    // Sends once more before looking at errno: the first failure may carry the reset itself as its
    // error, while a send after that gives EPIPE.
    EXPECT_EQ(sock_send(connection.client, "data", 4), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(SockPair, ConnectsTwoEndsThatNoProgramStartedLaterGets) {
    int ends[2] = {-1, -1};
    ASSERT_EQ(sock_pair(ends), 0);
    // With FD_CLOEXEC set, the platform closes the descriptor when the process runs another
    // program. Both ends must have it.
    for (const int end : ends) EXPECT_NE(fcntl(end, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(sock_send(ends[0], "ping", 4), 4);
    char buffer[8] = {};
    ASSERT_EQ(sock_recv(ends[1], buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    // One end gone: the other reads the end, and its sends fail without a SIGPIPE.
    close(ends[1]);
    EXPECT_EQ(sock_recv(ends[0], buffer, sizeof buffer), 0);
    errno = 0;
    EXPECT_EQ(sock_send(ends[0], "data", 4), -1);
    EXPECT_EQ(errno, EPIPE);
    close(ends[0]);
}

TEST(SockSendRecv, NegativeSizesFailWithoutACall) {
    Connection connection;
    ASSERT_TRUE(connection.ok());
    errno = 0;
    // The text is valid and the socket connected, so only the negative size can cause the failure.
    EXPECT_EQ(sock_send(connection.client, "abc", -1), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_TRUE(send_bytes(connection.peer, "z"));
    char buffer[4] = {0, 0, 0, 0};
    errno = 0;
    EXPECT_EQ(sock_recv(connection.client, buffer, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(buffer[0], 0);
    // Nothing went out, and the waiting byte is still there.
    EXPECT_EQ(sock_recv(connection.client, buffer, 4), 1);
    EXPECT_EQ(buffer[0], 'z');
    // Closing the client lets receive_until_close return. Its empty result shows that the refused
    // send put no bytes on the connection.
    close(connection.client);
    connection.client = -1;
    EXPECT_EQ(receive_until_close(connection.peer), "");
}

// Does nothing, but has to be installed: by default SIGUSR1 ends the process, and an ignored
// signal would not interrupt a waiting call.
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
        // Started last, when the handler is in place and the members that the new thread reads are
        // set.
        thread = std::thread([this, unblock = std::move(unblock)] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            bool unblocked = false;
            while (!stop) {
                // Sent again and again, because a signal that arrives before the call has begun to
                // wait interrupts nothing.
                pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (!unblocked && std::chrono::steady_clock::now() > deadline) {
                    unblock();
                    unblocked = true;
                }
            }
        });
    }
    // After the join no more signals are sent and unblock cannot run any more, so what it refers
    // to may be destroyed next.
    ~Interrupter() {
        stop = true;
        thread.join();
    }
    // The thread holds a pointer to this object, so the object must stay where it was made.
    Interrupter(const Interrupter&) = delete;
    Interrupter& operator=(const Interrupter&) = delete;

private:
    pthread_t target;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// The result of a call together with the errno it left, taken before anything else could change
// it.
struct Outcome {
    int result;
    int error;
};

// What call gives on the client of a fresh connection while this thread is being interrupted;
// {-2, 0} when no connection could be made.
Outcome interrupted(const std::function<int(int client)>& call) {
    Connection connection;
    if (!connection.ok()) return {-2, 0};
    // Declared after connection, so it is destroyed first and the byte can never go to a closed
    // peer. That byte would make a retried receive return 1 instead of -1.
    Interrupter interrupter([&] { send_bytes(connection.peer, "u"); });
    const int result = call(connection.client);
    // The return value is built before the destructors run, so joining the thread cannot overwrite
    // errno.
    return {result, errno};
}

TEST(SockRecv, InterruptionIsReturnedNotRetried) {
    const Outcome outcome = interrupted([](int client) {
        char byte = 0;
        return static_cast<int>(sock_recv(client, &byte, 1));
    });
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.error, EINTR);
}

TEST(SockWaitReadable, InterruptionIsAFailedWait) {
    // The 30 seconds reach far beyond the 3 after which unblock sends its byte. A wait that
    // started over would then return 1, and the test would fail instead of passing late.
    const Outcome outcome = interrupted([](int client) { return sock_wait_readable(client, 30); });
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.error, EINTR);
}

}  // namespace
