/*
 * Checks the block and line transfers of BufferedSocket from three sides at once: what the
 * loopback peer sends or receives, what the File is asked to do, and what the reporter is told.
 * The Transfer fixture owns the peer and the client, RecordingFile stands in for a file on disk
 * and logs its calls, and record_report collects progress texts in two globals. Most cases are
 * table rows run by one parameterised test per direction and kind. Tests that look at what the
 * peer received do so last, because that closes the client.
 */
#include "sockets/buffered_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/rows.h"

namespace {

using testing_rows::operator<<;

using testing_support::LoopbackPeer;
using testing_support::send_bytes;

// What the reporter was handed, in order; Reporter is a plain function, so this is a global that
// every test starts afresh.
std::vector<int32_t> g_report_contexts;
std::vector<std::string> g_report_texts;

// Adds one entry to both vectors, so equal indexes belong to the same report. The text is copied
// into a string, and the caller may reuse its buffer afterwards.
void record_report(int32_t context, const char* text) {
    g_report_contexts.push_back(context);
    g_report_texts.emplace_back(text);
}

// A File over a string that writes down every call the transfers make, with the sizes asked for.
// read_bytes hands out at most read_limit bytes a call; get_line splits at LF as fgets does.
class RecordingFile : public File {
public:
    // start may lie beyond the content, which then reads as the end of the file. The default limit
    // of 4096 equals the largest read these tests expect, so short reads happen only where a row
    // asks for them.
    explicit RecordingFile(std::string initial = "", int32_t start = 0, int32_t limit = 4096)
        : content(std::move(initial)), at(start), read_limit(limit) {}

    int32_t position() override {
        calls.push_back("position");
        return at;
    }
    // Takes any position without a check and always succeeds, so a test sees exactly the value the
    // transfer worked out.
    int set_position(int32_t position) override {
        calls.push_back("set_position " + std::to_string(position));
        at = position;
        return 0;
    }
    int32_t write_bytes(const char* data, int32_t count) override {
        calls.push_back("write_bytes " + std::to_string(count));
        store(std::string(data, static_cast<size_t>(count)));
        return count;
    }
    // The log holds the size asked for, not the size given. With a limit of 3000 and 10000 bytes
    // of content, a request for 4096 is logged as 4096 but yields 3000.
    int32_t read_bytes(char* buffer, int32_t count) override {
        calls.push_back("read_bytes " + std::to_string(count));
        const int32_t got = std::min({count, read_limit, available()});
        std::memcpy(buffer, content.data() + at, static_cast<size_t>(got));
        at += got;
        return got;
    }
    // At the end it returns -1 and leaves the buffer alone. Otherwise it stores up to and
    // including the next LF, or up to the end of the content, cut to size - 1 bytes; the next call
    // goes on where the cut was made.
    int get_line(char* buffer, int32_t size) override {
        calls.push_back("get_line");
        if (available() == 0) return -1;
        const size_t lf = content.find('\n', static_cast<size_t>(at));
        const size_t line_end = lf == std::string::npos ? content.size() : lf + 1;
        const size_t length =
            std::min(line_end - static_cast<size_t>(at), static_cast<size_t>(size - 1));
        content.copy(buffer, length, static_cast<size_t>(at));
        buffer[length] = '\0';
        at += static_cast<int32_t>(length);
        return 0;
    }
    int write_format(const char* format, ...) override {
        calls.push_back("write_format");
        va_list values;
        va_start(values, format);
        // The longest line written in these tests is 4095 characters and an LF, which fits here
        // with room to spare.
        char text[8192];
        const int length = std::vsnprintf(text, sizeof text, format, values);
        va_end(values);
        if (length < 0) return -1;
        store(std::string(text, static_cast<size_t>(length)));
        return length;
    }

