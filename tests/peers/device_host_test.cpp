// The simulated device against a raw client on loopback: what it sends for what the client types.

#include "hosts/device_host.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/peers/transcript.h"
#include "tests/support/loopback.h"

using namespace std::string_literals;
using testing_support::connect_loopback;
using testing_support::receive_exactly;
using testing_support::receive_until_close;
using testing_support::send_bytes;

namespace {

// IAC DO TERMINAL-TYPE, IAC DO NAWS, IAC WILL ECHO, IAC WILL SUPPRESS-GO-AHEAD.
const std::string kOpening = "\xFF\xFD\x18\xFF\xFD\x1F\xFF\xFB\x01\xFF\xFB\x03"s;

struct Conversation {
    const char* name;
    std::string typed;                // everything the client sends; then it stops sending
    std::vector<std::string> shown;   // what the device sends after its banner, in pieces
    bool logged_in;
    int32_t failed_logins;
    std::vector<std::string> commands;
    bool said_exit;
};

const Conversation kConversations[] = {
    {"login_and_every_command",
     "admin\r\nquilder\r\nshow version\r\nshow   clock\r\nbogus\r\n\r\nexit\r\n",
     {"Username: admin\r\nPassword: \r\n\r\ndemo-router# show version\r\n"
      "Demo Router Software, Version 1.0 (simulated)\r\n",
      "demo-router# show   clock\r\n", " UTC ",
      "demo-router# bogus\r\n% Unknown command\r\ndemo-router# \r\ndemo-router# exit\r\n"},
     true, 0, {"show version", "show   clock", "bogus", "", "exit"}, true},
    {"wrong_password_asks_again",
     "admin\r\nsecret\r\nadmin\r\nquilder\r\nexit\r\n",
     {"Username: admin\r\nPassword: \r\n% Login invalid\r\n\r\n"
      "Username: admin\r\nPassword: \r\n\r\ndemo-router# exit\r\n"},
     true, 1, {"exit"}, true},
    {"third_wrong_login_closes",
     "a\r\n1\r\nb\r\n2\r\nadmin\r\nQuilder\r\nadmin\r\nquilder\r\n",
     {"Username: a\r\nPassword: \r\n% Login invalid\r\n\r\n"
      "Username: b\r\nPassword: \r\n% Login invalid\r\n\r\n"
      "Username: admin\r\nPassword: \r\n% Login invalid\r\n\r\n"},
     false, 3, {}, false},
    // Negotiation answers, a subnegotiation and a NOP inside words, and every line end.
    {"telnet_commands_and_line_ends_are_not_text",
     "\xFF\xFC\x18\xFF\xFC\x1F" "ad\xFF\xFA\x18\x00xterm\xFF\xF0min\r\0quilder\n"
     "sh\xFF\xF1ow version\r\nexit\r\n"s,
     {"Username: admin\r\nPassword: \r\n\r\ndemo-router# show version\r\nDemo Router Software",
      "demo-router# exit\r\n"},
     true, 0, {"show version", "exit"}, true},
    {"client_leaving_ends_the_session",
     "admin\r\n",
     {"Username: admin\r\nPassword: "},
     false, 0, {}, false},
};

void PrintTo(const Conversation& c, std::ostream* out) { *out << c.name; }

class DeviceConversation : public testing::TestWithParam<Conversation> {};

TEST_P(DeviceConversation, AnswersAsTyped) {
    const Conversation& c = GetParam();
    DeviceHost device(0);
    ASSERT_TRUE(device.listening());
    device.start();
    const int client = connect_loopback(device.port());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(send_bytes(client, c.typed));
    shutdown(client, SHUT_WR);
    const std::string shown = receive_until_close(client, 10000);
    close(client);
    const DeviceOutcome& outcome = device.finish();

    const std::string start = kOpening + DEVICE_BANNER;
    ASSERT_EQ(shown.substr(0, start.size()), start);
    expect_pieces(shown, start.size(), c.shown);
    EXPECT_EQ(outcome.sent, shown);
    EXPECT_EQ(outcome.received, c.typed);
    EXPECT_EQ(outcome.logged_in, c.logged_in);
    EXPECT_EQ(outcome.failed_logins, c.failed_logins);
    EXPECT_EQ(outcome.commands, c.commands);
    EXPECT_EQ(outcome.said_exit, c.said_exit);
    EXPECT_FALSE(outcome.timed_out);
}

INSTANTIATE_TEST_SUITE_P(Device, DeviceConversation, testing::ValuesIn(kConversations),
                         [](const testing::TestParamInfo<Conversation>& row) {
                             return std::string(row.param.name);
                         });

// The user name is echoed as it is typed, before its line ends; a client that then types
// nothing more is closed on at the idle limit.
TEST(Device, EchoesAsTypedAndClosesWhenIdle) {
    DeviceHost device(0, 300);
    ASSERT_TRUE(device.listening());
    device.start();
    const int client = connect_loopback(device.port());
    ASSERT_GE(client, 0);
    const std::string until_prompt = kOpening + DEVICE_BANNER + "Username: ";
    ASSERT_EQ(receive_exactly(client, until_prompt.size()), until_prompt);
    ASSERT_TRUE(send_bytes(client, "adm"));
    EXPECT_EQ(receive_exactly(client, 3), "adm");
    EXPECT_EQ(receive_until_close(client, 10000), "\r\n% Idle timeout, closing the session\r\n");
    close(client);
    const DeviceOutcome& outcome = device.finish();
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_FALSE(outcome.logged_in);
}

}  // namespace
