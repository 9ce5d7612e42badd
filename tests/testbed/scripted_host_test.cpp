// The scripted host against raw clients on loopback.

#include "testbed/scripted_host.h"
#include "tests/support/loopback.h"
#include "tests/support/rows.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace std::string_literals;
using testing_support::connect_client;
using testing_support::connect_loopback;
using testing_support::receive_exactly;
using testing_support::receive_until_close;
using testing_support::send_bytes;

namespace {

// What one recv gives once the host has ended the connection: 0 for an orderly end, -1 with
// errno for a reset. -2 when nothing came within 5 s.
int end_of_connection(int fd, int* error) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return -2;
    char byte;
    const int got = static_cast<int>(recv(fd, &byte, 1, 0));
    *error = errno;
    return got;
}

TEST(ScriptedHost, PlaysItsStepsAndRecordsEverythingInOrder) {
    ScriptedHost host({host_send("Login: \0\xFF"s), host_expect("admin\r\n"), host_send("ok\n"),
                       host_pause(100), host_close()});
    ASSERT_TRUE(host.listening());
    EXPECT_EQ(host.port(), 23);
    host.start();
    const int fd = connect_client(23);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(receive_exactly(fd, 9), "Login: \0\xFF"s);
    // The awaited bytes arrive in two pieces, with a byte the host is not waiting for before them.
    ASSERT_TRUE(send_bytes(fd, "\x00"s + "ad"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(send_bytes(fd, "min\r\n"));
    EXPECT_EQ(receive_exactly(fd, 3), "ok\n");
    ASSERT_TRUE(send_bytes(fd, "during pause"));
    // The host has half-closed: the client sees the end, and what it sends now still arrives.
    EXPECT_EQ(receive_until_close(fd), "");
    ASSERT_TRUE(send_bytes(fd, "after end\xFF"));
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(receive_until_close(fd), "");
    close(fd);

    const HostOutcome& outcome = host.finish();
    EXPECT_TRUE(outcome.accepted);
    EXPECT_TRUE(outcome.all_expected);
    EXPECT_EQ(outcome.failed_expect, "");
    EXPECT_EQ(outcome.received, "\0admin\r\nduring pauseafter end\xFF"s);
}

struct ExpectRow {
    const char* name;
    std::string client_sends;
    std::vector<std::string> expects;
    std::string first_unmet;  // "" when every EXPECT is met
};

using testing_rows::operator<<;

class ExpectTable : public testing::TestWithParam<ExpectRow> {};

// The client sends its bytes and stops sending, so an EXPECT that is not met fails at once.
TEST_P(ExpectTable, MatchesFromTheEndOfThePreviousMatch) {
    const ExpectRow& row = GetParam();
    std::vector<HostStep> steps;
    for (const std::string& e : row.expects) steps.push_back(host_expect(e, 5000));
    // Played only when every EXPECT was met.
    steps.push_back(host_send("met"));
    ScriptedHost host(steps, 0);
    ASSERT_TRUE(host.listening());
    host.start();
    const int fd = connect_client(host.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_bytes(fd, row.client_sends));
    shutdown(fd, SHUT_WR);
    const std::string got = receive_until_close(fd);
    close(fd);

    const HostOutcome& outcome = host.finish();
    EXPECT_EQ(outcome.received, row.client_sends);
    EXPECT_EQ(outcome.all_expected, row.first_unmet.empty());
    EXPECT_EQ(outcome.failed_expect, row.first_unmet);
    EXPECT_EQ(got, row.first_unmet.empty() ? "met" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExpectTable,
    testing::Values(ExpectRow{"twice_sent_twice_awaited", "abab", {"ab", "ab"}, ""},
                    ExpectRow{"once_sent_twice_awaited", "xab", {"ab", "ab"}, "ab"},
                    ExpectRow{"no_overlap_with_previous_match", "aba", {"ab", "ba"}, "ba"},
                    ExpectRow{
                        "later_steps_not_played_after_unmet", "one", {"one", "two", "one"}, "two"},
                    ExpectRow{"binary_bytes", "x\0\xFF\r\ny"s, {"\0\xFF"s, "\r\n"}, ""},
                    ExpectRow{"empty_text_holds_at_once", "", {""}, ""},
                    ExpectRow{"empty_text_after_a_match", "ab", {"ab", "", "b"}, "b"}),
    testing_rows::RowName());

TEST(ScriptedHost, CloseEndsInOrderAndResetEndsWithAReset) {
    struct Row {
        HostStep last;
        int recv_result;
        int error;
    };
    const Row rows[] = {{host_close(), 0, 0}, {host_reset(), -1, ECONNRESET}};
    for (const Row& row : rows) {
        ScriptedHost host({host_send("bye"), row.last}, 0);
        ASSERT_TRUE(host.listening());
        host.start();
        const int fd = connect_client(host.port());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(receive_exactly(fd, 3), "bye");
        int error = 0;
        EXPECT_EQ(end_of_connection(fd, &error), row.recv_result);
        if (row.recv_result < 0) {
            EXPECT_EQ(error, row.error);
        }
        close(fd);
        EXPECT_TRUE(host.finish().accepted);
    }
}

// Both sides send 4 MB before they read: a host that blocked in its send without receiving would
// stall with the client.
TEST(ScriptedHost, ReceivesWhileItSends) {
    const std::string block(4 << 20, '\xAB');
    ScriptedHost host({host_send(block)}, 0);
    ASSERT_TRUE(host.listening());
    host.start();
    const int fd = connect_client(host.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_bytes(fd, block));
    EXPECT_EQ(receive_exactly(fd, block.size(), 10000).size(), block.size());
    // The host's closing after the last step still takes what comes.
    ASSERT_TRUE(send_bytes(fd, "end"));
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(receive_until_close(fd), "");
    close(fd);
    const HostOutcome& outcome = host.finish();
    EXPECT_EQ(outcome.received.size(), block.size() + 3);
    EXPECT_EQ(outcome.received, block + "end");
}

// Sending for a time: whole rounds until the time has passed, then the next step; and when the
// client goes away first, the host stops at once.
TEST(ScriptedHost, SendsForATimeInWholeRounds) {
    ScriptedHost timed({host_send_for("abc", 200), host_send("!")}, 0);
    ASSERT_TRUE(timed.listening());
    timed.start();
    int fd = connect_client(timed.port());
    ASSERT_GE(fd, 0);
    const std::string got = receive_until_close(fd, 10000);
    close(fd);
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got.size() % 3, 1u);
    std::string rounds;
    while (rounds.size() + 1 < got.size()) rounds += "abc";
    EXPECT_EQ(got, rounds + "!");
    timed.finish();

    ScriptedHost endless({host_send_for(std::string(1 << 16, 'x'), 3600 * 1000)}, 0);
    ASSERT_TRUE(endless.listening());
    endless.start();
    fd = connect_client(endless.port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(receive_exactly(fd, 1 << 20, 10000), std::string(1 << 20, 'x'));
    close(fd);
    EXPECT_TRUE(endless.finish().accepted);
}

TEST(ScriptedHost, PlaysOnlyToTheFirstClient) {
    ScriptedHost idle({host_send("never")}, 0);
    ASSERT_TRUE(idle.listening());
    idle.start(100);
    EXPECT_FALSE(idle.finish().accepted);

    ScriptedHost host({host_send("hi"), host_expect("done")}, 0);
    ASSERT_TRUE(host.listening());
    ScriptedHost same_port({}, host.port());
    EXPECT_FALSE(same_port.listening());
    EXPECT_EQ(same_port.port(), 0);
    host.start();
    const int fd = connect_client(host.port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(receive_exactly(fd, 2), "hi");
    EXPECT_EQ(connect_loopback(host.port()), -1);
    ASSERT_TRUE(send_bytes(fd, "done"));
    EXPECT_EQ(receive_until_close(fd), "");
    close(fd);
    EXPECT_TRUE(host.finish().all_expected);
}

// Waits at most 10 s for condition, checking every 10 ms.
template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// What a test's condition for a signal sees of a host: the steps played so far, and whether the
// kernel's queues of the connection are empty, which they are only once the client has read
// everything the host sent and the host everything the client sent.
TEST(ScriptedHost, ShowsItsProgressAndTheConnectionsQueues) {
    ScriptedHost host({host_send("abc"), host_expect("x"), host_pause(60000)}, 0);
    ASSERT_TRUE(host.listening());
    EXPECT_EQ(host.steps_played(), 0);
    EXPECT_FALSE(connections_drained(host.port())) << "no connection yet";
    host.start();
    const int fd = connect_client(host.port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(eventually([&] { return host.steps_played() == 1; }));
    EXPECT_FALSE(connections_drained(host.port())) << "the client has not read abc yet";
    EXPECT_EQ(receive_exactly(fd, 3), "abc");
    EXPECT_TRUE(eventually([&] { return connections_drained(host.port()); }));
    ASSERT_TRUE(send_bytes(fd, "x"));
    EXPECT_TRUE(eventually([&] { return host.steps_played() == 2; }));
    // The acknowledgement of x may come a little later.
    EXPECT_TRUE(eventually([&] { return connections_drained(host.port()); }));
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(receive_until_close(fd), "");
    close(fd);
    EXPECT_TRUE(host.finish().all_expected);
    EXPECT_EQ(host.steps_played(), 3);
}

}  // namespace
