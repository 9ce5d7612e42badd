/*
 * Checks Socket against the operating system: which calls create, keep or release a descriptor,
 * what each answers without one, and what the other end of a connection notices. Connected tests
 * share a fixture with a listener, a client Socket and the accepted raw descriptor, and they look
 * at the result through plain system calls, not just through the Socket itself. The reporter tests
 * need no connection and collect calls in a global list. The last test runs in a child process
 * because it gives up descriptor 0.
 */
#include "sockets/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/loopback.h"

namespace {

using testing_support::connect_loopback;
using testing_support::listen_loopback;
using testing_support::receive_exactly;
using testing_support::send_bytes;

constexpr int32_t IPV4 = 2;
constexpr int32_t STREAM = 1;
constexpr uint32_t LOOPBACK = 0x7F000001;

// Tells that the number is in use, not by whom: a number that was released and given out again
// also counts as open.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// True when fd reports the end of the stream within the guard time.
bool sees_close(int fd) {
    // Readiness alone is not enough, since waiting data also sets POLLIN. The receive tells them
    // apart: 0 is the end of the stream, 1 is a data byte, which is then consumed.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// The port comes back in network byte order and has to be converted before it can be compared with
// what a Socket reports.
int32_t own_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
}

// Construction opens no descriptor. Until one exists, operations answer -1 and the address and
// port getters answer 0, so a 0 from a getter means there is nothing to report.
TEST(SocketWithoutDescriptor, RefusesOperationsAndAnswersZero) {
    Socket socket(IPV4, STREAM);
    EXPECT_EQ(socket.get_descriptor(), -1);
    EXPECT_EQ(socket.wait_readable(30), -1);
    EXPECT_EQ(socket.local_address(), 0u);
    EXPECT_EQ(socket.local_port(), 0);
    EXPECT_EQ(socket.peer_address(), 0u);
    EXPECT_EQ(socket.peer_port(), 0);
    EXPECT_EQ(socket.listen(4), -1);
    EXPECT_EQ(socket.set_linger(10), -1);
    EXPECT_EQ(socket.set_no_delay(), -1);
    EXPECT_EQ(socket.shutdown_receiving(), -1);
    EXPECT_EQ(socket.close(), -1);
    EXPECT_EQ(socket.get_descriptor(), -1);
}

// A shutdown or close on -1 would set errno to EBADF, which is the sole trace such a call would
// leave.
TEST(SocketWithoutDescriptor, DestructionMakesNoCall) {
    errno = 0;
    { Socket socket(IPV4, STREAM); }
    EXPECT_EQ(errno, 0) << "the destructor touched descriptor -1";
}

// The values are accepted by the constructor and refused when connect or bind tries to create the
// descriptor. Both get a fresh object, so that neither depends on what the other left behind.
TEST(SocketCreation, RefusedDomainOrTypeLeavesNoDescriptor) {
    struct Row {
        int32_t domain, type;
    };
    for (const Row row : {Row{1, STREAM}, Row{IPV4, 3}, Row{IPV4, 0}}) {
        SCOPED_TRACE(testing::Message() << "domain " << row.domain << " type " << row.type);
        Socket connecting(row.domain, row.type);
        EXPECT_EQ(connecting.connect("127.0.0.1", 1), -1);
        EXPECT_EQ(connecting.get_descriptor(), -1);
        Socket binding(row.domain, row.type);
        EXPECT_EQ(binding.bind("127.0.0.1", 0), -1);
        EXPECT_EQ(binding.get_descriptor(), -1);
    }
}

// A Socket connected to a listener on 127.0.0.1; server is the accepted other end.
class SocketConnected : public testing::Test {
protected:
    void SetUp() override {
        listener = listen_loopback(&port);
        ASSERT_GE(listener, 0);
        client = std::make_unique<Socket>(IPV4, STREAM);
        ASSERT_EQ(client->connect("127.0.0.1", port), 0);
        server = accept(listener, nullptr, nullptr);
        ASSERT_GE(server, 0);
    }
    // The client goes first, so its destructor runs while the other end is still open. For tests
    // that have destroyed it already, the reset does nothing.
    void TearDown() override {
        client.reset();
        if (server >= 0) ::close(server);
        if (listener >= 0) ::close(listener);
    }

