// The scripted host against raw clients on 127.0.0.1:23 in a private network namespace, and
// child processes with a time limit.

#include "hosts/netns.h"
#include "hosts/process.h"
#include "hosts/scripted_host.h"
#include "tests/support/loopback.h"
#include "tests/support/private_network_test.h"
#include "tests/support/rows.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::string_literals;
using testing_support::connect_loopback;
using testing_support::receive_exactly;
using testing_support::receive_until_close;
using testing_support::send_bytes;

namespace {

using testing_rows::operator<<;

// The network namespace the test process started in, noted before it left it.
ino_t original_network = 0;

ino_t network_namespace() {
    struct stat info {};
    return stat("/proc/self/ns/net", &info) == 0 ? info.st_ino : 0;
}

// The interfaces named in /proc/net/dev text, in order.
std::vector<std::string> interfaces(const std::string& net_dev) {
    std::vector<std::string> names;
    std::istringstream lines(net_dev);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const size_t start = line.find_first_not_of(' ');
        names.push_back(line.substr(start, colon - start));
    }
    return names;
}

// A client socket whose sends give up after 10 s, so that a host that stops reading fails the
// test instead of hanging it. Closed on exec, so the children of a test hold only the host's
// sockets, if any.
int connect_client(int32_t port) {
    const int fd = connect_loopback(port);
    if (fd < 0) return -1;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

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
    testing::Values(
        ExpectRow{"twice_sent_twice_awaited", "abab", {"ab", "ab"}, ""},
        ExpectRow{"once_sent_twice_awaited", "xab", {"ab", "ab"}, "ab"},
        ExpectRow{"no_overlap_with_previous_match", "aba", {"ab", "ba"}, "ba"},
        ExpectRow{"later_steps_not_played_after_unmet", "one", {"one", "two", "one"}, "two"},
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

ProcessResult run_shell(const std::string& snippet, const ProcessOptions& options = {}) {
    return run_process({"/bin/sh", "-c", snippet}, options);
}

TEST(RunProcess, CollectsOutputErrorsAndHowTheChildEnded) {
    struct Row {
        const char* snippet;
        std::string output, errors;
        int exit_status, term_signal;
    };
    const Row rows[] = {
        {"printf out; printf err >&2", "out", "err", 0, 0},
        {"printf 'a\\000b\\377'; exit 3", "a\0b\xFF"s, "", 3, 0},
        {"exit 255", "", "", 255, 0},
        {"cat; echo $?", "0\n", "", 0, 0},  // standard input is empty
        {"printf x; kill -TERM $$", "x", "", -1, SIGTERM},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.snippet);
        const ProcessResult result = run_shell(row.snippet);
        EXPECT_TRUE(result.started);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.output, row.output);
        EXPECT_EQ(result.errors, row.errors);
        EXPECT_EQ(result.exit_status, row.exit_status);
        EXPECT_EQ(result.term_signal, row.term_signal);
    }
    const ProcessResult missing = run_process({"/nonexistent/program"});
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.errors.find("/nonexistent/program"), std::string::npos);
}

// True once pid has been reaped or is a zombie waiting for its parent (init here).
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t after_name = line.rfind(')');
    return after_name != std::string::npos && line.compare(after_name, 3, ") Z") == 0;
}

