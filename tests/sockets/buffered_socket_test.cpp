#include "sockets/buffered_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/rows.h"

namespace {

using testing_rows::operator<<;

using testing_support::listen_loopback;
using testing_support::LoopbackPeer;
using testing_support::receive_exactly;
using testing_support::send_bytes;

// A BufferedSocket whose receive buffer a test can look into.
class Probe : public BufferedSocket {
public:
    explicit Probe(const char* given) : BufferedSocket(given) {}
    int32_t buffered() const { return pending; }
    // A count of zero does not show whether the read position was rewound, so this is asked
    // separately.
    bool at_buffer_start() const { return read_pos == buffer; }
    int32_t domain_code() const { return domain; }
    int32_t type_code() const { return type; }
};

// The name sits in a writable array so that it can be changed after construction: a socket that
// had kept the pointer would now answer "XEL". No descriptor exists yet, hence -1.
TEST(BufferedSocketConstruction, CopiesTheNameAndStartsEmpty) {
    char given[] = "TEL";
    Probe socket(given);
    given[0] = 'X';
    EXPECT_STREQ(socket.get_name(), "TEL");
    EXPECT_NE(socket.get_name(), given);
    EXPECT_EQ(socket.domain_code(), 2);
    EXPECT_EQ(socket.type_code(), 1);
    EXPECT_EQ(socket.get_descriptor(), -1);
    EXPECT_EQ(socket.buffered(), 0);
    EXPECT_TRUE(socket.at_buffer_start());
}

// The failure value depends on the method. Those that return a byte count as their main result,
// read_block, send_all and send_format, answer 0, while the others, receive_some included, answer
// -1. A caller that tests just for -1 would miss a failed send_all.
TEST(BufferedSocketWithoutConnection, EveryTransferFails) {
    BufferedSocket socket("none");
    char line[16] = "unchanged";
    EXPECT_EQ(socket.receive_line(line, sizeof line), -1);
    EXPECT_STREQ(line, "unchanged");
    EXPECT_EQ(socket.get_char(), -1);
    EXPECT_EQ(socket.read_block(line, 4), 0);
    EXPECT_EQ(socket.receive_some(line, 4), -1);
    EXPECT_EQ(socket.send_all("abc", 3), 0);
    EXPECT_EQ(socket.send_line(""), -1);
    EXPECT_EQ(socket.send_line("x"), -1);
    EXPECT_EQ(socket.put_char(65), -1);
    EXPECT_EQ(socket.send_format("%d", 5), 0);
}

// Here read_block and send_all return 0 just as they do when a transfer fails, so the return value
// alone cannot tell the two apart; the untouched errno does. For receive_some, 0 already differs
// from the -1 it gives for a positive count.
TEST(BufferedSocketWithoutConnection, ZeroCountsMakeNoCall) {
    BufferedSocket socket("none");
    char block[1];
    // A call on descriptor -1 would set errno to EBADF.
    errno = 0;
    EXPECT_EQ(socket.read_block(block, 0), 0);
    EXPECT_EQ(socket.send_all("x", 0), 0);
    EXPECT_EQ(socket.read_block(block, -1), 0);
    EXPECT_EQ(socket.send_all("x", -1), 0);
    EXPECT_EQ(socket.receive_some(block, 0), 0);
    EXPECT_EQ(socket.receive_some(block, -1), 0);
    EXPECT_EQ(errno, 0);
}

// A Probe connected to a host end on 127.0.0.1 that the test drives from its own thread: what the
// host sends is in the client's socket before the client reads it.
class BufferedConnection : public testing::Test {
protected:
    // The listener comes first because connect needs its port. One thread can connect and then
    // accept, since the kernel completes the connection while it waits in the listener's queue. A
    // failed ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override {
        int32_t port = 0;
        listener = listen_loopback(&port);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(client.connect("127.0.0.1", port), 0);
        host = accept(listener, nullptr, nullptr);
        ASSERT_GE(host, 0);
    }
    // host is -1 when SetUp stopped early or when a test closed it itself. Such a test must set it
    // back to -1, or this would close a number that may since have been given out again.
    void TearDown() override {
        if (host >= 0) ::close(host);
        ::close(listener);
    }

    // The ASSERT leaves just this helper, not the calling test, which goes on after the failure is
    // recorded.
    void host_sends(const std::string& bytes) { ASSERT_TRUE(send_bytes(host, bytes)); }
    // Shuts the sending direction alone: the client reads what was sent earlier and then the end
    // of the stream, while the descriptor stays valid for TearDown.
    void host_closes() { shutdown(host, SHUT_WR); }