    int listener = -1;
    int server = -1;
    int32_t port = 0;
    // Held by pointer so that a test can destroy it midway and then examine what is left of the
    // connection.
    std::unique_ptr<Socket> client;
};

TEST_F(SocketConnected, ReportsBothEndsOfTheConnection) {
    EXPECT_EQ(client->peer_address(), LOOPBACK);
    EXPECT_EQ(client->peer_port(), port);
    EXPECT_EQ(client->local_address(), LOOPBACK);
    sockaddr_in seen{};
    socklen_t length = sizeof seen;
    // The server's view of its peer gives an independent value for the client's local port, which
    // the kernel picked during connect.
    ASSERT_EQ(getpeername(server, reinterpret_cast<sockaddr*>(&seen), &length), 0);
    EXPECT_EQ(client->local_port(), ntohs(seen.sin_port));
    EXPECT_GT(client->local_port(), 0);
}

TEST_F(SocketConnected, WaitReadableSeesDataAndTheClose) {
    EXPECT_EQ(client->wait_readable(0), 0);
    ASSERT_TRUE(send_bytes(server, "x"));
    EXPECT_EQ(client->wait_readable(10), 1);

    char byte;
    // Reads straight from the descriptor to use up the byte, after which the socket must stop
    // being readable.
    ASSERT_EQ(recv(client->get_descriptor(), &byte, 1, 0), 1);
    EXPECT_EQ(client->wait_readable(0), 0);
    shutdown(server, SHUT_WR);
    // The end of the stream counts as readable too, so a result of 1 does not promise that there
    // is data.
    EXPECT_EQ(client->wait_readable(10), 1);
}

TEST_F(SocketConnected, DestructorShutsDownBothDirectionsAndCloses) {
    const int held = client->get_descriptor();
    // A second descriptor for the same connection shows the shutdown, which a close alone
    // would not do while this one stays open.
    const int other = dup(held);
    ASSERT_GE(other, 0);
    client.reset();

    EXPECT_FALSE(is_open(held));
    // The server sees the end although the duplicate keeps the connection open, so it was the
    // shutdown that sent it. The duplicate reads 0 because its receiving direction was shut down
    // locally; the server has closed nothing.
    EXPECT_TRUE(sees_close(server)) << "sending direction not shut down";
    EXPECT_TRUE(sees_close(other)) << "receiving direction not shut down";
    ::close(other);
}

TEST_F(SocketConnected, CloseReleasesAndForgetsTheDescriptor) {
    const int held = client->get_descriptor();
    EXPECT_EQ(client->close(), 0);
    EXPECT_EQ(client->get_descriptor(), -1);
    EXPECT_FALSE(is_open(held));
    EXPECT_TRUE(sees_close(server));
    // After a close the object behaves like one that never had a descriptor.
    EXPECT_EQ(client->close(), -1);

    // The released number now belongs to a file the Socket must leave alone.
    const int file = open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    // open hands out the lowest free number, which is often the one just released. If it is
    // another, dup2 puts the file on that number, so the destructor below has something to close
    // by mistake in either case.
    if (file != held) {
        ASSERT_EQ(dup2(file, held), held);
        ::close(file);
    }
    client.reset();
    EXPECT_TRUE(is_open(held));
    ::close(held);
}

// What the session's stop relies on: a receive that is waiting, or one that starts after, comes
// back at once, and the peer sees nothing of it.
TEST_F(SocketConnected, ShutdownReceivingEndsAWaitingReceiveAndTellsThePeerNothing) {
    const int held = client->get_descriptor();
    // The async policy forces a separate thread; a deferred task would not start its receive until
    // get(). The raw descriptor is captured by value, so the thread does not touch the Socket.
    // Nothing waits for the receive to begin, and nothing needs to: it ends with 0 whether it
    // starts before or after the shutdown.
    auto waiting = std::async(std::launch::async, [held] {
        char byte;
        return recv(held, &byte, 1, 0);
    });
    EXPECT_EQ(client->shutdown_receiving(), 0);
    const bool returned = waiting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the receive still waits";
    // Lets a receive that still waits return, so that the test ends either way.
    if (!returned) send_bytes(server, "x");
    // 0 is the end of the stream caused by the shutdown; 1 means the receive came back just
    // because of the byte sent above.
    EXPECT_EQ(waiting.get(), returned ? 0 : 1);
    char byte;
    EXPECT_EQ(recv(held, &byte, 1, MSG_DONTWAIT), 0) << "a later receive does not end at once";

    // Shutting down the receiving direction sends nothing over TCP, so the server must have
    // neither data nor an end of stream to read. The client's sending direction has to go on
    // working.
    pollfd peer{server, POLLIN, 0};
    EXPECT_EQ(poll(&peer, 1, 0), 0) << "the peer was told of it";
    ASSERT_TRUE(send_bytes(held, "still sends"));
    EXPECT_EQ(receive_exactly(server, 11), "still sends");
}

// The option is read before the change as well, or a socket that started with it on would pass.
// Any value other than 0 means on, so no exact number is expected.
TEST_F(SocketConnected, SetNoDelaySwitchesNagleOff) {
    int value = -1;
    socklen_t length = sizeof value;
    ASSERT_EQ(getsockopt(client->get_descriptor(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    EXPECT_EQ(value, 0);

    EXPECT_EQ(client->set_no_delay(), 0);
    ASSERT_EQ(getsockopt(client->get_descriptor(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    EXPECT_NE(value, 0);
}

// Port 0 lets the kernel choose a free port, and local_port then tells which. accept is called on
// the Socket that is to hold the new connection, with the listening one as argument. The new
// connection gets a descriptor of its own but shares the listener's local port.
TEST(SocketServer, BindListenAndAccept) {
    Socket server(IPV4, STREAM);
    ASSERT_EQ(server.bind("127.0.0.1", 0), 0);
    EXPECT_EQ(server.local_address(), LOOPBACK);
    const int32_t port = server.local_port();
    ASSERT_GT(port, 0);
    ASSERT_EQ(server.listen(4), 0);

    const int client = connect_loopback(port);
    ASSERT_GE(client, 0);
    Socket connection(IPV4, STREAM);
    ASSERT_EQ(connection.accept(server), 0);
    EXPECT_NE(connection.get_descriptor(), server.get_descriptor());
    EXPECT_EQ(connection.peer_address(), LOOPBACK);
    EXPECT_EQ(connection.peer_port(), own_port(client));
    EXPECT_EQ(connection.local_port(), port);

    ASSERT_TRUE(send_bytes(client, "ping"));
    char text[4];
    ASSERT_EQ(recv(connection.get_descriptor(), text, sizeof text, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(text, 4), "ping");
    ::close(client);
}

// Two ways to fail: the first listener has no descriptor at all, the second has one but was never
// told to listen. The receiving Socket must stay empty both times, so it can be used again.
TEST(SocketServer, AcceptFailureStoresNoDescriptor) {
    Socket unbound(IPV4, STREAM);
    Socket connection(IPV4, STREAM);
    EXPECT_EQ(connection.accept(unbound), -1);
    EXPECT_EQ(connection.get_descriptor(), -1);

    Socket not_listening(IPV4, STREAM);
    ASSERT_EQ(not_listening.bind("127.0.0.1", 0), 0);
    EXPECT_EQ(connection.accept(not_listening), -1);
    EXPECT_EQ(connection.get_descriptor(), -1);
}

TEST(SocketConnect, RefusedConnectionKeepsTheDescriptorForTheDestructor) {
    // A bound socket that does not listen reserves a port that refuses connections.
    Socket reserved(IPV4, STREAM);
    ASSERT_EQ(reserved.bind("127.0.0.1", 0), 0);

    int held = -1;
    {
        Socket socket(IPV4, STREAM);
        // The failed connect leaves its descriptor in the object, unlike a refused domain or type,
        // so the destructor at the end of this scope has to release it. errno is checked right
        // after the call, before another call can change it.
        EXPECT_EQ(socket.connect("127.0.0.1", reserved.local_port()), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
        held = socket.get_descriptor();
        ASSERT_GE(held, 0);
        EXPECT_TRUE(is_open(held));
    }
    EXPECT_FALSE(is_open(held));
}

// The failure must leave the object as it was: a fresh Socket stays without a descriptor, and one
// that already holds a descriptor keeps the same one.
TEST(SocketConnect, UnknownServiceCreatesNothing) {
    for (const char* service : {"www", "telnets", "daytimex"}) {
        SCOPED_TRACE(service);
        Socket fresh(IPV4, STREAM);
        EXPECT_EQ(fresh.connect_service("127.0.0.1", service), -1);
        EXPECT_EQ(fresh.get_descriptor(), -1);

        Socket holding(IPV4, STREAM);
        ASSERT_EQ(holding.bind("127.0.0.1", 0), 0);
        const int held = holding.get_descriptor();
        EXPECT_EQ(holding.connect_service("127.0.0.1", service), -1);
        EXPECT_EQ(holding.get_descriptor(), held);
    }
}

// Tenths are divided down to whole seconds: 25 gives 2, and 5 gives 0 with lingering still on, a
// setting that makes close reset the connection. Zero and negative values switch lingering off.
// The bind is there to create the descriptor that set_linger needs, and the seconds are compared
// just when lingering is on.
TEST(SocketLinger, ValuesInTenthsReadBack) {
    struct Row {
        int32_t tenths;
        bool on;
        int seconds;
    };
    const Row rows[] = {{0, false, 0}, {5, true, 0}, {10, true, 1}, {25, true, 2}, {-15, false, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "tenths " << row.tenths);
        Socket socket(IPV4, STREAM);
        ASSERT_EQ(socket.bind("127.0.0.1", 0), 0);
        EXPECT_EQ(socket.set_linger(row.tenths), 0);
        linger value{-1, -1};
        socklen_t length = sizeof value;
        ASSERT_EQ(getsockopt(socket.get_descriptor(), SOL_SOCKET, SO_LINGER, &value, &length), 0);
        EXPECT_EQ(value.l_onoff != 0, row.on);
        if (row.on) {
            EXPECT_EQ(value.l_linger, row.seconds);
        }
    }
}

// Keeps its own copy of the text, so a record does not depend on the reporter's pointer staying
// valid after the call.
struct ReportCall {
    int32_t context;
    std::string text;
};
// Global because a reporter is a plain function and cannot carry state of its own. Tests that
// count calls must clear it first, as earlier ones may have left entries.
std::vector<ReportCall> reports;

void recording_reporter(int32_t context, const char* text) { reports.push_back({context, text}); }

// Setting null puts silent_reporter back, so get_reporter does not answer null here. The empty
// list at the end shows that the recording reporter installed before is no longer called.
TEST(SocketReport, StartsSilentAndNullMeansSilent) {
    Socket socket(IPV4, STREAM);
    EXPECT_EQ(socket.get_reporter(), &silent_reporter);
    socket.set_reporter(recording_reporter);
    EXPECT_EQ(socket.get_reporter(), &recording_reporter);
    socket.set_reporter(nullptr);
    EXPECT_EQ(socket.get_reporter(), &silent_reporter);
    reports.clear();
    socket.report(1, "#%d", 1);
    EXPECT_TRUE(reports.empty());
}

// The context is passed on unchanged, and the text is formatted in the manner of printf. When the
// formatting fails, the reporter is still called, with the right context and an empty text.
TEST(SocketReport, InstalledReporterGetsContextAndFormattedText) {
    Socket socket(IPV4, STREAM);
    socket.set_reporter(recording_reporter);
    reports.clear();
    socket.report(7, "#%d", 42);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].context, 7);
    EXPECT_EQ(reports[0].text, "#42");

    // A wide character the C locale cannot convert makes the formatting fail.
    socket.report(8, "x%ls", L"\u00e9");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].context, 8);
    EXPECT_EQ(reports[1].text, "");
}

// 254 and 255 characters pass whole, while 256 and 5000 are cut to 255. For the shorter texts
// substr simply returns everything.
TEST(SocketReport, LongTextIsCutTo255Characters) {
    Socket socket(IPV4, STREAM);
    socket.set_reporter(recording_reporter);
    for (const size_t length : {254u, 255u, 256u, 5000u}) {
        SCOPED_TRACE(length);
        reports.clear();
        const std::string text(length, 'y');
        socket.report(3, "%s", text.c_str());
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].text, text.substr(0, 255));
    }
}

// _exit ends the child at once, without the exit handlers and static destructors it inherited from
// the test program.
[[noreturn]] void fail_child(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    _exit(1);
}

// Runs in a child process: puts a connected Socket on descriptor 0, destroys it and checks that
// the connection still works both ways.
[[noreturn]] void destroy_socket_on_descriptor_zero() {
    // The listener is opened while 0 is still taken, so it cannot land there. Closing 0 then makes
    // it the lowest free number, which the kernel gives to the next socket created, the one made
    // by connect. The accept may come after the Socket is destroyed, because the connection waits
    // in the listener's queue.
    int32_t port = 0;
    const int listener = listen_loopback(&port);
    if (listener < 0) fail_child("no listener");
    ::close(0);
    {
        Socket socket(IPV4, STREAM);
        if (socket.connect("127.0.0.1", port) != 0) fail_child("connect failed");
        if (socket.get_descriptor() != 0) fail_child("socket did not land on descriptor 0");
    }
    const int server = accept(listener, nullptr, nullptr);
    if (server < 0) fail_child("accept failed");
    if (!is_open(0)) fail_child("descriptor 0 was closed");
    if (!send_bytes(0, "up") || receive_exactly(server, 2) != "up") fail_child("sending side shut");
    if (!send_bytes(server, "ok") || receive_exactly(0, 2) != "ok")
        fail_child("receiving side shut");
    _exit(0);
}

// A Socket can hold descriptor 0 and use it, but its destructor leaves it alone. The empty pattern
// matches whatever the child prints, so the exit code decides: 0 when each check passed, 1 through
// fail_child.
TEST(SocketDescriptorZero, IsNeitherShutDownNorClosed) {
    EXPECT_EXIT(destroy_socket_on_descriptor_zero(), testing::ExitedWithCode(0), "");
}

}  // namespace
