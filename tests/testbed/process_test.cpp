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

    // A child that lets go of its terminal before it ends is not hung up meanwhile (a session
    // leader would get SIGHUP).
    const ProcessResult let_go =
        run_shell("printf bye; exec >/dev/null 2>&1; sleep 0.2; exit 7", terminal);
    EXPECT_EQ(let_go.term_signal, 0);
    EXPECT_EQ(let_go.exit_status, 7);
    EXPECT_EQ(let_go.output, "bye");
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

// Where the output goes, for the tests that count it.
struct Sink {
    const char* name;
    StdoutTo to;
};
const Sink SINKS[] = {{"pipe", StdoutTo::PIPE},
                      {"terminal", StdoutTo::TERMINAL},
                      {"file", StdoutTo::NAMED_FILE},
                      {"socket pair", StdoutTo::SOCKET_PAIR}};

class RunProcessFiles : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(mkdtemp(folder), nullptr); }
    void TearDown() override {
        for (const std::string& name : made) std::remove(name.c_str());
        rmdir(folder);
    }
    std::string file(const std::string& name) {
        made.push_back(std::string(folder) + "/" + name);
        return made.back();
    }
    static std::string content(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    char folder[32] = "/tmp/process_test.XXXXXX";
    std::vector<std::string> made;
};

// A stream larger than any buffer between the two, counted and not kept, into every sink; the
// errors go to their own file.
TEST_F(RunProcessFiles, CountsOutputWithoutKeepingIt) {
    const int64_t size = int64_t{48} << 20;
    for (const Sink& sink : SINKS) {
        SCOPED_TRACE(sink.name);
        ProcessOptions options;
        options.stdout_to = sink.to;
        options.stdout_file = file("out");
        options.stderr_file = file("err");
        options.output_counted_only = true;
        options.limit_ms = 60000;
        const ProcessResult result =
            run_shell("head -c " + std::to_string(size) + " /dev/zero; printf e >&2", options);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.output_bytes, size);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors, "");
        EXPECT_EQ(content(options.stderr_file), "e");
    }
    // Kept, the count is what was kept; a device file shows no size.
    ProcessOptions kept;
    kept.stdout_to = StdoutTo::TERMINAL;
    const ProcessResult shown = run_shell("echo one", kept);
    EXPECT_EQ(shown.output, "one\r\n");
    EXPECT_EQ(shown.output_bytes, 5);
    ProcessOptions device;
    device.stdout_into("/dev/null");
    EXPECT_EQ(run_shell("echo one", device).output_bytes, -1);
}

// Burns CPU until its own user and system time reach 0.3 s (30 ticks of /proc/self/stat, which
// a subshell reads of itself).
const char BURN[] =
    "while :; do read -r s < /proc/self/stat; set -- ${s##*) }; "
    "[ $(( ${12} + ${13} )) -ge 30 ] && break; done";

TEST(RunProcess, CountsTheCpuTimeOfTheChildAndWhatItWaitedFor) {
    for (const std::string& snippet : {std::string(BURN), "(" + std::string(BURN) + "); exit 0",
                                       "(" + std::string(BURN) + ") & wait"}) {
        SCOPED_TRACE(snippet);
        const ProcessResult result = run_shell(snippet);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_GE(result.cpu_seconds, 0.3);
    }
    // At the limit too: the child says its own CPU ticks as it burns, so that what was counted
    // is judged against what it had used, however little a loaded machine gave it.
    ProcessOptions limited;
    limited.limit_ms = 500;
    const ProcessResult killed = run_shell(
        "while :; do read -r s < /proc/self/stat; set -- ${s##*) }; echo $(( ${12} + ${13} )); "
        "done",
        limited);
    EXPECT_TRUE(killed.timed_out);
    const size_t last_end = killed.output.rfind('\n');
    ASSERT_NE(last_end, std::string::npos);
    const size_t last_start = killed.output.rfind('\n', last_end - 1);
    const double said =
        std::stod(killed.output.substr(last_start == std::string::npos ? 0 : last_start + 1)) /
        static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_GE(killed.cpu_seconds, said);
    EXPECT_GT(killed.cpu_seconds, 0);
}

// Makes its shell hold about MIB MiB: the output of a command substitution.
std::string touching(int mib) {
    return "x=$(head -c " + std::to_string(mib << 20) + " /dev/zero | tr -c a a)";
}

