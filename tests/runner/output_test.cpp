// The program's output buffer over a descriptor whose reader sees every write(2) on its own: a
// sequenced-packet socket keeps the boundaries of the writes.
#include "runner/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

class OutputTest : public testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
        writer = ends[0];
        reader = ends[1];
        // Room for every write of a test, so that none of them waits for the reader.
        const int size = 1 << 20;
        setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    void TearDown() override {
        if (writer >= 0) close(writer);
        close(reader);
    }

    // The writes that have reached the reader, one text each.
    std::vector<std::string> writes() {
        std::vector<std::string> got;
        std::vector<char> record(1 << 16);
        for (ssize_t n; (n = recv(reader, record.data(), record.size(), MSG_DONTWAIT)) > 0;)
            got.emplace_back(record.data(), static_cast<size_t>(n));
        return got;
    }

    int writer = -1;
    int reader = -1;
};

using Writes = std::vector<std::string>;

TEST_F(OutputTest, BufferedHoldsUntilFullThenWritesTheWholeBuffer) {
    Output out(writer);
    out.set_interactive(false);
    const std::string first(Output::SIZE - 1, 'a');
    out.put(first.data(), static_cast<int32_t>(first.size()));
    out.put_byte('b');
    out.before_wait();
    EXPECT_EQ(writes(), Writes{});
    out.put_text("cd");
    EXPECT_EQ(writes(), Writes{first + "b"});
    EXPECT_EQ(out.flush(), 0);
    EXPECT_EQ(writes(), Writes{"cd"});
    EXPECT_EQ(out.flush(), 0);
    EXPECT_EQ(writes(), Writes{});
}

TEST_F(OutputTest, BufferedWritesALongPutInBufferfuls) {
    Output out(writer);
    out.set_interactive(false);
    std::string text(3 * Output::SIZE + 10, ' ');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    out.put_text("<");
    out.put(text.data(), static_cast<int32_t>(text.size()));
    const std::string all = "<" + text;
    const auto size = static_cast<size_t>(Output::SIZE);
    EXPECT_EQ(writes(),
              (Writes{all.substr(0, size), all.substr(size, size), all.substr(2 * size, size)}));
    out.flush();
    EXPECT_EQ(writes(), Writes{all.substr(3 * size)});
}

TEST_F(OutputTest, InteractiveWritesEverythingHeldInOneWriteBeforeAWait) {
    Output out(writer);
    EXPECT_TRUE(out.interactive());
    out.put_text("Welcome\r\n");
    out.put_format("Command %i\n", 241);
    out.put_byte('$');
    out.put_byte(' ');
    EXPECT_EQ(writes(), Writes{});
    out.before_wait();
    EXPECT_EQ(writes(), Writes{"Welcome\r\nCommand 241\n$ "});
    out.before_wait();
    EXPECT_EQ(writes(), Writes{}) << "nothing held, nothing written";
}

TEST_F(OutputTest, FormatsAsPrintfWouldWhateverTheLength) {
    Output out(writer);
    const std::string path(3000, 'p');
    out.put_format("IAC %-5s %03i\n", "DO", 1);
    out.put_format("%c%c", 'x', 0);
    out.put_format("Data file %s error\n", path.c_str());
    // A wide character that the C locale cannot convert: nothing is added.
    out.put_format("x%ls", L"\u00e9");
    out.flush();
    EXPECT_EQ(writes(),
              Writes{"IAC DO    001\n" + std::string("x\0", 2) + "Data file " + path + " error\n"});
}

TEST_F(OutputTest, DestructionWritesWhatIsHeld) {
    {
        Output out(writer);
        out.set_interactive(false);
        out.put_text("last words");
    }
    EXPECT_EQ(writes(), Writes{"last words"});
}

TEST(OutputFailure, FailedWriteReportsErrnoAtEveryFlush) {
    // A descriptor that is not open: the write fails with EBADF.
    Output closed(-1);
    closed.put_text("lost");
    errno = 0;
    EXPECT_EQ(closed.flush(), -1);
    EXPECT_EQ(errno, EBADF);
    // The failure stays: the next flush fails as well.
    closed.put_text("next");
    errno = 0;
    EXPECT_EQ(closed.flush(), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(OutputTest, CloseWritesWhatIsHeldAndClosesTheDescriptor) {
    Output out(writer);
    out.set_interactive(false);
    out.put_text("the end");
    EXPECT_EQ(out.close(), 0);
    EXPECT_EQ(out.error(), 0);
    EXPECT_EQ(writes(), Writes{"the end"});
    EXPECT_EQ(fcntl(writer, F_GETFD), -1) << "the descriptor is still open";
    writer = -1;
    // Nothing is written after the close, and it is no error when nothing is put.
    EXPECT_EQ(out.flush(), 0);
}

TEST(OutputFailure, FirstErrorIsKeptAndNothingIsWrittenAfterIt) {
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    Output out(full);
    out.set_interactive(false);
    out.put_text("no room");
    EXPECT_EQ(out.flush(), -1);
    EXPECT_EQ(out.error(), ENOSPC);
    out.put_text("dropped too");
    errno = 0;
    EXPECT_EQ(out.flush(), -1);
    EXPECT_EQ(errno, ENOSPC);
    errno = 0;
    EXPECT_EQ(out.close(), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(fcntl(full, F_GETFD), -1) << "a failed output is still closed";
}

// A descriptor that does not block (set so by whoever shares it) makes a write wait until the
// reader takes bytes, never fail: every byte arrives, in order.
TEST(OutputFailure, DescriptorThatDoesNotBlockLosesNothing) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    std::string sent;
    for (int i = 0; sent.size() < (size_t{4} << 20); ++i) sent += std::to_string(i) + " ";
    std::string received;
    std::thread reader([&] {
        char chunk[65536];
        for (ssize_t n; (n = read(ends[1], chunk, sizeof chunk)) > 0;)
            received.append(chunk, static_cast<size_t>(n));
    });
    {
        Output out(ends[0]);
        out.set_interactive(false);
        out.put(sent.data(), static_cast<int32_t>(sent.size()));
        EXPECT_EQ(out.close(), 0);
    }
    reader.join();
    close(ends[1]);
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
}

}  // namespace
