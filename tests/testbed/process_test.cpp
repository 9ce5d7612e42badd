// Child processes with a time limit, alone and as clients of the scripted host.

#include "testbed/process.h"
#include "testbed/scripted_host.h"
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
using testing_support::connect_client;

namespace {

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
    char folder[] = "/tmp/process_test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string ready = std::string(folder) + "/ready";
    ProcessOptions when_ready;
    when_ready.signal_to_send = SIGTERM;
    when_ready.signal_when = [&ready] { return access(ready.c_str(), F_OK) == 0; };
    const ProcessResult waited =
        run_shell("printf written; : > " + ready + "; exec sleep 30", when_ready);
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
    char folder[] = "/tmp/process_test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    ProcessOptions to_file;
    to_file.stdout_into(std::string(folder) + "/out");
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
    terminal.stdout_to = StdoutTo::TERMINAL;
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
    ScriptedHost host(
        {host_send("Login: "), host_expect("admin\r\n"), host_send("Welcome\r\n"), host_close()},
        0);
    ASSERT_TRUE(host.listening());
    host.start();
    ProcessOptions terminal;
    terminal.stdout_to = StdoutTo::TERMINAL;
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

}  // namespace
