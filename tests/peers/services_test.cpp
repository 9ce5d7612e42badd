// The socket library against real services, reached by the names of the service table: daytime
// and time built into a real superserver, and a real HTTP server.

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "sockets/buffered_socket.h"
#include "sockets/stdio_file.h"
#include "tests/peers/peers.h"

namespace {

// RFC 868 counts seconds from 1900; the system clock from 1970.
constexpr int64_t SECONDS_1900_TO_1970 = 2208988800LL;
// How far a service's clock may be from the test's: the same machine's clock, read a moment
// apart.
constexpr int64_t CLOCK_SLACK_S = 120;

// Reads in binary mode, so no byte is translated. A file that cannot be opened gives an empty
// string rather than a failure, which the caller's own checks must then catch.
std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs inetd with its two built-in services on 13 and 37, the well-known ports that the names
// daytime and time stand for.
class InetdServices : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        if (!HasFatalFailure()) locate(INETUTILS_INETD, &inetd);
        // An ASSERT or a skip inside a called function leaves only that function, so the state is
        // asked again here before anything is started.
        if (HasFatalFailure() || IsSkipped()) return;
        const std::string config = write_file("inetd.conf",
                                              "daytime stream tcp nowait root internal\n"
                                              "time stream tcp nowait root internal\n");
        ASSERT_TRUE(serve({inetd, "-d", "-p", folder() + "/inetd.pid", config}, {13, 37}));
    }
    std::string inetd;
};

TEST_F(InetdServices, DaytimeGivesTheDateAsOneLine) {
    BufferedSocket day("DAY");
    ASSERT_EQ(day.connect_service("127.0.0.1", "daytime"), 0);
    limit_waits(day.get_descriptor());
    char line[256];
    ASSERT_EQ(day.receive_line(line, sizeof line), 0);
    tm when{};
    // strptime returns where it stopped: an empty rest shows that the line held the date and
    // nothing more, not even a line ending.
    const char* rest = strptime(line, "%a %b %d %H:%M:%S %Y", &when);
    ASSERT_NE(rest, nullptr) << "not a date: " << line;
    EXPECT_STREQ(rest, "");
    // With -1, mktime works out itself whether summer time applies. The 0 left by the initialiser
    // would mean standard time and, in summer, put the result 3600 seconds off, far beyond
    // CLOCK_SLACK_S.
    when.tm_isdst = -1;
    EXPECT_LE(std::llabs(static_cast<long long>(std::mktime(&when) - std::time(nullptr))),
              CLOCK_SLACK_S)
        << line;
    EXPECT_EQ(day.receive_line(line, sizeof line), -1) << "the service should have closed";
}

TEST_F(InetdServices, TimeGivesSecondsSince1900) {
    BufferedSocket clock("TIME");
    ASSERT_EQ(clock.connect_service("127.0.0.1", "time"), 0);
    limit_waits(clock.get_descriptor());
    // Unsigned, so that a byte of 128 or more does not turn negative when widened.
    unsigned char bytes[4];
    ASSERT_EQ(clock.read_block(reinterpret_cast<char*>(bytes), 4), 4);
    // The most significant byte comes first. Each is widened before its shift, since the top one
    // would overflow a 32-bit int: 131, 170, 126, 128 gives 2208988800, the start of 1970.
    const int64_t since_1900 = (int64_t{bytes[0]} << 24) | (int64_t{bytes[1]} << 16) |
                               (int64_t{bytes[2]} << 8) | int64_t{bytes[3]};
    EXPECT_LE(
        std::llabs(static_cast<long long>(since_1900 - SECONDS_1900_TO_1970 - std::time(nullptr))),
        CLOCK_SLACK_S);
}

class BusyboxHttpd : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        if (!HasFatalFailure()) locate(BUSYBOX_HTTPD, &busybox);
        if (HasFatalFailure() || IsSkipped()) return;
        // Several blocks and a short one, with every byte value, NUL, CR, LF and 255 included.
        std::mt19937 random(7);
        // The fixed seed makes the same 13522 bytes on each run; the cast keeps the low byte of
        // each number.
        for (int i = 0; i < 3 * 4096 + 1234; ++i) page.push_back(static_cast<char>(random()));
        // A directory of its own keeps the test's other files out of what httpd serves.
        const std::string www = folder() + "/www";
        ASSERT_TRUE(std::filesystem::create_directory(www));
        // The temporary stream is closed at the end of this statement, so the page is complete on
        // disk before httpd starts.
        std::ofstream(www + "/page.bin", std::ios::binary) << page;
        ASSERT_TRUE(serve({busybox, "httpd", "-f", "-p", "127.0.0.1:80", "-h", www}, {80}));
    }
    std::string busybox;
    std::string page;
};

TEST_F(BusyboxHttpd, FetchedPageIsTheFileServedByteForByte) {
    BufferedSocket web("WEB");
    ASSERT_EQ(web.connect_service("127.0.0.1", "http"), 0);
    limit_waits(web.get_descriptor());
    // The text that the format below must expand to; only its length is used, as the count
    // send_format should return.
    const std::string request = "GET /page.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(web.send_format("GET /%s HTTP/1.0\r\nHost: %s\r\n\r\n", "page.bin", "127.0.0.1"),
              static_cast<int32_t>(request.size()));
    const std::string saved = folder() + "/fetched";
    StdioFile file(saved.c_str(), "w");
    ASSERT_TRUE(file.is_open());
    const int32_t got = web.receive_blocks(file);
    // Closing writes out what stdio still buffers; the file is read back only after that.
    ASSERT_EQ(file.close(), 0);

    const std::string response = read_whole(saved);
    EXPECT_EQ(got, static_cast<int32_t>(response.size()));
    // The first blank line ends the header. The page may hold the same four bytes, but only later,
    // so the body starts at body + 4.
    const size_t body = response.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << "no header in: " << response.substr(0, 200);
    const std::string header = response.substr(0, body);
    EXPECT_EQ(header.rfind("HTTP/1.", 0), 0u) << header;
    EXPECT_NE(header.find(" 200 "), std::string::npos) << header;
    EXPECT_NE(header.find("Content-Length: " + std::to_string(page.size())), std::string::npos)
        << header;
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not kilobytes of
    // binary data.
    EXPECT_TRUE(response.compare(body + 4, std::string::npos, page) == 0)
        << "the body differs from the file served (" << response.size() - body - 4 << " of "
        << page.size() << " bytes)";
}

}  // namespace