    // One receive_line into a destination of exactly size bytes, filled with '#' beforehand:
    // success when it returns 0 and the destination holds expected and a NUL.
    testing::AssertionResult receives_line(int32_t size, const std::string& expected) {
        std::vector<char> destination(static_cast<size_t>(size), '#');
        const int result = client.receive_line(destination.data(), size);
        const std::string stored(destination.begin(), destination.end());
        if (result != 0) return testing::AssertionFailure() << "result " << result;
        // The length check must come first, as it keeps stored[expected.size()] inside the vector.
        // The comparison goes by length and not as a C string, so an expected line may itself
        // contain NUL bytes.
        if (expected.size() >= stored.size() || stored.compare(0, expected.size(), expected) != 0 ||
            stored[expected.size()] != '\0') {
            return testing::AssertionFailure() << "stored " << testing::PrintToString(stored);
        }
        return testing::AssertionSuccess();
    }
    // Success when receive_line returns -1 and leaves the destination as it was.
    testing::AssertionResult receives_no_line(int32_t size) {
        std::vector<char> destination(static_cast<size_t>(size), '#');
        const int result = client.receive_line(destination.data(), size);
        if (result != -1) return testing::AssertionFailure() << "result " << result;
        if (destination != std::vector<char>(static_cast<size_t>(size), '#')) {
            return testing::AssertionFailure() << "destination touched";
        }
        return testing::AssertionSuccess();
    }

    Probe client{"TEST"};
    int listener = -1;
    int host = -1;
};

// One scenario: the host sends sent and closes, then receive_line is called with size until the
// entries of lines have come back in order. After them the next call must return -1.
struct LineRow {
    const char* name;
    std::string sent;
    int32_t size;
    std::vector<std::string> lines;
};

// A destination of size bytes holds size - 1 characters and the NUL. With size 3, "abcd\n" gives
// "ab", "cd" and then "" for the LF left over. "ab\r\n" gives "ab", and the remaining CR LF counts
// as an empty line. The 5000 characters in the last row split into 4095 + 905, with the CR LF
// removed from the second piece. Strings with an embedded NUL need an explicit length, because
// construction from a plain literal stops at the first NUL.
const LineRow LINE_ROWS[] = {
    {"crlf_then_lf", "ab\r\ncd\n", 4096, {"ab", "cd"}},
    {"last_line_delivered_at_close", "xyz", 4096, {"xyz"}},
    {"lone_cr_kept", "ab\rc", 4096, {"ab\rc"}},
    {"only_cr_before_lf_removed", "a\r\r\n\rb\n", 4096, {"a\r", "\rb"}},
    {"pieces_of_size_minus_one", "abcd\n", 3, {"ab", "cd", ""}},
    {"exactly_size_minus_one", "abc\n", 4, {"abc", ""}},
    {"lf_alone", "\n", 4096, {""}},
    {"cr_lf_alone", "\r\n", 4096, {""}},
    {"cr_lf_split_by_size", "ab\r\n", 3, {"ab", ""}},
    {"size_two", "ab\n", 2, {"a", "b", ""}},
    {"nul_bytes_copied", std::string("a\0b\n", 4), 4096, {std::string("a\0b", 3)}},
    {"gathered_across_receives",
     std::string(6000, 'x') + "\nend\n",
     8192,
     {std::string(6000, 'x'), "end"}},
    {"long_line_in_pieces",
     std::string(5000, 'y') + "\r\n",
     4096,
     {std::string(4095, 'y'), std::string(905, 'y')}},
};

class ReceiveLine : public BufferedConnection, public testing::WithParamInterface<LineRow> {};

// The host sends before anything is read on the same thread, so a row has to fit into the kernel's
// socket buffers. The loop stops at the first wrong line, as those after it would be out of step.
// The second check for no line shows that the end of the stream stays the answer.
TEST_P(ReceiveLine, DeliversTheLinesThenEnds) {
    const LineRow& row = GetParam();
    host_sends(row.sent);
    host_closes();
    for (const std::string& expected : row.lines) ASSERT_TRUE(receives_line(row.size, expected));
    EXPECT_TRUE(receives_no_line(row.size));
    EXPECT_TRUE(receives_no_line(row.size));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveLine, testing::ValuesIn(LINE_ROWS), testing_rows::RowName());

