// The clean copy (-c), end to end: what a terminal would have shown, line by line, whatever
// control bytes and sequences the host sends, however the bytes are cut into receives, and with
// the other options of a nightly backup.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device/netns.h"
#include "testbed/device_host.h"
#include "tests/e2e/harness.h"
#include "tests/support/rows.h"

namespace {

using testing_rows::operator<<;

const char NO_PAIRS[] = "# echo only\n";

struct LineRow {
    const char* name;
    std::string sent;
    std::string shown;
};

const LineRow LINES[] = {
    {"backspace_moves_back", "abc\bX\n", "abX\n"},
    {"backspace_stops_at_the_start", "\b\bab\b\b\bc\n", "cb\n"},
    {"cr_returns_to_the_start", "abcdef\rXY\n", "XYcdef\n"},
    {"cr_lf_ends_the_line", "abc\r\ndef\r\n", "abc\ndef\n"},
    {"cr_cr_lf_ends_the_line", "abc\r\r\n", "abc\n"},
    {"cursor_left", "abcdef\x1b[3DXY\n", "abcXYf\n"},
    {"cursor_left_by_one_when_left_out", "abc\x1b[DX\n", "abX\n"},
    {"cursor_left_stops_at_the_start", "abc\x1b[99DX\n", "Xbc\n"},
    {"cursor_right_through_blanks", "ab\x1b[3CX\n", "ab   X\n"},
    {"erase_to_the_end", "abcdef\x1b[3D\x1b[K\n", "abc\n"},
    {"erase_to_the_end_with_0", "abcdef\x1b[3D\x1b[0KX\n", "abcX\n"},
    {"erase_to_the_start", "abcdef\x1b[3D\x1b[1K\n", "    ef\n"},
    {"erase_the_whole_line", "abcdef\x1b[2KX\n", "      X\n"},
    {"colours_dropped", "\x1b[1;31mred\x1b[0m and \x1b[32mgreen\x1b[m\n", "red and green\n"},
    {"other_sequences_dropped",
     "a\x1b[?25lb\x1b[2Jc\x1b"
     "7d\n",
     "abcd\n"},
    {"bel_and_other_controls_dropped", "--More--\a\x01\x02\x1f!\n", "--More--!\n"},
    {"tab_kept", "a\tb\t\n", "a\tb\n"},
    {"trailing_blanks_removed", "abc   \t \r\n", "abc\n"},
    {"byte_255_kept",
     "a\xff\xff"
     "b\n",
     "a\xff"
     "b\n"},
    {"command_on_a_line_of_its_own",
     "ab\xff\xf1"
     "cd\n",
     "abCommand 241\ncd\n"},
    {"last_line_without_an_end", "first\nlast  ", "first\nlast\n"},
    {"prompt_erased_by_the_device",
     "line 20\r\n --More-- \b\b\b\b\b\b\b\b\b\b          \b\b\b\b\b\b\b\b\b\bline 21\r\n",
     "line 20\nline 21\n"},
};

class CleanLines : public ProgramTest, public testing::WithParamInterface<LineRow> {};

TEST_P(CleanLines, AreWhatATerminalShows) {
    const LineRow& row = GetParam();
    const Outcome result =
        run({"-c", "127.0.0.1", write_script(NO_PAIRS)}, {host_send(row.sent), host_close()});
    expect_ended(result.process, 0);
    EXPECT_EQ(result.process.output, row.shown);
}

INSTANTIATE_TEST_SUITE_P(CleanCopy, CleanLines, testing::ValuesIn(LINES), testing_rows::RowName());

class CleanCopy : public ProgramTest {};

// Every row at once, one byte per receive: sequences, CR LF and line ends cut at every byte give
// the same copy.
TEST_F(CleanCopy, OneBytePerReceiveGivesTheSameCopy) {
    std::string sent, shown;
    for (const LineRow& row : LINES) {
        if (row.sent.back() != '\n') continue;
        sent += row.sent;
        shown += row.shown;
    }
    const Outcome whole =
        run({"-c", "127.0.0.1", write_script(NO_PAIRS)}, {host_send(sent), host_close()});
    std::string why;
    ASSERT_EQ(enter_private_network(&why), 0) << why;
    const Outcome bytewise =
        run({"-c", "127.0.0.1", write_script(NO_PAIRS)}, {host_send_bytewise(sent), host_close()});
    expect_ended(whole.process, 0);
    expect_ended(bytewise.process, 0);
    EXPECT_EQ(whole.process.output, shown);
    EXPECT_EQ(bytewise.process.output, shown);
}

// Matching is on the bytes as received: a pattern that the clean copy erases still fires.
TEST_F(CleanCopy, MatchingIsOnTheBytesAsReceived) {
    const Outcome result = run({"-c", "127.0.0.1", write_script("<\"abc\b\"\n>\"seen\"\n")},
                               {host_send("abc\bX\n"), host_expect("seen\r\n"), host_close()});
    expect_ended(result.process, 0);
    EXPECT_EQ(result.process.output, "abX\n");
    EXPECT_EQ(result.host.received, "seen\r\n");
}

// A device that does not erase its prompt: the prompt's columns go when its line is written, and
// text the device drew over a prompt stays.
TEST_F(CleanCopy, AnAnsweredPromptLeavesNothingBehind) {
    const Outcome result =
        run({"-c", "-P", " --More-- ", "127.0.0.1", write_script("<\"end\"\n>\"bye\"\n")},
            {host_send("line 20\r\n --More-- "), host_expect(" "),
             host_send("line 21\r\n --More-- "), host_expect(" "),
             host_send("\rline 22 drawn over it\r\nend"), host_expect("bye\r\n"), host_close()});
    expect_ended(result.process, 0);
    EXPECT_EQ(result.process.output, "line 20\nline 21\nline 22 drawn over it\nend\n");
}

// The copy ends with the failure text's line as far as it came.
TEST_F(CleanCopy, EndsAtTheFailureText) {
    const std::string script = write_script("<\"router# \"\n>\"x\"\n");
    const Outcome result =
        run({"-c", "-a", "Login invalid", "127.0.0.1", script},
            {host_send("Password: \r\n% Login invalid\r\nmore\r\n"), host_expect("never", 60000)});
    EXPECT_EQ(result.process.exit_status, 3);
    EXPECT_EQ(result.process.output, "Password:\n% Login invalid\n");
}

// With -o: a complete run replaces the file with the clean copy; a stop keeps the clean copy so
// far, its last line written, in FILE.failed.
TEST_F(CleanCopy, WithOutputFileAndAStopSignal) {
    const std::string file = folder() + "/router1.txt";
    const std::string script =
        write_script("<\"router# \"\n>\"show run\"\n<\"router# \"\n>\"exit\"\n");
    const Outcome good =
        run({"-c", "-o", file, "127.0.0.1", script},
            {host_send("router# "), host_expect("show run\r\n"),
             host_send("show run\r\nhostname r1  \r\n\x1b[1mend\x1b[0m\r\nrouter# "),
             host_expect("exit\r\n"), host_close()});
    expect_ended(good.process, 0);
    std::ifstream kept(file, std::ios::binary);
    std::ostringstream text;
    text << kept.rdbuf();
    EXPECT_EQ(text.str(), "router# show run\nhostname r1\nend\nrouter#\n");

    std::string why;
    ASSERT_EQ(enter_private_network(&why), 0) << why;
    ProcessOptions options;
    options.signal_to_send = SIGTERM;
    options.signal_when = [this] { return host().steps_played() >= 3 && connections_drained(23); };
    const Outcome stopped = run({"-c", "-o", file, "127.0.0.1", script},
                                {host_send("router# "), host_expect("show run\r\n"),
                                 host_send("show run\r\nhostname r2\r\npartial line\b\b\b\bLINE"),
                                 host_expect("never", 60000)},
                                options);
    EXPECT_EQ(stopped.process.term_signal, SIGTERM);
    std::ifstream failed(file + ".failed", std::ios::binary);
    std::ostringstream failed_text;
    failed_text << failed.rdbuf();
    EXPECT_EQ(failed_text.str(), "router# show run\nhostname r2\npartial LINE\n");
}

// --- The demo device's pages, however it erases its prompt --------------------------------------

struct ErasureRow {
    const char* name;
    MoreErasure erasure;
};

const ErasureRow ERASURES[] = {
    {"backspaces", MoreErasure::BACKSPACES},
    {"carriage_return", MoreErasure::CARRIAGE_RETURN},
    {"erase_line", MoreErasure::ERASE_LINE},
    {"cursor_left", MoreErasure::CURSOR_LEFT},
    {"none", MoreErasure::NONE},
};

class PagedListing : public ProgramTest, public testing::WithParamInterface<ErasureRow> {};

// The clean copy of the paged running configuration holds it byte for byte, one line a line.
TEST_P(PagedListing, IsTheConfigurationByteForByte) {
    DeviceHost device(23);
    ASSERT_TRUE(device.listening());
    device.set_more_erasure(GetParam().erasure);
    device.start(60000);
    const std::string script = write_script(std::string("<\"Username: \"\n>\"") + DEVICE_USERNAME +
                                            "\"\n<\"Password: \"\n>\"" + DEVICE_PASSWORD +
                                            "\"\n<\"demo-router# \"\n>\"show running-config\"\n"
                                            "<\"demo-router# \"\n>\"exit\"\n");
    const ProcessResult process =
        run_alone({"-t", "30", "-c", "-P", DEVICE_MORE, "127.0.0.1", script});
    expect_ended(process, 0);
    EXPECT_TRUE(device.finish().said_exit);
    std::string configuration;
    for (const std::string& line : device_running_config()) configuration += line + "\n";
    const std::string listed = "demo-router# show running-config\n";
    const size_t start = process.output.find(listed);
    ASSERT_NE(start, std::string::npos) << process.output;
    EXPECT_TRUE(same_bytes(process.output.substr(start + listed.size()),
                           configuration + "demo-router# exit\n"));
}

INSTANTIATE_TEST_SUITE_P(CleanCopy, PagedListing, testing::ValuesIn(ERASURES),
                         testing_rows::RowName());

// A stream without a line end is held a bounded piece at a time: the copy is the whole stream,
// and memory does not grow with it.
TEST_F(CleanCopy, VolumeLineWithoutEndAtFlatMemory) {
    if (run_under_wrapper()) GTEST_SKIP() << "the memory seen would be the wrapper's";
    const bool long_runs = std::getenv("QUILDER_LONG_TESTS") != nullptr &&
                           std::string(std::getenv("QUILDER_LONG_TESTS")) == "1";
    int64_t peak_kb[2] = {0, 0};
    const size_t sizes[2] = {size_t{1} << 20, long_runs ? size_t{100} << 20 : size_t{16} << 20};
    for (int i = 0; i < 2; ++i) {
        if (i > 0) {
            std::string why;
            ASSERT_EQ(enter_private_network(&why), 0) << why;
        }
        std::string text(sizes[i], 'x');
        for (size_t at = 0; at < text.size(); at += 97) text[at] = 'y';
        ProcessOptions options;
        options.stdout_into(folder() + "/output" + std::to_string(i) + ".txt");
        options.limit_ms = long_runs ? 900000 : 120000;
        // Stopped once it has read the whole stream: it is still running when its memory is
        // looked at with everything in place.
        options.signal_to_send = SIGTERM;
        options.signal_when = [this] {
            return host().steps_played() >= 1 && connections_drained(23);
        };
        const Outcome result =
            run({"-c", "127.0.0.1", write_script(NO_PAIRS)},
                {host_send(text + "\n"), host_expect("never", 3600000)}, options);
        EXPECT_EQ(result.process.term_signal, SIGTERM);
        EXPECT_TRUE(same_bytes(result.process.output, text + "\n"));
        peak_kb[i] = result.process.peak_rss_kb;
    }
    EXPECT_GT(peak_kb[0], 0) << "the program's memory could not be read";
    EXPECT_LE(peak_kb[1], peak_kb[0] + 512) << peak_kb[0] << " KB, then " << peak_kb[1] << " KB";
}

}  // namespace
