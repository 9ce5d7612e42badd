// The program's standard output under faults, end to end: started with standard descriptors
// closed, stopped by a signal while it waits for a reader that does not read (a pipe, a UNIX
// socket pair, a terminal), and output that cannot be written (a full device or file system, a
// reader that has gone). Each run checks what the host received, what the output holds and how
// the program ended. A state that a test must reach before it acts (the program blocked writing
// its output) is seen in the program's process, never waited for by a fixed delay.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/blocked_writer.h"
#include "tests/e2e/harness.h"
#include "tests/support/rows.h"
#include "tests/support/transcript.h"

namespace {

using testing_rows::operator<<;

// Guards for the host's waits: the run's own time limit ends a program that hangs.
constexpr int32_t HOST_GUARD_MS = 3600 * 1000;

const char NO_SPACE[] = "quilder: error writing standard output: No space left on device\n";

// What a host shows before its prompt: lines of its own, far more than the output buffer holds,
// so that the program writes them out before its command goes out.
std::string host_text(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "rm -rf /tmp/victim-" + std::to_string(i) + "\r\n";
    return text;
}

// A login and one command; the host ends with a line of its own and closes.
const char SCRIPT[] = "<\"login: \"\n>\"admin\"\n<\"$ \"\n>\"exit\"\n";

std::vector<HostStep> login_and_exit(const std::string& before) {
    return {host_send(before + "login: "), host_expect("admin\r\n"),     host_send("admin\r\n$ "),
            host_expect("exit\r\n"),       host_send("exit\r\nbye\r\n"), host_close()};
}

std::string login_and_exit_shown(const std::string& before) {
    return before + "login: admin\r\n$ exit\r\nbye\r\n";
}

// --- Standard descriptors closed at the start --------------------------------------------------

// The descriptors closed, and whether the run ends with a message on standard error while the
// connection is open (-e, a pattern that never comes).
struct ClosedRow {
    const char* name;
    std::vector<int> closed;
    bool message;
};

const ClosedRow CLOSED[] = {
    {"stdin", {0}, false},
    {"stdout", {1}, false},
    {"stderr", {2}, false},
    {"stdin_and_stdout", {0, 1}, false},
    {"stdin_and_stderr", {0, 2}, false},
    {"stdout_and_stderr", {1, 2}, false},
    {"all_three", {0, 1, 2}, false},
    {"stderr_with_a_message", {2}, true},
    {"stdin_and_stderr_with_a_message", {0, 2}, true},
    {"stdout_and_stderr_with_a_message", {1, 2}, true},
};

class ClosedDescriptors : public ProgramTest, public testing::WithParamInterface<ClosedRow> {};

bool holds(const std::vector<int>& descriptors, int descriptor) {
    return std::find(descriptors.begin(), descriptors.end(), descriptor) != descriptors.end();
}

// Whatever is closed, the connection never takes descriptor 0, 1 or 2: the host receives the
// command and nothing else, and the run's status is its own.
TEST_P(ClosedDescriptors, HostReceivesOnlyTheCommands) {
    const ClosedRow& row = GetParam();
    if (run_under_wrapper() && holds(row.closed, 2))
        GTEST_SKIP() << "memcheck does not start without descriptor 2 for its own reports";
    const std::string before = host_text(1000);
    ProcessOptions options;
    options.closed_descriptors = row.closed;
    std::vector<std::string> args;
    if (row.message) args.push_back("-e");
    args.push_back("127.0.0.1");
    const std::string script = write_script("<\"login: \"\n>\"admin\"\n<\"never\"\n>\"x\"\n");
    args.push_back(script);
    const Outcome result = run(args,
                               {host_send(before + "login: "), host_expect("admin\r\n"),
                                host_send("admin\r\nbye\r\n"), host_close()},
                               options);
    const bool message_seen = row.message && !holds(row.closed, 2);
    expect_ended_with(result.process, row.message ? 1 : 0,
                      message_seen ? "quilder: the connection ended before \"never\" was seen "
                                     "(pair 2 of 2, " +
                                         script + ":3); last received: \"bye\"\n"
                                   : "");
    EXPECT_TRUE(result.host.all_expected) << result.host.failed_expect;
    EXPECT_EQ(result.host.received, "admin\r\n");
    EXPECT_TRUE(same_bytes(result.process.output,
                           holds(row.closed, 1) ? "" : before + "login: admin\r\nbye\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Output, ClosedDescriptors, testing::ValuesIn(CLOSED),
                         testing_rows::RowName());

// --- A stop signal while the output is blocked --------------------------------------------------

// The readers of these tests: PIPE, SOCKET_PAIR and TERMINAL.
using Reader = StdoutTo;

ProcessOptions reading_through(Reader reader) {
    ProcessOptions options;
    options.stdout_to = reader;
    return options;
}

// Numbered lines, megabytes of them: far more than a pipe, a socket pair or a terminal holds
// unread, so that the program blocks writing them long before the host has sent them all.
std::string listing() {
    std::string text;
    for (int i = 0; text.size() < (size_t{2} << 20); ++i)
        text += "line " + std::to_string(i) + " of a listing that nobody reads yet\r\n";
    return text;
}

// The text as a terminal shows it: each LF as CR LF.
std::string as_shown(const std::string& text, Reader reader) {
    return reader == Reader::TERMINAL ? with_crlf(text) : text;
}

// Holds the output until the writer is blocked, then sends signal_number and goes on as then says.
std::function<OutputReading(const RunningChild&)> signal_when_blocked(BlockedWriter& writer,
                                                                      int signal_number,
                                                                      OutputReading then) {
    return [&writer, signal_number, then](const RunningChild& child) {
        if (!writer.blocked(child)) return OutputReading::HOLD;
        kill(child.pid, signal_number);
        return then;
    };
}

// A session that only echoes: the host sends stream, which holds no pattern, and then waits until
// the program has gone.
class StreamTest : public ProgramTest {
protected:
    Outcome echo_only(const std::string& stream, ProcessOptions options) {
        return session("<\"no such prompt\"\n>\"never\"\n",
                       {host_send(stream), host_pause(HOST_GUARD_MS)}, std::move(options));
    }
};

struct BlockedRow {
    const char* name;
    Reader reader;
    int signal_number;
};

const BlockedRow BLOCKED[] = {
    {"pipe_sigint", Reader::PIPE, SIGINT},
    {"pipe_sigterm", Reader::PIPE, SIGTERM},
    {"pipe_sighup", Reader::PIPE, SIGHUP},
    {"pipe_sigalrm", Reader::PIPE, SIGALRM},
    {"socket_pair_sigint", Reader::SOCKET_PAIR, SIGINT},
    {"socket_pair_sigterm", Reader::SOCKET_PAIR, SIGTERM},
    {"socket_pair_sighup", Reader::SOCKET_PAIR, SIGHUP},
    {"socket_pair_sigusr1", Reader::SOCKET_PAIR, SIGUSR1},
    {"terminal_sigint", Reader::TERMINAL, SIGINT},
    {"terminal_sigterm", Reader::TERMINAL, SIGTERM},
    {"terminal_sighup", Reader::TERMINAL, SIGHUP},
    {"terminal_sigusr2", Reader::TERMINAL, SIGUSR2},
};

class StopWhileBlocked : public StreamTest, public testing::WithParamInterface<BlockedRow> {};

// The signal comes while the program waits for the reader; then the reader reads. Everything the
// program had taken in reaches the output, with nothing lost before its end, and the program dies
// of the signal without going on to the end of the stream.
TEST_P(StopWhileBlocked, KeepsEveryByteAndDiesOfThatSignal) {
    const BlockedRow& row = GetParam();
    const std::string stream = listing();
    BlockedWriter writer;
    ProcessOptions options = reading_through(row.reader);
    options.output_reading = signal_when_blocked(writer, row.signal_number, OutputReading::READ);
    const Outcome result = echo_only(stream, options);
    EXPECT_TRUE(result.process.started) << result.process.errors;
    EXPECT_FALSE(result.process.timed_out);
    EXPECT_EQ(result.process.term_signal, row.signal_number);
    EXPECT_EQ(result.process.errors, "");
    ASSERT_GT(writer.unread(), 0) << "the program was never seen blocked writing its output";
    const std::string shown = as_shown(stream, row.reader);
    const std::string& output = result.process.output;
    EXPECT_TRUE(same_bytes(output, shown.substr(0, output.size())));
    // The write that waited held bytes that had not gone yet (on a socket pair none of its bytes
    // had: the kernel takes them in whole or not at all).
    EXPECT_GT(static_cast<int64_t>(output.size()), writer.unread())
        << "the bytes of the write that the signal interrupted are missing";
    EXPECT_LT(output.size(), shown.size()) << "the session went on after the signal";
    EXPECT_EQ(result.host.received, "");
}

INSTANTIATE_TEST_SUITE_P(Output, StopWhileBlocked, testing::ValuesIn(BLOCKED),
                         testing_rows::RowName());

using OutputStop = StreamTest;

// After a first stop signal the program waits for the reader for as long as it takes; a second
// one ends it at once, while the reader still reads nothing.
TEST_F(OutputStop, SecondSignalGivesUpOnAReaderThatNeverReads) {
    const std::string stream = listing();
    BlockedWriter writer;
    int signals_sent = 0;
    int64_t unread_at_second = -1;
    ProcessOptions options;
    options.output_reading = [&](const RunningChild& child) {
        // The first signal taken, the program is blocked again in a write of the same bytes.
        const bool ready = signals_sent == 0 || !signal_pending(child.pid, SIGTERM);
        if (signals_sent < 2 && writer.blocked(child) && ready) {
            kill(child.pid, signals_sent == 0 ? SIGTERM : SIGINT);
            if (++signals_sent == 2) unread_at_second = writer.unread();
        }
        return OutputReading::HOLD;
    };
    const Outcome result = echo_only(stream, options);
    EXPECT_FALSE(result.process.timed_out) << "the second signal did not end the program";
    EXPECT_EQ(signals_sent, 2);
    EXPECT_EQ(result.process.term_signal, SIGINT);
    EXPECT_EQ(static_cast<int64_t>(result.process.output.size()), unread_at_second);
    EXPECT_TRUE(same_bytes(result.process.output, stream.substr(0, result.process.output.size())));
}

// --- A slow reader under a time-out --------------------------------------------------------------

struct SlowRow {
    const char* name;
    Reader reader;
};

const SlowRow SLOW[] = {
    {"pipe", Reader::PIPE},
    {"socket_pair", Reader::SOCKET_PAIR},
    {"terminal", Reader::TERMINAL},
};

class SlowReader : public StreamTest, public testing::WithParamInterface<SlowRow> {};

// The reader stops reading in the middle of a listing and goes on only after twice the time-out
// has passed on the wall clock. The time the program waits for it is not the host's silence:
// the prompt at the end of the listing, which arrived long before, still fires, and every byte
// reaches the output.
TEST_P(SlowReader, IsNotTheHostsSilenceUnderATimeOut) {
    const SlowRow& row = GetParam();
    const std::string text = listing() + "router# ";
    BlockedWriter writer;
    std::chrono::steady_clock::time_point blocked_at{};
    ProcessOptions options = reading_through(row.reader);
    options.output_reading = [&](const RunningChild& child) {
        const auto now = std::chrono::steady_clock::now();
        if (blocked_at == std::chrono::steady_clock::time_point{}) {
            if (writer.blocked(child)) blocked_at = now;
            return OutputReading::HOLD;
        }
        return now - blocked_at >= std::chrono::seconds(1) ? OutputReading::READ
                                                           : OutputReading::HOLD;
    };
    const Outcome result = run({"-t", "0.5", "127.0.0.1",
                                write_script("<\"go\"\n>\"show run\"\n<\"router# \"\n>\"exit\"\n")},
                               {host_send("go\n"), host_expect("show run\r\n"), host_send(text),
                                host_expect("exit\r\n"), host_close()},
                               options);
    expect_ended(result.process, 0);
    ASSERT_GT(writer.unread(), 0) << "the program was never seen blocked writing its output";
    EXPECT_TRUE(result.host.all_expected) << result.host.failed_expect;
    EXPECT_EQ(result.host.received, "show run\r\nexit\r\n");
    EXPECT_TRUE(same_bytes(result.process.output, as_shown("go\n" + text, row.reader)));
}

INSTANTIATE_TEST_SUITE_P(Output, SlowReader, testing::ValuesIn(SLOW), testing_rows::RowName());

// --- Stop signals in a burst, output to a file
// -----------------------------------------------------

struct BurstRow {
    const char* name;
    std::vector<int> signals;
};

std::vector<int> storm() {
    const int kinds[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};
    std::vector<int> signals;
    for (int i = 0; i < 40; ++i) signals.push_back(kinds[i % 6]);
    return signals;
}

const BurstRow BURSTS[] = {
    {"two", {SIGTERM, SIGINT}},
    {"forty", storm()},
};

class SignalBurst : public ProgramTest, public testing::WithParamInterface<BurstRow> {};

// A file never makes the program wait for a reader, so however many stop signals come at once,
// every byte it has received is written out, and it dies of a stop signal of the burst. The
// signals go once the program has read every byte the host sent (its receive queue empty), so
// that every byte the host sent belongs in the file. A few rounds, since a burst hits a write in
// progress only now and then.
TEST_P(SignalBurst, LosesNothingWrittenToAFile) {
    const BurstRow& row = GetParam();
    std::string flood;
    for (int i = 0; flood.size() < (size_t{3} << 20); ++i)
        flood += "flood line " + std::to_string(i) + " on its way to a file\r\n";
    for (int32_t round = 0; round < 4; ++round) {
        const int32_t port = 2300 + round;
        bool sent = false;
        ProcessOptions options;
        options.stdout_into(folder() + "/output" + std::to_string(round) + ".txt");
        options.output_reading = [&](const RunningChild& child) {
            if (host().steps_played() < 1 || !connections_drained(port)) return OutputReading::HOLD;
            for (const int signal_number : row.signals) kill(child.pid, signal_number);
            sent = true;
            return OutputReading::READ;
        };
        const Outcome result =
            run_at(port, {"-p", std::to_string(port), "127.0.0.1", write_script(SCRIPT)},
                   {host_send(flood), host_expect("never sent", HOST_GUARD_MS)}, options);
        ASSERT_TRUE(sent) << "round " << round;
        EXPECT_FALSE(result.process.timed_out) << "round " << round;
        EXPECT_NE(std::find(row.signals.begin(), row.signals.end(), result.process.term_signal),
                  row.signals.end())
            << "round " << round << ": ended by signal " << result.process.term_signal
            << ", status " << result.process.exit_status;
        EXPECT_TRUE(same_bytes(result.process.output, flood)) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Output, SignalBurst, testing::ValuesIn(BURSTS), testing_rows::RowName());

// No core file from the runs that end by SIGQUIT, neither the program's nor memcheck's.
class NoCoreFiles {
public:
    NoCoreFiles() {
        getrlimit(RLIMIT_CORE, &saved);
        rlimit none = saved;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &none);
    }
    ~NoCoreFiles() { setrlimit(RLIMIT_CORE, &saved); }
    NoCoreFiles(const NoCoreFiles&) = delete;
    NoCoreFiles& operator=(const NoCoreFiles&) = delete;

private:
    rlimit saved{};
};

// SIGQUIT keeps its default action, for a core dump to debug with: like SIGKILL it ends the
// program at once, and what it had not written is lost.
TEST_F(OutputStop, SigquitKeepsItsDefault) {
    const NoCoreFiles no_core_files;
    const std::string stream = listing();
    BlockedWriter writer;
    ProcessOptions options;
    options.output_reading = signal_when_blocked(writer, SIGQUIT, OutputReading::READ);
    const Outcome result = echo_only(stream, options);
    EXPECT_FALSE(result.process.timed_out);
    EXPECT_EQ(result.process.term_signal, SIGQUIT);
    ASSERT_GT(writer.unread(), 0) << "the program was never seen blocked writing its output";
    const std::string& output = result.process.output;
    EXPECT_LE(static_cast<int64_t>(output.size()), writer.unread() + writer.write_size());
    EXPECT_TRUE(same_bytes(output, stream.substr(0, output.size())));
}

// --- Errors writing the output ------------------------------------------------------------------

// Mounts a tmpfs of 16 KB on folder, in a mount namespace of the test process's own (the mount
// shows nowhere else, and goes with the process); unmounts it when destroyed.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string& where) : folder(where) {
        reason = enter_private_mounts();
        if (!reason.empty()) return;
        if (mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k") != 0)
            reason = std::string("mounting a tmpfs: ") + std::strerror(errno);
        else
            is_mounted = true;
    }
    ~SmallFileSystem() {
        if (is_mounted) umount(folder.c_str());
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return is_mounted; }
    const std::string& why() const { return reason; }

private:
    std::string folder;
    bool is_mounted = false;
    std::string reason;
};

using OutputErrors = StreamTest;

// The session goes on (every command is sent), the output error is reported at the end and the
// status is 74.
void expect_output_error(const Outcome& result, const std::string& errors) {
    expect_ended_with(result.process, 74, errors);
    EXPECT_TRUE(result.host.all_expected) << result.host.failed_expect;
    EXPECT_EQ(result.host.received, "admin\r\nexit\r\n");
}

TEST_F(OutputErrors, FullDeviceIsStatus74AfterTheWholeSession) {
    ProcessOptions options;
    options.stdout_into("/dev/full");
    expect_output_error(session(SCRIPT, login_and_exit(host_text(1000)), options), NO_SPACE);
}

TEST_F(OutputErrors, FullFileSystemKeepsTheOutputUpToTheErrorAndIsStatus74) {
    const std::string mount_point = folder() + "/small";
    ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
    const SmallFileSystem small(mount_point);
    if (!small.mounted()) GTEST_SKIP() << "no tmpfs of our own: " << small.why();
    const std::string before = host_text(3000);
    ProcessOptions options;
    options.stdout_into(mount_point + "/router1.txt");
    const Outcome result = session(SCRIPT, login_and_exit(before), options);
    expect_output_error(result, NO_SPACE);
    const std::string& output = result.process.output;
    EXPECT_GT(output.size(), 0u);
    EXPECT_LE(output.size(), size_t{16} << 10);
    EXPECT_TRUE(same_bytes(output, before.substr(0, output.size())))
        << "the file must end where the output went wrong";
}

// The reader goes at the first check, without reading: the host's text before the prompt is more
// than the pipe holds, so the program cannot get past it before the reader has gone.
std::string more_than_a_pipe_holds() { return host_text(10000); }

TEST_F(OutputErrors, ReaderGoneWithSigpipeIgnoredIsStatus74AfterTheWholeSession) {
    ProcessOptions options;
    options.sigpipe_ignored = true;
    options.output_reading = [](const RunningChild&) { return OutputReading::GONE; };
    expect_output_error(session(SCRIPT, login_and_exit(more_than_a_pipe_holds()), options),
                        "quilder: error writing standard output: Broken pipe\n");
}

// As for any member of a pipeline, a reader that has gone ends the program by SIGPIPE at its
// first write after it: here before the login prompt is seen.
TEST_F(OutputErrors, ReaderGoneEndsTheProgramBySigpipe) {
    ProcessOptions options;
    options.output_reading = [](const RunningChild&) { return OutputReading::GONE; };
    const Outcome result = session(SCRIPT, login_and_exit(more_than_a_pipe_holds()), options);
    EXPECT_FALSE(result.process.timed_out);
    EXPECT_EQ(result.process.term_signal, SIGPIPE);
    EXPECT_EQ(result.process.errors, "");
    EXPECT_EQ(result.host.received, "");
}

// 74 wins over the session's own outcome (here 1: the connection ended early under -e) and over
// the start-up failures and the usage text, whose messages go to standard output.
TEST_F(OutputErrors, Status74WinsOverTheRunsOwnOutcome) {
    ProcessOptions options;
    options.stdout_into("/dev/full");
    const std::string script = write_script(SCRIPT);
    const Outcome early = run(
        {"-e", "127.0.0.1", script},
        {host_send(host_text(1000) + "login: "), host_expect("admin\r\n"), host_close()}, options);
    expect_ended_with(early.process, 74,
                      "quilder: the connection ended before \"$ \" was seen (pair 2 of 2, " +
                          script + ":3); last received: \"login: \"\n" + NO_SPACE);
    EXPECT_EQ(early.host.received, "admin\r\n");

    const std::vector<std::vector<std::string>> start_ups = {
        {}, {"127.0.0.1", folder() + "/missing.txt"}, {"127.0.0.1", script}};
    for (const auto& args : start_ups) {
        SCOPED_TRACE(args.empty() ? "usage" : args.back());
        expect_ended_with(run_alone(args, options), 74, NO_SPACE);
    }
}

// A stop signal wins over an output error: the program is blocked writing to a pipe when the
// signal comes and the reader goes (SIGPIPE ignored), so its write fails; it dies of the signal.
TEST_F(OutputErrors, StopSignalWinsOverStatus74) {
    BlockedWriter writer;
    ProcessOptions options;
    options.sigpipe_ignored = true;
    options.output_reading = signal_when_blocked(writer, SIGTERM, OutputReading::GONE);
    const Outcome result = echo_only(listing(), options);
    EXPECT_FALSE(result.process.timed_out);
    EXPECT_EQ(result.process.term_signal, SIGTERM);
    EXPECT_EQ(result.process.errors, "");
    EXPECT_GT(writer.unread(), 0) << "the program was never seen blocked writing its output";
}

TEST_F(OutputErrors, HelpListsStatus74AndEveryStopSignal) {
    const ProcessResult process = run_alone({"--help"});
    expect_ended(process, 0);
    for (const char* part : {"SIGINT", "SIGTERM", "SIGHUP", "SIGALRM", "SIGUSR1", "SIGUSR2",
                             "\n  74   standard output could not be written"}) {
        EXPECT_NE(process.output.find(part), std::string::npos) << part;
    }
    EXPECT_LT(process.output.find("SIGUSR2"), process.output.find("\n  74 "));
    EXPECT_LT(process.output.find("\n  74 "), process.output.find("\n  64 "));
}

// --- Healthy output -----------------------------------------------------------------------------

struct HealthyRow {
    const char* name;
    Reader reader;
    bool to_file;
};

const HealthyRow HEALTHY[] = {
    {"pipe", Reader::PIPE, false},
    {"socket_pair", Reader::SOCKET_PAIR, false},
    {"terminal", Reader::TERMINAL, false},
    {"file", Reader::PIPE, true},
};

class HealthyOutput : public ProgramTest, public testing::WithParamInterface<HealthyRow> {};

TEST_P(HealthyOutput, IsTheWholeSessionWithStatusZero) {
    const HealthyRow& row = GetParam();
    ProcessOptions options = reading_through(row.reader);
    if (row.to_file) options.stdout_into(folder() + "/output.txt");
    const std::string before = host_text(1000);
    const Outcome result = session(SCRIPT, login_and_exit(before), options);
    expect_ended(result.process, 0);
    EXPECT_TRUE(result.host.all_expected) << result.host.failed_expect;
    EXPECT_EQ(result.host.received, "admin\r\nexit\r\n");
    EXPECT_TRUE(
        same_bytes(result.process.output, as_shown(login_and_exit_shown(before), row.reader)));
}

INSTANTIATE_TEST_SUITE_P(Output, HealthyOutput, testing::ValuesIn(HEALTHY),
                         testing_rows::RowName());

}  // namespace