// Size 1 has room for the NUL alone, so no character can be handed over and the result is -1. The
// call still brings the three bytes into the buffer, and the second call neither adds to them nor
// takes from them. Other tests can use this to load the buffer without consuming it.
TEST_F(BufferedConnection, SizeOneReceivesOnceAndConsumesNothing) {
    host_sends("hi\n");
    char one = '#';
    EXPECT_EQ(client.receive_line(&one, 1), -1);
    EXPECT_EQ(one, '#');
    EXPECT_EQ(client.buffered(), 3);
    EXPECT_EQ(client.receive_line(&one, 1), -1);
    EXPECT_EQ(client.buffered(), 3);

    EXPECT_TRUE(receives_line(16, "hi"));
}

TEST_F(BufferedConnection, AFullPieceComesBackWithoutAnotherReceive) {
    // The host sends exactly size - 1 bytes and then waits. Any further receive would block; the
    // receive time-out turns such a receive into a failure instead of a hang.
    const timeval limit{2, 0};
    ASSERT_EQ(setsockopt(client.get_descriptor(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit),
              0);
    host_sends("abc");
    ASSERT_TRUE(receives_line(4, "abc"));
    // The LF that arrives later is returned as an empty line of its own, just as when it arrives
    // together with the text in the exactly_size_minus_one row.
    host_sends("\n");
    EXPECT_TRUE(receives_line(4, ""));
}

// An orderly end of the stream delivers an unfinished last line, but a failed receive must not.
// The size 1 call first places "abc" in the buffer. The next call finds no LF there, receives
// again and meets the reset.
TEST_F(BufferedConnection, ReceiveFailureDropsTheGatheredBytes) {
    host_sends("abc");
    char one;
    ASSERT_EQ(client.receive_line(&one, 1), -1);
    ASSERT_EQ(client.buffered(), 3);

    // Closing with lingering on and a zero time resets the connection.
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(host, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ::close(host);
    host = -1;

    errno = 0;
    char line[64];
    EXPECT_EQ(client.receive_line(line, sizeof line), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(client.buffered(), 0);
    // Had "abc" been kept, a later call that found the end of the stream could pass it off as a
    // complete last line.
    EXPECT_TRUE(receives_no_line(64)) << "the gathered bytes came back";
}

// With an empty buffer, get_char takes a single byte from the socket and leaves the buffer empty.
// Bytes come back as 0 to 255, so 0xff gives 255 and cannot be mistaken for the -1 that marks the
// end.
TEST_F(BufferedConnection, GetCharNeverReadsAhead) {
    host_sends(std::string("a\xff\0", 3));
    EXPECT_EQ(client.get_char(), 'a');
    EXPECT_EQ(client.buffered(), 0);

    // What follows is still in the socket, for a wait and for the next receive.
    EXPECT_EQ(client.wait_readable(0), 1);
    char rest[8];
    // MSG_PEEK leaves the two bytes in the socket for the get_char calls below, and MSG_DONTWAIT
    // makes the check fail instead of hang if they are gone.
    EXPECT_EQ(recv(client.get_descriptor(), rest, sizeof rest, MSG_PEEK | MSG_DONTWAIT), 2);

    EXPECT_EQ(client.get_char(), 255);
    EXPECT_EQ(client.get_char(), 0);
    host_closes();
    EXPECT_EQ(client.get_char(), -1);
}

TEST_F(BufferedConnection, BufferedBytesComeFirstThenTheConnection) {
    // The literal is split because B and C are hex digits: written as one, "\xffBC" would be read
    // as a single escape that is too large for a char.
    host_sends(
        "line\nA\xff"
        "BC");
    ASSERT_TRUE(receives_line(4096, "line"));
    ASSERT_EQ(client.buffered(), 4);

    EXPECT_EQ(client.get_char(), 'A');
    EXPECT_EQ(client.get_char(), 255);
    host_sends("DE");
    host_closes();
    char block[16];
    // "BC" comes from the buffer and "DE" from the connection. The host has to close first:
    // read_block goes on receiving until its count is reached or the stream ends, and here 16
    // bytes were asked for and 4 exist.
    ASSERT_EQ(client.read_block(block, sizeof block), 4);
    EXPECT_EQ(std::string(block, 4), "BCDE");
    EXPECT_EQ(client.buffered(), 0);
    EXPECT_EQ(client.read_block(block, sizeof block), 0);
    EXPECT_EQ(client.get_char(), -1);
}

// First "AB" is taken from the buffer and C stays. The next call for 3 bytes joins that C with D
// and E from the connection, and F must still be the next byte.
TEST_F(BufferedConnection, ReadBlockStopsAtItsCount) {
    host_sends("line\nABC");
    ASSERT_TRUE(receives_line(4096, "line"));
    char block[8] = {};
    ASSERT_EQ(client.read_block(block, 2), 2);
    EXPECT_EQ(std::string(block, 2), "AB");
    EXPECT_EQ(client.buffered(), 1);

    host_sends("DEFG");
    ASSERT_EQ(client.read_block(block, 3), 3);
    EXPECT_EQ(std::string(block, 3), "CDE");
    EXPECT_EQ(client.get_char(), 'F');
}

// Where read_block would go on to the connection to fill its count, receive_some returns whatever
// the buffer holds, up to the count. Five buffered bytes therefore come back as 3 and then 2, and
// "FG" needs a third call.
TEST_F(BufferedConnection, ReceiveSomeTakesTheBufferedBytesWithoutAReceive) {
    host_sends("line\nABCDE");
    ASSERT_TRUE(receives_line(4096, "line"));
    ASSERT_EQ(client.buffered(), 5);
    host_sends("FG");

    char block[16];
    ASSERT_EQ(client.receive_some(block, 3), 3);
    EXPECT_EQ(std::string(block, 3), "ABC");
    // Only the rest of the buffer, although more is waiting in the socket.
    ASSERT_EQ(client.receive_some(block, sizeof block), 2);
    EXPECT_EQ(std::string(block, 2), "DE");
    EXPECT_EQ(client.buffered(), 0);
    ASSERT_EQ(client.receive_some(block, sizeof block), 2);
    EXPECT_EQ(std::string(block, 2), "FG");
}

TEST_F(BufferedConnection, ReceiveSomeIsOneReceiveOfWhatHasArrived) {
    host_sends(std::string("a\xff\0bcd", 6));
    // Once the bytes are in the socket, one receive takes what fits and leaves the rest there.
    char block[4];
    char peeked[8];
    // Peeking takes nothing out, so this repeats until all six bytes have arrived. Without it the
    // receive below could find fewer than four.
    while (recv(client.get_descriptor(), peeked, sizeof peeked, MSG_PEEK) < 6) {}
    ASSERT_EQ(client.receive_some(block, sizeof block), 4);
    EXPECT_EQ(std::string(block, 4), std::string("a\xff\0b", 4));
    // The bytes go into the destination without passing through the buffer: 4 of 6 are taken, and
    // the other 2 are still in the socket.
    EXPECT_EQ(client.buffered(), 0);
    EXPECT_EQ(recv(client.get_descriptor(), peeked, sizeof peeked, MSG_PEEK | MSG_DONTWAIT), 2);
    ASSERT_EQ(client.receive_some(block, sizeof block), 2);
    EXPECT_EQ(std::string(block, 2), "cd");

    host_closes();
    // At the end of the stream receive_some gives 0 and keeps -1 for failures, unlike receive_line
    // and get_char, which answer -1 at the end.
    EXPECT_EQ(client.receive_some(block, sizeof block), 0);
    EXPECT_EQ(client.receive_some(block, sizeof block), 0);
}

TEST_F(BufferedConnection, ReceiveSomeFailureIsMinusOneWithErrno) {
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(host, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ::close(host);
    host = -1;
    // The reset has arrived once the socket reads as ready.
    ASSERT_EQ(client.wait_readable(5), 1);
    errno = 0;
    char block[8];
    EXPECT_EQ(client.receive_some(block, sizeof block), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

// Resetting must clear the count and also rewind the read position. The bytes of "DROP" are lost
// for good, since they had already left the socket, and the next byte read is the newly sent K.
TEST_F(BufferedConnection, ResetBufferDropsBufferedBytes) {
    host_sends("l\nDROP");
    ASSERT_TRUE(receives_line(4096, "l"));
    ASSERT_EQ(client.buffered(), 4);
    client.reset_buffer();
    EXPECT_EQ(client.buffered(), 0);
    EXPECT_TRUE(client.at_buffer_start());

    host_sends("K");
    host_closes();
    EXPECT_EQ(client.get_char(), 'K');
    EXPECT_EQ(client.get_char(), -1);
}

// An empty text still sends its line end, so the host gets 2 + 7 = 9 bytes.
TEST_F(BufferedConnection, SendLineEndsWithCrLf) {
    EXPECT_EQ(client.send_line(""), 0);
    EXPECT_EQ(client.send_line("hello"), 0);
    EXPECT_EQ(receive_exactly(host, 9), "\r\nhello\r\n");
}

// With its CR LF a text of 4094 characters makes exactly 4096 bytes; 4093 and 4095 lie one to each
// side, and 9000 needs more than two such blocks. Each length gets its own letter, for example
// 4093 % 26 = 11 gives 'l', so mixed-up or missing parts show in the comparison.
TEST_F(BufferedConnection, SendLineOfEveryLengthAroundTheBufferSize) {
    std::string expected;
    for (const size_t length : {size_t{4093}, size_t{4094}, size_t{4095}, size_t{9000}}) {
        const std::string text(length, static_cast<char>('a' + length % 26));
        EXPECT_EQ(client.send_line(text.c_str()), 0);
        expected += text + "\r\n";
    }
    EXPECT_EQ(receive_exactly(host, expected.size()), expected);
}

// For example 321 is 256 + 65 and sends 'A', and 0x12345678 sends 0x78, 'x'. For -1 the returned
// value equals the failure value, so the byte the host reads is what proves that send.
TEST_F(BufferedConnection, PutCharSendsTheLowByteAndReturnsTheValue) {
    struct Row {
        int32_t value;
        char byte;
    };
    const Row rows[] = {{255, '\xff'}, {321, 'A'}, {-1, '\xff'}, {0, '\0'}, {0x12345678, 'x'}};
    std::string expected;
    for (const Row& row : rows) {
        EXPECT_EQ(client.put_char(row.value), row.value);
        expected += row.byte;
    }
    EXPECT_EQ(receive_exactly(host, expected.size()), expected);
}

// The first call formats 'A', NUL, 'B' but sends and counts the 'A' alone. The failed call returns
// 0 and must send nothing, which the host confirms: 1 + 5 + 3 = 9 bytes with no stray x among
// them.
TEST_F(BufferedConnection, SendFormatSendsUpToTheFirstNul) {
    EXPECT_EQ(client.send_format("%c%c%c", 65, 0, 66), 1);
    EXPECT_EQ(client.send_format("%s=%d;", "n", 42), 5);
    // A wide character the C locale cannot convert makes the formatting fail.
    EXPECT_EQ(client.send_format("x%ls", L"\u00e9"), 0);
    EXPECT_EQ(client.send_line("!"), 0);
    EXPECT_EQ(receive_exactly(host, 9), "An=42;!\r\n");
}

// The second text has exactly 4095 characters and goes out whole. In total the host reads 2 * 4095
// + 3 = 8193 bytes.
TEST_F(BufferedConnection, SendFormatCutsALongTextTo4095Characters) {
    const std::string text(5000, 'z');
    EXPECT_EQ(client.send_format("%s", text.c_str()), 4095);
    EXPECT_EQ(client.send_format("%s", text.substr(0, 4095).c_str()), 4095);
    EXPECT_EQ(client.send_line("."), 0);
    EXPECT_EQ(receive_exactly(host, 8193), std::string(8190, 'z') + ".\r\n");
}

// This much data could fill the kernel's buffers and block a thread that also had to do the
// reading, so a LoopbackPeer takes the place of the fixture.
TEST(BufferedSocketSendAll, SendsEveryByteInOrder) {
    std::string data(300000, '\0');
    // The pattern repeats after 251 bytes, which does not divide block sizes such as 4096, so a
    // block that is lost, doubled or out of order changes the data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
    LoopbackPeer peer([](int) {});
    BufferedSocket client("bulk");
    ASSERT_EQ(client.connect("127.0.0.1", peer.port()), 0);
    EXPECT_EQ(client.send_all(data.data(), static_cast<int32_t>(data.size())),
              static_cast<int32_t>(data.size()));
    EXPECT_EQ(client.close(), 0);
    EXPECT_EQ(peer.received(), data);
}

// Deleting through a Socket pointer reaches the derived part thanks to a virtual destructor. The
// descriptor number is noted beforehand because the object is gone afterwards, and the host asks
// for one byte and gets none, which is the end of the stream.
TEST(BufferedSocketDestruction, ThroughABasePointerClosesTheConnection) {
    int32_t port = 0;
    const int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    std::unique_ptr<Socket> socket = std::make_unique<BufferedSocket>("base");
    ASSERT_EQ(socket->connect("127.0.0.1", port), 0);
    const int held = socket->get_descriptor();
    const int host = accept(listener, nullptr, nullptr);
    ASSERT_GE(host, 0);

    socket.reset();
    EXPECT_EQ(fcntl(held, F_GETFD), -1);
    EXPECT_EQ(receive_exactly(host, 1), "");
    ::close(host);
    ::close(listener);
}

}  // namespace