    std::string content;
    int32_t at;
    int32_t read_limit;
    std::vector<std::string> calls;

private:
    // Gives 0 rather than a negative number when the position is behind the end, a state that both
    // the constructor and set_position allow.
    int32_t available() const {
        return at < static_cast<int32_t>(content.size()) ? static_cast<int32_t>(content.size()) - at
                                                         : 0;
    }
    // Overwrites from the current position and grows the content only as far as needed; a gap in
    // front of the position is filled with zero bytes. With "old\n" and position 4, storing "ab\n"
    // gives 7 bytes and position 7.
    void store(const std::string& bytes) {
        if (content.size() < static_cast<size_t>(at) + bytes.size()) {
            content.resize(static_cast<size_t>(at) + bytes.size());
        }
        content.replace(static_cast<size_t>(at), bytes.size(), bytes);
        at += static_cast<int32_t>(bytes.size());
    }
};

// A BufferedSocket whose receive buffer a test can look into.
class Probe : public BufferedSocket {
public:
    Probe() : BufferedSocket("transfer") {}
    // The number of bytes already received from the connection but not yet handed to a caller.
    int32_t buffered() const { return pending; }
};

// Filters: stop at the line "stop", keep only the first character of every line, stop at once.
int stop_at_stop(char* line) { return std::strcmp(line, "stop") == 0 ? 1 : 0; }
// A filter may edit the line in place. Putting the terminator at index 1 turns "abc" into "a"; an
// empty line is left as it is, since its terminator is already at index 0.
int keep_first_letter(char* line) {
    if (line[0] != '\0') line[1] = '\0';
    return 0;
}
int stop_everything(char*) { return 1; }

class Transfer : public testing::Test {
protected:
    // The globals outlive a test, so they are emptied before the reporter is installed.
    void SetUp() override {
        g_report_contexts.clear();
        g_report_texts.clear();
        client.set_reporter(record_report);
    }

    // Starts a peer that sends bytes at once and then closes its side, and connects to it.
    void connect_to_peer_sending(const std::string& bytes) {
        // bytes is captured by value because the peer holds on to the function after this call has
        // returned.
        start([bytes](int fd) { send_bytes(fd, bytes); });
    }
    // Starts a peer that only takes in what comes until the client closes, and connects to it.
    void connect_to_peer_listening() {
        start([](int) {});
    }
    // Closes the client and gives what the peer received from it.
    std::string peer_received() {
        // The close tells the peer that nothing more will come; received is asked only after that.
        client.close();
        return peer->received();
    }

    // Compares the whole list, so a missing or an additional report fails too. Each text must have
    // come with the context TRANSFER_PROGRESS.
    static void expect_reports(const std::vector<std::string>& texts) {
        EXPECT_EQ(g_report_texts, texts);
        EXPECT_EQ(g_report_contexts, std::vector<int32_t>(texts.size(), TRANSFER_PROGRESS));
    }