TEST(RunProcess, EndsAHungChildAndWhatItLeftRunning) {
    ProcessOptions short_limit;
    short_limit.limit_ms = 300;
    const ProcessResult hung = run_shell("printf waiting; sleep 30", short_limit);
    EXPECT_TRUE(hung.timed_out);
    EXPECT_EQ(hung.term_signal, SIGKILL);
    EXPECT_EQ(hung.exit_status, -1);
    EXPECT_EQ(hung.output, "waiting");

    ProcessOptions signalled;
    signalled.signal_to_send = SIGTERM;
    signalled.signal_after_ms = 100;
    const ProcessResult stopped = run_shell("sleep 30", signalled);
    EXPECT_FALSE(stopped.timed_out);
    EXPECT_EQ(stopped.term_signal, SIGTERM);

    // A signal that waits for a condition comes only once the condition holds: here, once the
    // child has made a file, after it wrote to its output.
    char folder[] = "/tmp/hosts_test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string ready = std::string(folder) + "/ready";
    ProcessOptions when_ready;
    when_ready.signal_to_send = SIGTERM;
    when_ready.signal_when = [&ready] { return access(ready.c_str(), F_OK) == 0; };
    const ProcessResult waited = run_shell("printf written; : > " + ready + "; exec sleep 30",
                                           when_ready);
    EXPECT_FALSE(waited.timed_out);
    EXPECT_EQ(waited.term_signal, SIGTERM);
    EXPECT_EQ(waited.output, "written");
    std::remove(ready.c_str());
    rmdir(folder);

    // A background process still holds the output pipe when the child exits; it is ended well
    // before the limit.
    ProcessOptions limit;
    limit.limit_ms = 5000;
    const ProcessResult left = run_shell("sleep 30 & echo $!", limit);
    EXPECT_FALSE(left.timed_out);
    EXPECT_EQ(left.exit_status, 0);
    const pid_t background = static_cast<pid_t>(std::stol(left.output));
    for (int i = 0; i < 500 && !gone(background); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone(background));

    // Every child has been reaped.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(RunProcess, WritesOutputToAFile) {
    char folder[] = "/tmp/hosts_test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    ProcessOptions to_file;
    to_file.stdout_file = std::string(folder) + "/out";
    const ProcessResult result = run_shell("printf 'a\\000b'; printf e >&2", to_file);
    EXPECT_EQ(result.output, "a\0b"s);
    EXPECT_EQ(result.errors, "e");
    std::ifstream file(to_file.stdout_file, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ(content.str(), "a\0b"s);
    std::remove(to_file.stdout_file.c_str());
    rmdir(folder);
}

TEST(RunProcess, ShowsWhatATerminalShowed) {
    ProcessOptions terminal;
    terminal.stdout_terminal = true;
    // A prompt without line end, then the child ends at once: nothing shown may be lost.
    const ProcessResult prompt = run_shell("test -t 1 && test -t 2 && printf 'prompt> '", terminal);
    EXPECT_EQ(prompt.exit_status, 0);
    EXPECT_EQ(prompt.output, "prompt> ");

    // The terminal turns LF into CR LF, and standard error goes to it too.
    const ProcessResult lines = run_shell("echo one; echo two >&2", terminal);
    EXPECT_EQ(lines.output, "one\r\ntwo\r\n");
    EXPECT_EQ(lines.errors, "");

    const ProcessResult bulk = run_shell("head -c 1000000 /dev/zero | tr '\\000' x", terminal);
    EXPECT_EQ(bulk.output, std::string(1000000, 'x'));
}

TEST(RunProcess, ChildGetsNoSocketOfTheHost) {
    ScriptedHost host({host_expect("never", 100)}, 0);
    ASSERT_TRUE(host.listening());
    host.start();
    const int fd = connect_client(host.port());
    ASSERT_GE(fd, 0);
    const ProcessResult listing = run_process({"/bin/ls", "-l", "/proc/self/fd"});
    EXPECT_EQ(listing.exit_status, 0);
    EXPECT_NE(listing.output.find("/proc/"), std::string::npos);  // ls's own descriptor
    EXPECT_EQ(listing.output.find("socket:"), std::string::npos) << listing.output;
    close(fd);
    host.finish();
}

// The way the end-to-end tests use both: a client program under a terminal against the host. The
// client sees the host's close (no copy of the connection outside the host keeps it open).
TEST(RunProcess, RunsAClientAgainstTheHost) {
    ScriptedHost host({host_send("Login: "), host_expect("admin\r\n"), host_send("Welcome\r\n"),
                       host_close()}, 0);
    ASSERT_TRUE(host.listening());
    host.start();
    ProcessOptions terminal;
    terminal.stdout_terminal = true;
    terminal.limit_ms = 10000;
    const std::string client = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(host.port()) +
                               "; head -c 7 <&3; printf 'admin\\r\\n' >&3; cat <&3";
    const ProcessResult result = run_process({"/bin/bash", "-c", client}, terminal);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, "Login: Welcome\r\r\n");
    const HostOutcome& outcome = host.finish();
    EXPECT_TRUE(outcome.all_expected);
    EXPECT_EQ(outcome.received, "admin\r\n");
}

TEST(PrivateNetwork, HoldsOnlyLoopbackForTheProcessAndItsChildren) {
    ASSERT_NE(original_network, 0u);
    EXPECT_NE(network_namespace(), original_network);
    const ProcessResult child = run_process({"/bin/cat", "/proc/self/net/dev"});
    EXPECT_EQ(child.exit_status, 0);
    EXPECT_EQ(interfaces(child.output), std::vector<std::string>{"lo"});

    // A fresh namespace again, with a loopback of its own where port 23 is free.
    const ino_t first = network_namespace();
    ScriptedHost earlier({}, 23);
    std::string why;
    ASSERT_EQ(enter_private_network(&why), 0) << why;
    EXPECT_NE(network_namespace(), first);
    ScriptedHost later({}, 23);
    EXPECT_TRUE(later.listening());
}

}  // namespace

int main(int argc, char** argv) {
    // Before GoogleTest starts anything: the namespace needs a process with one thread.
    original_network = network_namespace();
    std::string why;
    const int entered = enter_private_network(&why);
    testing::InitGoogleTest(&argc, argv);
    if (entered != 0) without_private_network(why);
    return RUN_ALL_TESTS();
}