TEST(RunProcess, ReadsThePeakMemoryAtTheExit) {
    const int64_t mib = 24;
    const int64_t kb = mib << 10;
    ProcessOptions child_only;
    child_only.memory = MemoryWatch::CHILD_AT_EXIT;
    ProcessOptions tree;
    tree.memory = MemoryWatch::TREE_AT_EXIT;

    // The child itself, which exits at once after touching it: no sample could have seen it.
    const ProcessResult own = run_shell(touching(mib) + "; exit 3", child_only);
    EXPECT_EQ(own.exit_status, 3);
    EXPECT_GE(own.exit_peak_kb, kb);
    EXPECT_LT(own.exit_peak_kb, 4 * kb);
    EXPECT_EQ(own.tree_peak_kb, 0);

    // A process the child forks and waits for: the tree counts it, the child's own peak does
    // not. The shell of the tree forks through clone and execs: both followed.
    const std::string nested = "/bin/sh -c '" + touching(mib) + "'; echo done";
    const ProcessResult alone = run_shell(nested, child_only);
    EXPECT_EQ(alone.output, "done\n");
    EXPECT_GT(alone.exit_peak_kb, 0);
    EXPECT_LT(alone.exit_peak_kb, kb);
    EXPECT_EQ(alone.tree_peak_kb, 0);
    const ProcessResult both = run_shell(nested, tree);
    EXPECT_EQ(both.output, "done\n");
    EXPECT_EQ(both.exit_status, 0);
    EXPECT_LT(both.exit_peak_kb, kb);
    EXPECT_GE(both.tree_peak_kb, kb + both.exit_peak_kb);

    // Signals and stops still reach a traced child and its tree as without the trace.
    ProcessOptions signalled = tree;
    signalled.signal_to_send = SIGTERM;
    signalled.signal_after_ms = 100;
    const ProcessResult stopped = run_shell("sleep 30", signalled);
    EXPECT_EQ(stopped.term_signal, SIGTERM);
    const ProcessResult job =
        run_shell("sleep 30 & kill -STOP $!; kill -CONT $!; kill $!; wait $!; echo $?", tree);
    EXPECT_EQ(job.output, "143\n");
}

// The state letter of /proc/PID/stat and its tracer, or "" once the process has gone.
std::string state_and_tracer(pid_t pid) {
    const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
    std::ifstream status(status_path);
    std::string line, state, tracer;
    while (std::getline(status, line)) {
        if (line.rfind("State:", 0) == 0) state = line.substr(7, 1);
        if (line.rfind("TracerPid:", 0) == 0) tracer = line.substr(11);
    }
    return state.empty() ? "" : state + " " + tracer;
}

// At the limit, a traced tree leaves nothing traced or stopped: the process it started outside
// its group runs on untraced.
TEST(RunProcess, LeavesNothingTracedOrStopped) {
    ProcessOptions tree;
    tree.memory = MemoryWatch::TREE_AT_EXIT;
    tree.limit_ms = 2000;
    // The shell says the grandchild's pid once it leads a session of its own (field 6 of its
    // stat), so that the limit finds it outside the group however slow the machine.
    const ProcessResult result = run_shell(
        "setsid sleep 30 & p=$!; "
        "until [ \"$(cut -d' ' -f6 /proc/$p/stat 2>/dev/null)\" = \"$p\" ]; do :; done; "
        "echo $p; exec sleep 30",
        tree);
    EXPECT_TRUE(result.timed_out);
    ASSERT_NE(result.output, "");
    const pid_t outside = static_cast<pid_t>(std::stol(result.output));
    EXPECT_EQ(state_and_tracer(outside), "S 0");
    kill(outside, SIGKILL);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// A child that traces others itself runs when the runner does not trace it.
TEST(RunProcess, RunsATracerUntraced) {
    const std::string strace = "/usr/bin/strace";
    ASSERT_EQ(access(strace.c_str(), X_OK), 0) << strace << " is missing (Debian's strace)";
    for (const MemoryWatch memory : {MemoryWatch::NONE, MemoryWatch::SAMPLED}) {
        ProcessOptions untraced;
        untraced.memory = memory;
        const ProcessResult result =
            run_process({strace, "-f", "-qq", "-e", "trace=write", "-o", "/dev/null", "/bin/sh",
                         "-c", "echo traced; (echo forked)"},
                        untraced);
        EXPECT_EQ(result.exit_status, 0) << result.errors;
        EXPECT_EQ(result.output, "traced\nforked\n");
    }
}

}  // namespace