    // Declared before the client, so the client closes first and the peer sees the end at once.
    std::unique_ptr<LoopbackPeer> peer;
    Probe client;

private:
    void start(std::function<void(int)> play) {
        peer = std::make_unique<LoopbackPeer>(std::move(play));
        // ASSERT_EQ needs a function returning void, which is why connecting is done in a helper
        // and not in a function with a result.
        ASSERT_EQ(client.connect("127.0.0.1", peer->port()), 0);
    }
};

// i * 7 alone would repeat every 256 bytes and make blocks of 4096 look alike. Adding i / 251
// shifts the pattern: byte 0 is 0 and byte 4096 is 16, so a swapped or repeated block shows in the
// comparison.
std::string sample_bytes(size_t count) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

struct BlocksInRow {
    const char* name;
    std::string sent;
    std::vector<std::string> writes;
    std::vector<std::string> reports;
};

// Reports start with "#0" and then give the running total after each block: 10000 bytes are
// written as 4096, 4096 and 1808, reported as 4096, 8192 and 10000. A peer that closes at once
// causes no write at all.
const BlocksInRow BLOCKS_IN_ROWS[] = {
    {"closed_peer", "", {}, {"#0"}},
    {"one_short_block", "abc", {"write_bytes 3"}, {"#0", "#3"}},
    {"exactly_one_block", sample_bytes(4096), {"write_bytes 4096"}, {"#0", "#4096"}},
    {"ten_thousand_bytes",
     sample_bytes(10000),
     {"write_bytes 4096", "write_bytes 4096", "write_bytes 1808"},
     {"#0", "#4096", "#8192", "#10000"}},
};

class ReceiveBlocks : public Transfer, public testing::WithParamInterface<BlocksInRow> {};

TEST_P(ReceiveBlocks, WritesWholeBlocksUntilThePeerCloses) {
    const BlocksInRow& row = GetParam();
    connect_to_peer_sending(row.sent);
    RecordingFile file;

    EXPECT_EQ(client.receive_blocks(file), static_cast<int32_t>(row.sent.size()));
    // The full list of calls is compared: blocks are filled up before they are written, however
    // the connection splits the bytes, and the file is never asked for its position.
    EXPECT_EQ(file.calls, row.writes);
    EXPECT_EQ(file.content, row.sent);
    expect_reports(row.reports);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveBlocks, testing::ValuesIn(BLOCKS_IN_ROWS),
                         testing_rows::RowName());

struct LinesInRow {
    const char* name;
    std::string sent;
    LineFilter filter;
    std::string written;
    std::vector<std::string> reports;
};

// A report counts each line's length after the filter plus 2, whatever line end arrived: "x", ""
// and "last" give 3, 5 and 11. Lines are taken in pieces of at most 4095 characters, so 5000
// become 4095 and 905. A line of exactly 4095 fills a piece, and its LF then counts as an empty
// line. A line that the filter stops is neither written nor counted.
const LinesInRow LINES_IN_ROWS[] = {
    {"closed_peer", "", nullptr, "", {"#0"}},
    {"two_crlf_lines", "ab\r\ncde\r\n", nullptr, "ab\ncde\n", {"#0", "#4", "#9"}},
    {"lf_empty_and_unended_last", "x\n\nlast", nullptr, "x\n\nlast\n", {"#0", "#3", "#5", "#11"}},
    {"lone_cr_stays", "a\rb\r\n", nullptr, "a\rb\n", {"#0", "#5"}},
    {"long_line_in_pieces",
     std::string(5000, 'x') + "\r\n",
     nullptr,
     std::string(4095, 'x') + "\n" + std::string(905, 'x') + "\n",
     {"#0", "#4097", "#5004"}},
    {"piece_of_exactly_4095",
     std::string(4095, 'y') + "\n",
     nullptr,
     std::string(4095, 'y') + "\n\n",
     {"#0", "#4097", "#4099"}},
    {"filter_stops_first_line", "ab\ncd\n", stop_everything, "", {"#0"}},
    {"filter_stops_later_line", "keep\nstop\nnever\n", stop_at_stop, "keep\n", {"#0", "#6"}},
    {"filter_changes_the_line", "abc\r\nde\n", keep_first_letter, "a\nd\n", {"#0", "#3", "#6"}},
};

class ReceiveLines : public Transfer, public testing::WithParamInterface<LinesInRow> {};

TEST_P(ReceiveLines, WritesEachLineWithLfAndReturnsTheGrowth) {
    const LinesInRow& row = GetParam();
    connect_to_peer_sending(row.sent);
    // The file already holds a line and stands behind it, so the result is growth, not position.
    RecordingFile file("old\n", 4);

    // The result counts the bytes written to the file with one LF a line, so it is smaller than
    // the last report, which counts two for the line end.
    EXPECT_EQ(client.receive_lines(file, row.filter), static_cast<int32_t>(row.written.size()));
    EXPECT_EQ(file.content, "old\n" + row.written);
    expect_reports(row.reports);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveLines, testing::ValuesIn(LINES_IN_ROWS),
                         testing_rows::RowName());

struct LinesOutRow {
    const char* name;
    std::string content;
    int32_t start;
    int32_t length;
    LineFilter filter;
    std::string sent;
    std::vector<std::string> reports;
};

// Reports here count only the characters of the lines, without line ends: "ab" and "cde" give 2
// and 5. The end is compared after a line was sent: length 0 still sends one line, length 5 sends
// all of a line begun at 4, and length 4 stops there. All CR and LF characters at a line's end are
// trimmed, so "\r\r\n" goes out as an empty line.
const LinesOutRow LINES_OUT_ROWS[] = {
    {"two_lines_in_length_8", "ab\r\ncde\n", 0, 8, nullptr, "ab\r\ncde\r\n", {"#0", "#2", "#5"}},
    {"length_0_sends_the_first_line", "ab\r\ncde\n", 0, 0, nullptr, "ab\r\n", {"#0", "#2"}},
    {"file_ends_before_the_length", "ab\ncd", 0, 100, nullptr, "ab\r\ncd\r\n", {"#0", "#2", "#4"}},
    {"line_begun_before_the_end_goes_whole",
     "abc\ndef\nghi\n",
     0,
     5,
     nullptr,
     "abc\r\ndef\r\n",
     {"#0", "#3", "#6"}},
    {"line_at_the_end_is_not_sent", "abc\ndef\n", 0, 4, nullptr, "abc\r\n", {"#0", "#3"}},
    {"span_from_the_middle", "abc\ndef\nghi\n", 4, 4, nullptr, "def\r\n", {"#0", "#3"}},
    {"empty_and_cr_lf_only_lines",
     "\n\r\r\n\r\n\n\r\nz\r",
     0,
     12,
     nullptr,
     "\r\n\r\n\r\n\r\n\r\nz\r\n",
     {"#0", "#0", "#0", "#0", "#0", "#0", "#1"}},
    {"spaces_and_tabs_stay", "a \t\r\n", 0, 5, nullptr, "a \t\r\n", {"#0", "#3"}},
    {"filter_stops_first_line", "stop\nabc\n", 0, 9, stop_at_stop, "", {"#0"}},
    {"filter_stops_later_line", "abc\nstop\nxyz\n", 0, 13, stop_at_stop, "abc\r\n", {"#0", "#3"}},
    {"filter_changes_the_line",
     "abc\nde\n",
     0,
     7,
     keep_first_letter,
     "a\r\nd\r\n",
     {"#0", "#1", "#2"}},
};

class SendLines : public Transfer, public testing::WithParamInterface<LinesOutRow> {};

TEST_P(SendLines, SendsTrimmedLinesWithCrLfAndLeavesTheFileAtTheEnd) {
    const LinesOutRow& row = GetParam();
    connect_to_peer_listening();
    RecordingFile file(row.content, row.start);

    EXPECT_EQ(client.send_lines(file, row.length, row.filter), 0);
    // The final position comes from start and length, not from what was read. Reading may have
    // gone further, to 8 with a length of 5, or ended early, at 5 with a length of 100.
    EXPECT_EQ(file.at, row.start + row.length);
    // back must not be called on an empty vector, so this check has to stop the test.
    ASSERT_FALSE(file.calls.empty());
    EXPECT_EQ(file.calls.back(), "set_position " + std::to_string(row.start + row.length));
    expect_reports(row.reports);
    EXPECT_EQ(peer_received(), row.sent);
}

INSTANTIATE_TEST_SUITE_P(Cases, SendLines, testing::ValuesIn(LINES_OUT_ROWS),
                         testing_rows::RowName());

TEST_F(Transfer, SendLinesTestsTheEndAfterEachLine) {
    connect_to_peer_listening();
    RecordingFile file("ab\r\ncde\n");

    client.send_lines(file, 8, nullptr);
    // The first position call gives the start from which the end, 8, is worked out. After the
    // first line the position is 4, so another line follows; after the second it is 8 and the loop
    // ends.
    EXPECT_EQ(file.calls, (std::vector<std::string>{"position", "get_line", "position", "get_line",
                                                    "position", "set_position 8"}));
}

TEST_F(Transfer, SendLinesEndStopsAtTheLargestPosition) {
    connect_to_peer_listening();
    // Adding 10 to this start would overflow an int32_t, so the end is held at INT32_MAX. The
    // content is empty, and the first get_line already ends the loop.
    RecordingFile file("", INT32_MAX - 2);

    EXPECT_EQ(client.send_lines(file, 10, nullptr), 0);
    EXPECT_EQ(file.calls.back(), "set_position " + std::to_string(INT32_MAX));
    expect_reports({"#0"});
}

struct BlocksOutRow {
    const char* name;
    int32_t file_size;
    int32_t read_limit;
    int32_t length;
    std::vector<int32_t> asked;
    int32_t sent;
};

// Each request is the smaller of 4096 and what is still to send. With reads limited to 3000, 10000
// leaves 7000, 4000 and 1000, hence the requests 4096, 4096, 4000 and 1000. When the file is
// shorter than the length, a last request that yields 0 bytes ends the transfer.
const BlocksOutRow BLOCKS_OUT_ROWS[] = {
    {"length_0", 10000, 4096, 0, {}, 0},
    {"ten_thousand_bytes", 10000, 4096, 10000, {4096, 4096, 1808}, 10000},
    {"short_reads_ask_for_the_rest", 10000, 3000, 10000, {4096, 4096, 4000, 1000}, 10000},
    {"file_shorter_than_length", 5000, 4096, 10000, {4096, 4096, 4096}, 5000},
    {"length_shorter_than_file", 10000, 4096, 5000, {4096, 904}, 5000},
    {"negative_length", 10000, 4096, -1, {}, 0},
};

class SendBlocks : public Transfer, public testing::WithParamInterface<BlocksOutRow> {};

TEST_P(SendBlocks, AsksForChunksOfAtMost4096AndReportsNothing) {
    const BlocksOutRow& row = GetParam();
    connect_to_peer_listening();
    const std::string content = sample_bytes(static_cast<size_t>(row.file_size));
    RecordingFile file(content, 0, row.read_limit);

    EXPECT_EQ(client.send_blocks(file, row.length), row.sent);
    std::vector<std::string> asked;
    for (const int32_t size : row.asked) asked.push_back("read_bytes " + std::to_string(size));
    EXPECT_EQ(file.calls, asked);
    // Unlike the other transfers, send_blocks does not even report the opening "#0".
    expect_reports({});
    EXPECT_EQ(peer_received(), content.substr(0, static_cast<size_t>(row.sent)));
}

INSTANTIATE_TEST_SUITE_P(Cases, SendBlocks, testing::ValuesIn(BLOCKS_OUT_ROWS),
                         testing_rows::RowName());

TEST_F(Transfer, BytesLeftByReceiveLineComeFirst) {
    connect_to_peer_sending("hello\nrest\r\nmore\n");
    char line[64];
    ASSERT_EQ(client.receive_line(line, sizeof line), 0);
    ASSERT_STREQ(line, "hello");
    // One send of a few bytes arrives in one receive, so the rest is in the buffer now.
    ASSERT_EQ(client.buffered(), 11);

    RecordingFile file;
    EXPECT_EQ(client.receive_blocks(file), 11);
    EXPECT_EQ(file.content, "rest\r\nmore\n");
    expect_reports({"#0", "#11"});
}

TEST_F(Transfer, LinesLeftByReceiveLineComeFirst) {
    connect_to_peer_sending("hello\nrest\r\nmore\n");
    char line[64];
    ASSERT_EQ(client.receive_line(line, sizeof line), 0);
    ASSERT_EQ(client.buffered(), 11);

    RecordingFile file;
    // The file gets "rest\n" and "more\n", 10 bytes, while the reports count 4 + 2 for each line.
    EXPECT_EQ(client.receive_lines(file, nullptr), 10);
    EXPECT_EQ(file.content, "rest\nmore\n");
    expect_reports({"#0", "#6", "#12"});
}

// The client was never connected. Receiving ends at once with the opening report only, and the two
// sending functions differ: send_lines reads and reports all its lines although none can be sent,
// while send_blocks gives up after its first block.
TEST_F(Transfer, WithoutAConnectionReceivesEndAndSendLinesReadsOn) {
    RecordingFile empty;
    EXPECT_EQ(client.receive_blocks(empty), 0);
    EXPECT_EQ(client.receive_lines(empty, nullptr), 0);
    EXPECT_EQ(empty.content, "");
    expect_reports({"#0", "#0"});

    // expect_reports compares everything collected so far, so the two reports above have to be
    // cleared before the next transfer.
    g_report_texts.clear();
    g_report_contexts.clear();
    RecordingFile lines("ab\ncd\nef\n");
    EXPECT_EQ(client.send_lines(lines, 9, nullptr), 0);
    EXPECT_EQ(lines.at, 9);
    expect_reports({"#0", "#2", "#4", "#6"});

    RecordingFile blocks(sample_bytes(10000));
    EXPECT_EQ(client.send_blocks(blocks, 10000), 0);
    EXPECT_EQ(blocks.calls, std::vector<std::string>{"read_bytes 4096"});
}

}  // namespace
