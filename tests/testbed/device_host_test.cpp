// The simulated device against a raw client on loopback: what it sends for what the client types.

#include "testbed/device_host.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/rows.h"
#include "tests/support/transcript.h"
#include "tests/testbed/device_listing.h"

using namespace std::string_literals;
using testing_support::connect_loopback;
using testing_support::receive_exactly;
using testing_support::receive_until_close;
using testing_support::send_bytes;

namespace {

using testing_rows::operator<<;

// IAC DO TERMINAL-TYPE, IAC DO NAWS, IAC WILL ECHO, IAC WILL SUPPRESS-GO-AHEAD.
const std::string OPENING = "\xFF\xFD\x18\xFF\xFD\x1F\xFF\xFB\x01\xFF\xFB\x03"s;

// Starts the device, types typed all at once, stops sending and keeps in *shown what the device
// sends until it closes.
void converse(DeviceHost& device, const std::string& typed, std::string* shown) {
    ASSERT_TRUE(device.listening());
    device.start();
    const int client = connect_loopback(device.port());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(send_bytes(client, typed));
    shutdown(client, SHUT_WR);
    *shown = receive_until_close(client, 10000);
    close(client);
}

struct Conversation {
    const char* name;
    std::string typed;               // everything the client sends; then it stops sending
    std::vector<std::string> shown;  // what the device sends after its banner, in pieces
    bool logged_in;
    int32_t failed_logins;
    std::vector<std::string> commands;
    bool said_exit;
};

const Conversation CONVERSATIONS[] = {
    {"login_and_every_command",
     "admin\r\nquilder\r\nshow version\r\nshow   clock\r\nbogus\r\n\r\nexit\r\n",
     {"Username: admin\r\nPassword: \r\n\r\ndemo-router# show version\r\n"
      "Demo Router Software, Version 1.0 (simulated)\r\n",
      "demo-router# show   clock\r\n", " UTC ",
      "demo-router# bogus\r\n% Unknown command\r\ndemo-router# \r\ndemo-router# exit\r\n"},
     true,
     0,
     {"show version", "show   clock", "bogus", "", "exit"},
     true},
    {"wrong_password_asks_again",
     "admin\r\nsecret\r\nadmin\r\nquilder\r\nexit\r\n",
     {"Username: admin\r\nPassword: \r\n% Login invalid\r\n\r\n"
      "Username: admin\r\nPassword: \r\n\r\ndemo-router# exit\r\n"},
     true,
     1,
     {"exit"},
     true},
    {"third_wrong_login_closes",
     "a\r\n1\r\nb\r\n2\r\nadmin\r\nQuilder\r\nadmin\r\nquilder\r\n",
     {"Username: a\r\nPassword: \r\n% Login invalid\r\n\r\n"
      "Username: b\r\nPassword: \r\n% Login invalid\r\n\r\n"
      "Username: admin\r\nPassword: \r\n% Login invalid\r\n\r\n"},
     false,
     3,
     {},
     false},
    // Negotiation answers, a subnegotiation and a NOP inside words, and every line end.
    {"telnet_commands_and_line_ends_are_not_text",
     "\xFF\xFC\x18\xFF\xFC\x1F"
     "ad\xFF\xFA\x18\x00xterm\xFF\xF0min\r\0quilder\n"
     "sh\xFF\xF1ow version\r\nexit\r\n"s,
     {"Username: admin\r\nPassword: \r\n\r\ndemo-router# show version\r\nDemo Router Software",
      "demo-router# exit\r\n"},
     true,
     0,
     {"show version", "exit"},
     true},
    {"client_leaving_ends_the_session",
     "admin\r\n",
     {"Username: admin\r\nPassword: "},
     false,
     0,
     {},
     false},
};

class DeviceConversation : public testing::TestWithParam<Conversation> {};

TEST_P(DeviceConversation, AnswersAsTyped) {
    const Conversation& c = GetParam();
    DeviceHost device(0);
    std::string shown;
    ASSERT_NO_FATAL_FAILURE(converse(device, c.typed, &shown));
    const DeviceOutcome& outcome = device.finish();

    const std::string start = OPENING + DEVICE_BANNER;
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

INSTANTIATE_TEST_SUITE_P(Device, DeviceConversation, testing::ValuesIn(CONVERSATIONS),
                         testing_rows::RowName());

TEST(Device, RunningConfigIsTwoHundredLinesWithoutThePrompt) {
    const std::vector<std::string> lines = device_running_config();
    EXPECT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.back(), "end");
    for (const std::string& line : lines) EXPECT_EQ(line.find("# "), std::string::npos) << line;
    EXPECT_EQ(device_more_erasure(), "\b\b\b\b\b\b\b\b\b\b          \b\b\b\b\b\b\b\b\b\b");
}

struct Listing {
    const char* name;
    std::string command;  // as typed at the prompt, line end included
    std::string keys;     // typed one after another at the pager prompts
    size_t pages;         // pages shown
};

const Listing LISTINGS[] = {
    {"a_space_at_every_prompt_gives_every_page", "show running-config\r\n", "         ", 10},
    {"show_run_is_the_same", "show   run\r\n", "         ", 10},
    {"another_key_ends_the_listing", "show run\r\n", "  q", 3},
    {"enter_ends_it_with_its_line_end", "show run\r\n", "\r\n", 1},
};

class DeviceListing : public testing::TestWithParam<Listing> {};

// Every key goes to the pager; after the listing the device prompts again, in the same line.
TEST_P(DeviceListing, PagesTheRunningConfig) {
    const Listing& l = GetParam();
    DeviceHost device(0);
    std::string shown;
    ASSERT_NO_FATAL_FAILURE(
        converse(device, "admin\r\nquilder\r\n" + l.command + l.keys + "exit\r\n", &shown));
    const DeviceOutcome& outcome = device.finish();

    const std::string command = l.command.substr(0, l.command.size() - 2);
    expect_pieces(
        shown, 0,
        {OPENING + DEVICE_BANNER + "Username: admin\r\nPassword: \r\n\r\n" + DEVICE_PROMPT +
         command + "\r\n" + running_config_shown(l.pages) + DEVICE_PROMPT + "exit\r\n"});
    const std::string keys = l.keys == "\r\n" ? "\r" : l.keys;
    EXPECT_EQ(outcome.paging_keys, keys);
    EXPECT_EQ(outcome.commands, (std::vector<std::string>{command, "exit"}));
    EXPECT_TRUE(outcome.said_exit);
}

INSTANTIATE_TEST_SUITE_P(Device, DeviceListing, testing::ValuesIn(LISTINGS),
                         testing_rows::RowName());

// The user name is echoed as it is typed, before its line ends; a client that then types
// nothing more is closed on at the idle limit.
TEST(Device, EchoesAsTypedAndClosesWhenIdle) {
    DeviceHost device(0, 300);
    ASSERT_TRUE(device.listening());
    device.start();
    const int client = connect_loopback(device.port());
    ASSERT_GE(client, 0);
    const std::string until_prompt = OPENING + DEVICE_BANNER + "Username: ";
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
