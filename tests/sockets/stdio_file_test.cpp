/*
 * Runs StdioFile against real files in a temporary folder, then joins it to a BufferedSocket over
 * the loopback interface. Tests put bytes into the folder with write_raw and look at results with
 * read_raw; both work in binary and go around StdioFile, so a mistake in it cannot hide itself.
 * Written content is compared only after close, flush or the destructor, because stdio may hold
 * bytes back until then. The mode and get_line cases are tables of rows, and the two round trips
 * at the end use one file for receiving and then for sending.
 */
#include "sockets/stdio_file.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "sockets/buffered_socket.h"
#include "tests/support/loopback.h"
#include "tests/support/rows.h"

namespace {

using testing_rows::operator<<;

using testing_support::LoopbackPeer;
using testing_support::send_bytes;

// A temporary folder of the test's own, removed with everything in it afterwards.
class StdioFileTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "stdio-file-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so pattern has to be a writable string,
        // and folder is taken from it only after the call succeeded.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    // Also runs when SetUp failed. folder is then still empty and nothing is removed; the
    // error_code overload keeps a failed removal from throwing out of the fixture.
    void TearDown() override {
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }

    std::string path(const char* name) const { return (folder / name).string(); }
    // The unnamed stream is destroyed at the end of the statement, so the bytes are flushed and
    // the file closed before the next line of a test opens it.
    void write_raw(const char* name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    // istreambuf_iterator keeps white space and line ends as they are. A missing file reads as an
    // empty string, so a test that cares about the difference has to ask for existence separately.
    std::string read_raw(const char* name) const {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path folder;
};

// Every byte value, CR and LF among them, in an order that no block boundary lines up with.
std::string random_bytes(size_t count) {
    // The fixed seed repeats the same sequence from run to run, so a failing comparison can be
    // reproduced.
    std::mt19937 generator(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(count, '\0');
    for (char& b : bytes) b = static_cast<char>(byte(generator));
    return bytes;
}

struct ModeRow {
    const char* name;
    const char* mode;
    const char* existing;  // null: no file there
    bool opens;
    int error;          // errno when it does not open
    // 0 stands for two cases: the file did not open, or it opened with a mode that does not write.
    int32_t written;    // what write_bytes("XY", 2) gives
    const char* after;  // the file's bytes after the write and close (null: no file)
};

// The rows differ mainly in where the two bytes land: "r+" starts at offset 0, so "abcd" becomes
// "XYcd", while "a" starts at the end, so "abc" becomes "abcXY". The "wx" rows show that an
// existing file is refused and keeps its bytes.
const ModeRow MODE_ROWS[] = {
    {"w_truncates", "w", "abc", true, 0, 2, "XY"},
    {"wb_as_given", "wb", "abc", true, 0, 2, "XY"},
    {"a_appends", "a", "abc", true, 0, 2, "abcXY"},
    {"r_plus_overwrites_in_place", "r+", "abcd", true, 0, 2, "XYcd"},
    {"r_does_not_write", "r", "abc", true, 0, 0, "abc"},
    {"r_missing_file", "r", nullptr, false, ENOENT, 0, nullptr},
    {"wx_creates", "wx", nullptr, true, 0, 2, "XY"},
    {"wx_refuses_an_existing_file", "wx", "abc", false, EEXIST, 0, "abc"},
};

class StdioFileModes : public StdioFileTest, public testing::WithParamInterface<ModeRow> {};

TEST_P(StdioFileModes, OpenLikeFopenWithTheModeKept) {
    const ModeRow& row = GetParam();
    if (row.existing != nullptr) write_raw("f", row.existing);
    // Cleared first so that a value left by write_raw or an earlier case cannot pass for the
    // expected error.
    errno = 0;
    StdioFile file(path("f").c_str(), row.mode);
    ASSERT_EQ(file.is_open(), row.opens);
    if (!row.opens) {
        EXPECT_EQ(errno, row.error);
    }
    // Runs for files that did not open as well: the write then gives 0 and the close -1. The
    // read-only row also writes 0 bytes, but its close succeeds.
    EXPECT_EQ(file.write_bytes("XY", 2), row.written);
    EXPECT_EQ(file.close(), row.opens ? 0 : -1);
    EXPECT_EQ(std::filesystem::exists(path("f")), row.after != nullptr);
    if (row.after != nullptr) {
        EXPECT_EQ(read_raw("f"), row.after);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StdioFileModes, testing::ValuesIn(MODE_ROWS),
                         testing_rows::RowName());

// Reaches the unopened state in three ways: a null path, a null mode, and a file that was open and
// has been closed. After the close, further calls must report failure without touching the
// caller's buffer.
TEST_F(StdioFileTest, EveryOperationFailsWhenNotOpen) {
    errno = 0;
    StdioFile nothing(nullptr, "r");
    EXPECT_FALSE(nothing.is_open());
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    StdioFile no_mode(path("f").c_str(), nullptr);
    EXPECT_FALSE(no_mode.is_open());
    EXPECT_EQ(errno, EINVAL);

    write_raw("f", "abc\n");
    StdioFile closed(path("f").c_str(), "r");
    ASSERT_TRUE(closed.is_open());
    ASSERT_EQ(closed.close(), 0);
    // A marker text: finding it unchanged below shows that neither read_bytes nor get_line stored
    // anything, not even a terminator.
    char buffer[8] = "keep";
    errno = 0;
    EXPECT_EQ(closed.position(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(closed.set_position(0), -1);
    EXPECT_EQ(closed.read_bytes(buffer, 4), 0);
    EXPECT_EQ(closed.get_line(buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(closed.write_bytes("x", 1), 0);
    EXPECT_EQ(closed.write_format("%d", 1), -1);
    EXPECT_EQ(closed.flush(), -1);
    EXPECT_EQ(closed.close(), -1);
    EXPECT_EQ(read_raw("f"), "abc\n");
}

TEST_F(StdioFileTest, PositionsCountBytesAsStored) {
    StdioFile file(path("f").c_str(), "w+");
    ASSERT_TRUE(file.is_open());
    EXPECT_EQ(file.position(), 0);
    EXPECT_EQ(file.write_bytes("a\r\nb\n", 5), 5);
    EXPECT_EQ(file.position(), 5);

    char buffer[8] = {};
    // Offset 1 is the CR of the five stored bytes a, CR, LF, b, LF. Reading two bytes gives CR and
    // LF unconverted and moves to 3.
    EXPECT_EQ(file.set_position(1), 0);
    EXPECT_EQ(file.read_bytes(buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "\r\n");
    EXPECT_EQ(file.position(), 3);
    // Counts of zero and below read nothing and do not move the position, which is why the next
    // read still finds the last two bytes, b and LF.
    EXPECT_EQ(file.read_bytes(buffer, 0), 0);
    EXPECT_EQ(file.read_bytes(buffer, -1), 0);
    EXPECT_EQ(file.read_bytes(buffer, 8), 2);
    EXPECT_EQ(file.read_bytes(buffer, 8), 0);

    errno = 0;
    EXPECT_EQ(file.set_position(-1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(file.position(), 5);
    // Going past the end is allowed and does not lengthen the file by itself. The zero-byte write
    // adds nothing either, so five bytes remain after the close.
    EXPECT_EQ(file.set_position(100), 0);
    EXPECT_EQ(file.position(), 100);
    EXPECT_EQ(file.write_bytes("x", 0), 0);
    EXPECT_EQ(file.close(), 0);
    EXPECT_EQ(read_raw("f"), "a\r\nb\n");
}

TEST_F(StdioFileTest, PositionPast32BitsIsAFailure) {
    // A sparse file, so no disk space is taken.
    write_raw("big", "");
    // The file ends at 2147483647, the largest int32_t. The one-byte write there succeeds and
    // moves to 2147483648, which position cannot return, so only the query fails.
    ASSERT_EQ(truncate(path("big").c_str(), INT32_MAX), 0);
    StdioFile file(path("big").c_str(), "r+");
    ASSERT_TRUE(file.is_open());
    ASSERT_EQ(file.set_position(INT32_MAX), 0);
    EXPECT_EQ(file.position(), INT32_MAX);
    EXPECT_EQ(file.write_bytes("x", 1), 1);
    errno = 0;
    EXPECT_EQ(file.position(), -1);
    EXPECT_EQ(errno, EOVERFLOW);
}

struct GetLineRow {
    const char* name;
    std::string content;
    // Counts the terminator: a size of 4 takes at most three bytes a call, so "abcdef\n" comes out
    // as "abc", "def" and "\n".
    int32_t size;
    std::vector<std::string> lines;
};

const GetLineRow GET_LINE_ROWS[] = {
    {"line_ends_kept", "ab\r\ncd\n", 4096, {"ab\r\n", "cd\n"}},
    {"last_line_without_lf", "x\nlast", 4096, {"x\n", "last"}},
    {"long_line_in_pieces", "abcdef\n", 4, {"abc", "def", "\n"}},
    {"size_two_one_byte_a_line", "ab", 2, {"a", "b"}},
    {"empty_file", "", 4096, {}},
};

class StdioFileGetLine : public StdioFileTest, public testing::WithParamInterface<GetLineRow> {};

TEST_P(StdioFileGetLine, StoresLinesUpToSizeMinusOneThenEnds) {
    const GetLineRow& row = GetParam();
    write_raw("f", row.content);
    StdioFile file(path("f").c_str(), "r");
    ASSERT_TRUE(file.is_open());
    std::vector<char> buffer(static_cast<size_t>(row.size));
    for (const std::string& expected : row.lines) {
        ASSERT_EQ(file.get_line(buffer.data(), row.size), 0);
        EXPECT_EQ(std::string(buffer.data()), expected);
    }
    // One call more than there are lines gives the end, also when the last line had no LF. The
    // empty file has no lines and comes straight here.
    EXPECT_EQ(file.get_line(buffer.data(), row.size), -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, StdioFileGetLine, testing::ValuesIn(GET_LINE_ROWS),
                         testing_rows::RowName());

// Size 1 has room for a terminator only. The call fails, stores nothing and leaves the position at
// 0.
TEST_F(StdioFileTest, GetLineWithSizeOneReadsNothing) {
    write_raw("f", "ab\n");
    StdioFile file(path("f").c_str(), "r");
    char one = '#';
    EXPECT_EQ(file.get_line(&one, 1), -1);
    EXPECT_EQ(one, '#');
    EXPECT_EQ(file.position(), 0);
}

TEST_F(StdioFileTest, WriteFormatWritesThePrintfText) {
    {
        StdioFile file(path("f").c_str(), "w");
        ASSERT_TRUE(file.is_open());
        // The argument's own %d is plain text and is not expanded: four characters and the LF make
        // 5. With the 6 characters of "#-12|z" the position comes to 11.
        EXPECT_EQ(file.write_format("%s\n", "50%d"), 5);
        EXPECT_EQ(file.write_format("#%d|%c", -12, 'z'), 6);
        EXPECT_EQ(file.write_format("%s", ""), 0);
        EXPECT_EQ(file.position(), 11);
        // The destructor closes, and so flushes.
    }
    EXPECT_EQ(read_raw("f"), "50%d\n#-12|z");
}

// C stdio requires a flush or a positioning call when an update stream changes direction, and the
// test makes none itself. Trace: read "ab", write "XY" at 2, read "ef\n" from 4, write "Z" at 7.
TEST_F(StdioFileTest, ReadsAndWritesFollowEachOtherOnAnUpdateStream) {
    write_raw("f", "abcdef\n");
    StdioFile file(path("f").c_str(), "r+");
    ASSERT_TRUE(file.is_open());
    char buffer[8] = {};
    ASSERT_EQ(file.read_bytes(buffer, 2), 2);
    EXPECT_EQ(file.write_bytes("XY", 2), 2);
    EXPECT_EQ(file.position(), 4);
    ASSERT_EQ(file.get_line(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "ef\n");
    EXPECT_EQ(file.write_format("%s", "Z"), 1);
    EXPECT_EQ(file.flush(), 0);
    EXPECT_EQ(read_raw("f"), "abXYef\nZ");
}

// A BufferedSocket connected to peer.
class ConnectedClient {
public:
    // A constructor cannot use ASSERT macros, so the result is kept in connected for the test to
    // check.
    explicit ConnectedClient(const LoopbackPeer& peer) {
        connected = socket.connect("127.0.0.1", peer.port()) == 0;
    }
    BufferedSocket socket{"file"};
    bool connected = false;
};

TEST_F(StdioFileTest, BlocksRoundTripByteForByte) {
    // 100003 is 24 blocks of 4096 and 1699 bytes more, so the last block is a short one.
    const std::string bytes = random_bytes(100003);
    {
        // The locals of this block go in reverse order: the file closes first and is complete on
        // disk before read_raw looks at it, and the peer, which refers to bytes, goes last.
        LoopbackPeer peer([&bytes](int fd) { send_bytes(fd, bytes); });
        ConnectedClient client(peer);
        ASSERT_TRUE(client.connected);
        StdioFile file(path("in").c_str(), "w");
        ASSERT_TRUE(file.is_open());
        EXPECT_EQ(client.socket.receive_blocks(file), 100003);
        EXPECT_EQ(file.position(), 100003);
    }
    ASSERT_EQ(read_raw("in"), bytes);

    LoopbackPeer peer([](int) {});
    ConnectedClient client(peer);
    ASSERT_TRUE(client.connected);
    StdioFile file(path("in").c_str(), "r");
    ASSERT_TRUE(file.is_open());
    EXPECT_EQ(client.socket.send_blocks(file, 100003), 100003);
    EXPECT_EQ(file.position(), 100003);
    // The peer collects until the client closes, so the close has to come before received is asked
    // for.
    client.socket.close();
    EXPECT_EQ(peer.received(), bytes);
}

TEST_F(StdioFileTest, LinesRoundTripWithTheFileHoldingLf) {
    // Stored with LF this is 6 + 1 + 18 + 5 = 30 bytes. The CR inside the third line is not a line
    // end and survives both ways, while the unended last line gains an LF in the file and a CR LF
    // when sent.
    const std::string lines = "first\r\n\r\nthird\rstill third\r\nlast";
    {
        LoopbackPeer peer([&lines](int fd) { send_bytes(fd, lines); });
        ConnectedClient client(peer);
        ASSERT_TRUE(client.connected);
        StdioFile file(path("lines").c_str(), "w");
        ASSERT_TRUE(file.is_open());
        EXPECT_EQ(client.socket.receive_lines(file, nullptr), 30);
    }
    ASSERT_EQ(read_raw("lines"), "first\n\nthird\rstill third\nlast\n");

    LoopbackPeer peer([](int) {});
    ConnectedClient client(peer);
    ASSERT_TRUE(client.connected);
    StdioFile file(path("lines").c_str(), "r");
    ASSERT_TRUE(file.is_open());
    EXPECT_EQ(client.socket.send_lines(file, 30, nullptr), 0);
    EXPECT_EQ(file.position(), 30);
    client.socket.close();
    EXPECT_EQ(peer.received(), "first\r\n\r\nthird\rstill third\r\nlast\r\n");
}

}  // namespace
