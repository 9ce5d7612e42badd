// Faults, bad input and long sessions, end to end: a host that resets the connection or goes away
// at awkward moments, streams that never end a line or hold nothing but command sequences, huge
// and garbage scripts, a session stopped by a signal, and the program's memory over a long stream.
// Each run checks that standard output holds every byte echoed up to the fault and how the
// program ended (a status, or the signal that stopped it; never SIGPIPE).
//
// The Volume tests take their sizes from QUILDER_LONG_TESTS: unset, a few MB, so that the suite
// stays quick; set to 1, the full figures: 100 MB without a line end and a 300 MB stream for the
// memory check.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "device/netns.h"
#include "runner/telnet.h"
#include "testbed/scripted_host.h"
#include "tests/e2e/harness.h"
#include "tests/model/session_model.h"
#include "tests/support/rows.h"

namespace {

using testing_rows::operator<<;

// Guards for the host's waits: long enough for any run, since the run's own time limit ends a
// program that hangs (and with it the host's wait).
constexpr int32_t HOST_GUARD_MS = 3600 * 1000;

// A telnet byte as a char of a stream.
constexpr char byte(int value) { return static_cast<char>(value); }

bool long_runs() {
    const char* value = std::getenv("QUILDER_LONG_TESTS");
    return value != nullptr && std::string(value) == "1";
}

// --- The host resets the connection -------------------------------------------------------------

// The host's steps up to its reset (small sends: they have reached the program before the reset
// does), what the program must print and what the host must have received.
struct ResetRow {
    const char* name;
    std::vector<HostStep> steps;
    std::string printed, received;
};

const char LOGIN_SCRIPT[] = "<\"login: \"\n>\"admin\"\n";

const ResetRow RESETS[] = {
    {"in_the_middle_of_a_line",
     {host_send("Welcome\r\nlogin: "), host_expect("admin\r\n"), host_send("admin\r\nLast log"),
      host_reset()},
     "Welcome\r\nlogin: admin\r\nLast log",
     "admin\r\n"},
    {"right_after_an_iac", {host_send("ok\r\nabc\xFF"), host_reset()}, "ok\r\nabc", ""},
    // No refusal goes out for a DO whose option never came.
    {"between_do_and_its_option", {host_send("ok\r\nabc\xFF\xFD"), host_reset()}, "ok\r\nabc", ""},
    {"inside_a_subnegotiation",
     {host_send("abc\xFF\xFA\x18\x01"), host_reset()},
     "abcCommand 250\n\x18\x01",
     ""},
};

class HostResets : public ProgramTest, public testing::WithParamInterface<ResetRow> {};

TEST_P(HostResets, EndTheSessionWithStatusZeroAndKeepTheEcho) {
    const ResetRow& row = GetParam();
    const Outcome result = session(LOGIN_SCRIPT, row.steps);
    expect_ended(result.process, 0);
    EXPECT_EQ(result.process.output, row.printed);
    EXPECT_TRUE(result.host.all_expected) << result.host.failed_expect;
    EXPECT_EQ(result.host.received, row.received);
}

INSTANTIATE_TEST_SUITE_P(Faults, HostResets, testing::ValuesIn(RESETS), testing_rows::RowName());

using Faults = ProgramTest;

// Every line fires a command, and the host resets the connection as soon as it has sent them
// all: the program goes on reading what had arrived and sends into a connection that is gone
// (the first send after the reset fails with ECONNRESET, the later ones with EPIPE).
TEST_F(Faults, HostGoneWhileCommandsAreSentIsNoSigpipe) {
    // Small enough to be in the program's receive queue at once, so the reset loses none of it.
    const int lines = 2000;
    std::string script, stream, commands;
    for (int i = 0; i < lines; ++i) {
        script += "<\"?\"\n>\"answer " + std::to_string(i) + "\"\n";
        stream += "q" + std::to_string(i) + "?\n";
        commands += "answer " + std::to_string(i) + "\r\n";
    }
    const Outcome result = session(script, {host_send(stream), host_reset()});
    expect_ended(result.process, 0);
    EXPECT_TRUE(same_bytes(result.process.output, stream));
    EXPECT_EQ(result.host.received, commands.substr(0, result.host.received.size()))
        << "what did arrive must be the commands in order";
}

// --- Streams ------------------------------------------------------------------------------------

// Command sequences only, of every kind, with what the program must print and send back (as the
// session's model says).
struct Sequences {
    std::string stream, printed, replies;
};

Sequences command_sequences(size_t size) {
    Sequences s;
    std::mt19937 random(8);
    const char iac = byte(TN_IAC);
    while (s.stream.size() < size) {
        const char option = static_cast<char>(random() % 256);
        switch (random() % 5) {
        case 0: s.stream += {iac, byte(TN_DO), option}; break;
        case 1: s.stream += {iac, byte(TN_WILL), option}; break;
        case 2: s.stream += {iac, byte(random() % 2 == 0 ? TN_WONT : TN_DONT), option}; break;
        case 3:
            s.stream += {iac, byte(TN_SE + static_cast<int>(random() % 11))};  // SE .. SB
            break;
        default: s.stream += {iac, iac};  // the data byte 255
        }
    }
    const session_model::Outcome outcome = session_model::run({{"never", "x", 1}}, s.stream);
    s.printed = outcome.printed;
    s.replies = outcome.replies;
    return s;
}

TEST_F(Faults, MegabyteOfCommandSequencesIsAnsweredInFull) {
    const Sequences sequences = command_sequences(1 << 20);
    const Outcome result =
        session("<\"never\"\n>\"x\"\n", {host_send(sequences.stream), host_close(HOST_GUARD_MS)});
    expect_ended(result.process, 0);
    EXPECT_TRUE(same_bytes(result.process.output, sequences.printed));
    EXPECT_TRUE(same_bytes(result.host.received, sequences.replies));
}

// Letters and digits with no line end (and so no "END>" either), the same for every run.
std::string line_without_end(size_t size) {
    std::string text(size, ' ');
    std::mt19937 random(100);
    const char BYTES[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (char& c : text) c = BYTES[random() % (sizeof BYTES - 1)];
    return text;
}

TEST_F(Faults, VolumeLineWithoutEndIsEchoedWholeAndItsEndStillMatches) {
    const size_t size = long_runs() ? size_t{100} << 20 : size_t{4} << 20;
    const std::string text = line_without_end(size);
    ProcessOptions options;
    options.stdout_into(folder() + "/output.txt");
    options.limit_ms = long_runs() ? 900000 : 60000;
    const Outcome result =
        session("<\"END>\"\n>\"cmd\"\n",
                {host_send(text + "END>"), host_expect("cmd\r\n", HOST_GUARD_MS), host_send("\n")},
                options);
    expect_ended(result.process, 0);
    EXPECT_TRUE(result.host.all_expected) << result.host.failed_expect;
    EXPECT_TRUE(same_bytes(result.process.output, text + "END>\n"));
    EXPECT_EQ(result.host.received, "cmd\r\n");
}

// --- Scripts ------------------------------------------------------------------------------------

// Memcheck takes some 40 us a byte of the stream: a tenth of the pairs under it.
TEST_F(Faults, ScriptOfHundredThousandPairsFiresEveryCommandInOrder) {
    const int pairs = run_under_wrapper() ? 10000 : 100000;
    std::string script, stream, commands;
    for (int i = 0; i < pairs; ++i) {
        const std::string tag = "#" + std::to_string(i) + "?";
        script += "<\"" + tag + "\"\n>\"a" + std::to_string(i) + "\"\n";
        stream += "q" + tag + "\n";
        commands += "a" + std::to_string(i) + "\r\n";
    }
    const Outcome result = session(script, {host_send(stream), host_close(HOST_GUARD_MS)});
    expect_ended(result.process, 0);
    EXPECT_TRUE(same_bytes(result.process.output, stream));
    EXPECT_TRUE(same_bytes(result.host.received, commands));
}

// Bytes of every value, heavy in those the loader looks at (markers, quotes, line ends, NUL),
// with lines of any length, longer than a read among them.
std::string random_script(uint32_t seed, size_t size) {
    std::mt19937 random(seed);
    const std::string SPECIAL("<>\"\n\r\0 #\xFF", 9);
    std::string bytes;
    while (bytes.size() < size) {
        const uint32_t r = random() % 16;
        if (r < 8) {
            bytes += SPECIAL[r % SPECIAL.size()];
        } else if (r < 15) {
            bytes += static_cast<char>(random() % 256);
        } else {
            bytes.append(random() % 600, static_cast<char>('a' + random() % 26));
        }
    }
    return bytes;
}

class RandomScript : public ProgramTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(RandomScript, StillGivesASession) {
    // What the host shows: text with line ends, some of it likely to hold short patterns.
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " <a> \"b\" c\r\n";
    const Outcome result =
        session(random_script(GetParam(), 64 << 10), {host_send(text), host_close(HOST_GUARD_MS)});
    expect_ended(result.process, 0);
    EXPECT_TRUE(same_bytes(result.process.output, text));
    EXPECT_TRUE(result.host.accepted);
}

INSTANTIATE_TEST_SUITE_P(Faults, RandomScript, testing::Values(1u, 2u, 3u, 4u));

// --- Stopping a session that waits for ever ----------------------------------------------------

// The signal, and whether standard output is a file (else a pipe).
struct StopRow {
    const char* name;
    int signal_number;
    bool to_file;
};

const StopRow STOPS[] = {
    {"sigint_to_file", SIGINT, true},
    {"sigterm_to_file", SIGTERM, true},
    {"sighup_to_file", SIGHUP, true},
    {"sigterm_to_pipe", SIGTERM, false},
};

class StopSignal : public ProgramTest, public testing::WithParamInterface<StopRow> {};

// More text than the output buffer holds, ending without a line end: the tail sits in the buffer
// when the signal comes.
TEST_P(StopSignal, FlushesEveryByteAndDiesOfThatSignal) {
    const StopRow& row = GetParam();
    std::string text;
    while (text.size() < 12000) text += "log line " + std::to_string(text.size()) + "\r\n";
    const std::string tail = "\r\n$ ls\r\nfile-a file-b\r\n$ still wait";
    ProcessOptions options;
    if (row.to_file) options.stdout_into(folder() + "/output.txt");
    options.signal_to_send = row.signal_number;
    // Once the host has had the command and sent the tail, and the program has read every byte
    // of it: the program then waits in a receive, the tail in its output buffer.
    options.signal_when = [this] { return host().steps_played() >= 3 && connections_drained(23); };
    const Outcome result = session(
        "<\"$ \"\n>\"ls\"\n<\"no such prompt\"\n>\"never\"\n",
        {host_send(text + "$ "), host_expect("ls\r\n"), host_send(tail), host_pause(HOST_GUARD_MS)},
        options);
    EXPECT_TRUE(result.process.started) << result.process.errors;
    EXPECT_FALSE(result.process.timed_out);
    EXPECT_EQ(result.process.term_signal, row.signal_number);
    EXPECT_EQ(result.process.errors, "");
    EXPECT_TRUE(same_bytes(result.process.output, text + "$ " + tail));
    EXPECT_TRUE(result.host.all_expected) << result.host.failed_expect;
    EXPECT_EQ(result.host.received, "ls\r\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, StopSignal, testing::ValuesIn(STOPS), testing_rows::RowName());

// A host that never stops sending keeps every receive from blocking, so no receive is
// interrupted: the session must notice the signal between receives. The stream is mostly bytes
// that are not echoed, so that it can outlast the signal at any speed without filling the disk;
// one short line per round shows how far the session came.
TEST_F(Faults, SignalStopsASessionThatNeverWaits) {
    const std::string tick = "tick\n";
    const std::string round = std::string(4 << 10, '\x80') + tick;
    ProcessOptions options;
    options.stdout_into(folder() + "/output.txt");
    options.signal_to_send = SIGTERM;
    // Once the program is well into the stream: its output buffer has been written to the file
    // at least once (a thousand rounds). The host sends until the program is gone; the run's own
    // limit ends one that is not.
    options.signal_when = [&options] {
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(options.stdout_file, error);
        return !error && size > 0;
    };
    const Outcome result = session("", {host_send_for(round, HOST_GUARD_MS)}, options);
    EXPECT_FALSE(result.process.timed_out);
    EXPECT_EQ(result.process.term_signal, SIGTERM);
    const std::string& output = result.process.output;
    EXPECT_GT(output.size(), 0u);
    std::string ticks;
    while (ticks.size() < output.size()) ticks += tick;
    EXPECT_TRUE(same_bytes(output, ticks.substr(0, output.size())));
}

// --- Memory over a long session -----------------------------------------------------------------

// A session's worth of everything per 64 KB: lines, a line longer than the line buffer, telnet
// negotiation, commands, the data byte 255 and bytes that are not echoed.
std::string mixed_stream(size_t size) {
    std::string block;
    for (int i = 0; block.size() < 60000; ++i)
        block += "text of line " + std::to_string(i) + ", $ prompt\r\n";
    block += std::string(6000, 'x') + "\n";
    block += "\xFF\xFD\x18\xFF\xFB\x25\xFF\xFB\x01\xFF\xF1\xFF\xFF\x80\x00\x7F\n";
    std::string stream;
    stream.reserve(size + block.size());
    while (stream.size() < size) stream += block;
    return stream;
}

class FaultsMemory : public ProgramTest {
protected:
    // The program's peak resident memory over a mixed stream of size bytes. The host waits a
    // moment after the stream, so the high-water mark is sampled with everything in place.
    int64_t peak_rss_kb(size_t size, int32_t limit_ms) {
        ProcessOptions options;
        options.stdout_into("/dev/null");
        options.limit_ms = limit_ms;
        // The script is used up at once and then only echoes: the prompt lines fire both
        // triggers early on.
        const Outcome result = session(
            "<\"$ \"\n>\"one\"\n<\"$ \"\n>\"two\"\n",
            {host_send(mixed_stream(size)), host_pause(300), host_close(HOST_GUARD_MS)}, options);
        expect_ended(result.process, 0);
        EXPECT_EQ(result.host.received.substr(0, 10), "one\r\ntwo\r\n");
        EXPECT_GT(result.process.peak_rss_kb, 0) << "the program's memory could not be read";
        return result.process.peak_rss_kb;
    }
};

TEST_F(FaultsMemory, VolumePeakMemoryDoesNotGrowWithTheStream) {
    if (run_under_wrapper()) GTEST_SKIP() << "the memory seen would be the wrapper's";
    const size_t large = long_runs() ? size_t{300} << 20 : size_t{8} << 20;
    const int64_t small_kb = peak_rss_kb(size_t{1} << 20, 60000);
    // Port 23 stays taken for a while after the first run's connection: a fresh network for the
    // second.
    std::string why;
    ASSERT_EQ(enter_private_network(&why), 0) << why;
    const int64_t large_kb = peak_rss_kb(large, long_runs() ? 1800000 : 120000);
    RecordProperty("peak_rss_kb_1MB", static_cast<int>(small_kb));
    RecordProperty("peak_rss_kb_large", static_cast<int>(large_kb));
    EXPECT_LE(large_kb, small_kb + 512)
        << "1 MB: " << small_kb << " KB, " << (large >> 20) << " MB: " << large_kb << " KB";
}

}  // namespace
