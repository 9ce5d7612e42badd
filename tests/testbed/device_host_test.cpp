// The simulated device against a raw client on loopback: what it sends for what the client types.

#include "testbed/device_host.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
    // A failed ASSERT returns only from this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well. ASSERT also needs a function returning void, which
    // is why the text comes back through shown.
    ASSERT_TRUE(device.listening());
    device.start();
    const int client = connect_loopback(device.port());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(send_bytes(client, typed));
    // Only the sending side is closed: the device sees the end of the input, while the client can
    // still read what the device has left to say. A full close here would lose those bytes.
    shutdown(client, SHUT_WR);
    *shown = receive_until_close(client, 10000);
    close(client);
}

// A row of the conversation table. The echo is part of what is shown, so a typed user name or
// command appears in the pieces, while a password leaves just its line end after "Password: ".
struct Conversation {
    const char* name;
    std::string typed;               // everything the client sends; then it stops sending
    // Split where the text between is not fixed: the clock row checks for " UTC " and leaves the
    // time around it open.
    std::vector<std::string> shown;  // what the device sends after its banner, in pieces
    bool logged_in;
    int32_t failed_logins;
    std::vector<std::string> commands;
    bool said_exit;
};

// In the third row a correct login follows three refused ones; it must have no effect, so
// logged_in stays false and nothing is shown after the third refusal. The Telnet row is cut into
// several literals because the "ad" of "admin" would otherwise be read as more digits of the
// escape \x1F, and it needs the s suffix because it holds NUL bytes. Its line ends are CR NUL, a
// bare LF and CR LF.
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
    // Only "terminal length" with one number up to the longest page is taken, without an answer.
    {"terminal_length_takes_one_number_up_to_the_longest_page",
     "admin\r\nquilder\r\nterminal length 0\r\nterminal length\r\nterminal length -1\r\n"
     "terminal length 513\r\nterminal length 99999999999\r\nterminal length 1 2\r\n"
     "terminal length 2x\r\nterminal width 0\r\nterminal length 512\r\nexit\r\n",
     {"Username: admin\r\nPassword: \r\n\r\ndemo-router# terminal length 0\r\n"
      "demo-router# terminal length\r\n% Unknown command\r\n"
      "demo-router# terminal length -1\r\n% Unknown command\r\n"
      "demo-router# terminal length 513\r\n% Unknown command\r\n"
      "demo-router# terminal length 99999999999\r\n% Unknown command\r\n"
      "demo-router# terminal length 1 2\r\n% Unknown command\r\n"
      "demo-router# terminal length 2x\r\n% Unknown command\r\n"
      "demo-router# terminal width 0\r\n% Unknown command\r\n"
      "demo-router# terminal length 512\r\ndemo-router# exit\r\n"},
     true,
     0,
     {"terminal length 0", "terminal length", "terminal length -1", "terminal length 513",
      "terminal length 99999999999", "terminal length 1 2", "terminal length 2x",
      "terminal width 0", "terminal length 512", "exit"},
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

// Plays a row's conversation, then compares two views of it: the bytes the client read and the
// outcome the device recorded.
TEST_P(DeviceConversation, AnswersAsTyped) {
    const Conversation& c = GetParam();
    DeviceHost device(0);
    std::string shown;
    ASSERT_NO_FATAL_FAILURE(converse(device, c.typed, &shown));
    const DeviceOutcome& outcome = device.finish();

    const std::string start = OPENING + DEVICE_BANNER;
    // Checked as an assertion because the search for the pieces starts right behind this prefix.
    // If shown is shorter, substr gives what there is and the comparison fails without going out
    // of range.
    ASSERT_EQ(shown.substr(0, start.size()), start);
    expect_pieces(shown, start.size(), c.shown);
    EXPECT_EQ(outcome.sent, shown);
    // The raw bytes, with Telnet commands, passwords and line ends still in them, and also what
    // was typed after the device had stopped taking logins.
    EXPECT_EQ(outcome.received, c.typed);
    EXPECT_EQ(outcome.logged_in, c.logged_in);
    EXPECT_EQ(outcome.failed_logins, c.failed_logins);
    EXPECT_EQ(outcome.commands, c.commands);
    EXPECT_EQ(outcome.said_exit, c.said_exit);
    // The rows end by "exit", by the third refusal or by the client's end of input, so the idle
    // limit must play no part.
    EXPECT_FALSE(outcome.timed_out);
}

INSTANTIATE_TEST_SUITE_P(Device, DeviceConversation, testing::ValuesIn(CONVERSATIONS),
                         testing_rows::RowName());

TEST(Device, RunningConfigIsTwoHundredLinesWithoutThePrompt) {
    const std::vector<std::string> lines = device_running_config();
    // The listing table's numbers rest on this count: one-line pages need 199 keys for 200 pages,
    // and a page of 200 lines needs none.
    EXPECT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.back(), "end");
    // The prompt ends in "# ", so a configuration line containing it could be mistaken for the
    // prompt by whoever waits for the end of a listing.
    for (const std::string& line : lines) EXPECT_EQ(line.find("# "), std::string::npos) << line;
    EXPECT_EQ(device_more_erasure(), "\b\b\b\b\b\b\b\b\b\b          \b\b\b\b\b\b\b\b\b\b");
}

const char UNKNOWN[] = "% Unknown command\r\n";

// A line typed at the prompt before the listing, without its line end, and the device's answer.
struct Setting {
    // Recorded among the commands exactly as typed, extra blanks included.
    std::string line;
    // Empty when the length is taken, UNKNOWN when it is refused.
    std::string answer;
};

// A space at a pager prompt brings the next page and another key ends the listing, so pages is one
// more than the number of spaces typed: "  q" shows 3 pages. With paging off there are no prompts,
// and pages is 1.
struct Listing {
    const char* name;
    std::vector<Setting> settings;  // typed first, in order
    std::string command;            // as typed at the prompt, line end included
    std::string keys;               // typed one after another at the pager prompts
    size_t page_lines;              // lines in a page; 0: paging is off
    size_t pages;                   // pages shown
};

// Ten pages have nine prompts between them, and none follows the last page. The parentheses
// matter: with braces this would be a string of two characters, the codes 9 and ' '.
const std::string SPACES_FOR_EVERY_PAGE(9, ' ');

// The keys must match the prompts exactly, because a surplus one would reach the next command line
// instead of the pager. With 7 lines in a page, 28 full pages hold 196 lines and the last 4 make
// page 29, so 28 spaces are typed. With 199, a single line is left for page 2 after one space.
const Listing LISTINGS[] = {
    {"a_space_at_every_prompt_gives_every_page",
     {},
     "show running-config\r\n",
     SPACES_FOR_EVERY_PAGE,
     DEVICE_PAGE_LINES,
     10},
    {"show_run_is_the_same", {}, "show   run\r\n", SPACES_FOR_EVERY_PAGE, DEVICE_PAGE_LINES, 10},
    {"another_key_ends_the_listing", {}, "show run\r\n", "  q", DEVICE_PAGE_LINES, 3},
    {"enter_ends_it_with_its_line_end", {}, "show run\r\n", "\r\n", DEVICE_PAGE_LINES, 1},
    {"terminal_length_0_switches_paging_off",
     {{"terminal length 0", ""}},
     "show running-config\r\n",
     "",
     0,
     1},
    {"terminal_length_takes_any_blanks",
     {{"  terminal   length  0 ", ""}},
     "show run\r\n",
     "",
     0,
     1},
    {"terminal_length_sets_the_page", {{"terminal length 50", ""}}, "show run\r\n", "   ", 50, 4},
    {"leading_zeros_are_taken",
     {{"terminal length 007", ""}},
     "show run\r\n",
     std::string(28, ' '),
     7,
     29},
    {"pages_of_one_line",
     {{"terminal length 1", ""}},
     "show run\r\n",
     std::string(199, ' '),
     1,
     200},
    {"a_last_page_of_one_line", {{"terminal length 199", ""}}, "show run\r\n", " ", 199, 2},
    {"a_page_as_long_as_the_listing_needs_no_prompt",
     {{"terminal length 200", ""}},
     "show run\r\n",
     "",
     200,
     1},
    {"the_longest_page", {{"terminal length 512", ""}}, "show run\r\n", "", 512, 1},
    {"another_key_ends_a_set_page", {{"terminal length 30", ""}}, "show run\r\n", " q", 30, 2},
    {"the_last_setting_counts",
     {{"terminal length 0", ""}, {"terminal length 40", ""}},
     "show run\r\n",
     "    ",
     40,
     5},
    {"terminal_length_20_switches_paging_on_again",
     {{"terminal length 0", ""}, {"terminal length 20", ""}},
     "show run\r\n",
     SPACES_FOR_EVERY_PAGE,
     20,
     10},
    {"a_refused_length_leaves_paging_off",
     {{"terminal length 0", ""}, {"terminal length 513", UNKNOWN}},
     "show run\r\n",
     "",
     0,
     1},
    {"a_refused_length_leaves_the_first_pages",
     {{"terminal length x", UNKNOWN}},
     "show run\r\n",
     SPACES_FOR_EVERY_PAGE,
     DEVICE_PAGE_LINES,
     10},
};

class DeviceListing : public testing::TestWithParam<Listing> {};

// Every key goes to the pager; after the listing the device prompts again, in the same line.
TEST_P(DeviceListing, PagesTheRunningConfig) {
    const Listing& l = GetParam();
    std::string typed = "admin\r\nquilder\r\n";
    std::string settings_shown;
    std::vector<std::string> commands;
    // Builds the input, the expected screen and the expected commands side by side, so that a
    // refused setting is still expected as a recorded command.
    for (const Setting& setting : l.settings) {
        typed += setting.line + "\r\n";
        settings_shown += DEVICE_PROMPT + setting.line + "\r\n" + setting.answer;
        commands.push_back(setting.line);
    }
    DeviceHost device(0);
    std::string shown;
    // The keys are followed by "exit" with no line end between them: the pager takes single bytes,
    // and whatever comes after the last key belongs to the next command.
    ASSERT_NO_FATAL_FAILURE(converse(device, typed + l.command + l.keys + "exit\r\n", &shown));
    const DeviceOutcome& outcome = device.finish();

    // Drops the CR LF that ends the command in each row, since commands are recorded without it.
    const std::string command = l.command.substr(0, l.command.size() - 2);
    expect_pieces(shown, 0,
                  {OPENING + DEVICE_BANNER + "Username: admin\r\nPassword: \r\n\r\n" +
                   settings_shown + DEVICE_PROMPT + command + "\r\n" +
                   running_config_shown(l.pages, l.page_lines) + DEVICE_PROMPT + "exit\r\n"});
    // Enter sends CR LF, but the pager counts it as the one key CR. The LF must not turn into an
    // empty command either, which the list of commands below would show.
    const std::string keys = l.keys == "\r\n" ? "\r" : l.keys;
    EXPECT_EQ(outcome.paging_keys, keys);
    commands.insert(commands.end(), {command, "exit"});
    EXPECT_EQ(outcome.commands, commands);
    EXPECT_TRUE(outcome.said_exit);
}

INSTANTIATE_TEST_SUITE_P(Device, DeviceListing, testing::ValuesIn(LISTINGS),
                         testing_rows::RowName());

struct Erasure {
    const char* name;
    MoreErasure erasure;
    // Spelled with hyphens, unlike name: "erase-line" is accepted, whereas "erase_line" is refused
    // in OtherNamesAreNoErasures.
    const char* called;  // its name for more_erasure_named
    // Written out by hand, so that the device's own spelling is checked against something
    // independent of it.
    std::string bytes;   // what erases DEVICE_MORE
    bool blanks;         // leaves the prompt's line blank, the cursor at its start
};

const Erasure ERASURES[] = {
    {"backspaces", MoreErasure::BACKSPACES, "backspaces",
     "\b\b\b\b\b\b\b\b\b\b          \b\b\b\b\b\b\b\b\b\b", true},
    {"carriage_return", MoreErasure::CARRIAGE_RETURN, "carriage-return", "\r          \r", true},
    {"erase_line", MoreErasure::ERASE_LINE, "erase-line", "\r\x1b[K", true},
    {"cursor_left", MoreErasure::CURSOR_LEFT, "cursor-left", "\x1b[10D\x1b[K", true},
    {"none", MoreErasure::NONE, "none", "", false},
};

// A terminal's line as the bytes leave it, written from column 0: printable bytes, BS, CR,
// ESC [ n D and ESC [ K. *column gets where the cursor ends.
std::string line_after(const std::string& bytes, size_t* column) {
    std::string line;
    // The position in bytes, separate from *column, the position on the screen line: control bytes
    // advance the first without printing.
    size_t at = 0;
    *column = 0;
    while (at < bytes.size()) {
        const char byte = bytes[at++];
        if (byte == '\b') {
            // A backspace moves the cursor without deleting, and stops at the left edge.
            if (*column > 0) --*column;
        } else if (byte == '\r') {
            *column = 0;
        } else if (byte == '\x1b' && at < bytes.size() && bytes[at] == '[') {
            size_t count = 0;
            // The first ++at steps over the '['. For ESC [ 10 D, count becomes 1, then 10, and at
            // is left on the 'D'.
            while (++at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9')
                count = count * 10 + static_cast<size_t>(bytes[at] - '0');
            // The bytes ended inside the sequence, so there is no final byte to act on.
            if (at == bytes.size()) break;
            const char final_byte = bytes[at++];
            // A missing or zero count moves by one, and the move is cut at column 0: 10 to the
            // left from column 4 gives 0, where the unsigned subtraction would otherwise wrap
            // round.
            if (final_byte == 'D') *column -= std::min(*column, count == 0 ? 1 : count);
            if (final_byte == 'K' && *column < line.size()) line.resize(*column);
        } else {
            // At the end of the line it grows by one; further left, the byte replaces what stood
            // there.
            if (line.size() <= *column) line.resize(*column + 1, ' ');
            line[(*column)++] = byte;
        }
    }
    return line;
}

class DeviceErasure : public testing::TestWithParam<Erasure> {};

TEST_P(DeviceErasure, IsNamedAndSpelledAsConsolesDo) {
    const Erasure& e = GetParam();
    // Starts as a value other than the expected one, so that a call which returns 0 without
    // setting it is caught.
    MoreErasure named =
        e.erasure == MoreErasure::NONE ? MoreErasure::BACKSPACES : MoreErasure::NONE;
    EXPECT_EQ(more_erasure_named(e.called, &named), 0);
    EXPECT_EQ(named, e.erasure);
    EXPECT_EQ(device_more_erasure(e.erasure), e.bytes);

    size_t column = 0;
    const std::string line = line_after(DEVICE_MORE + e.bytes, &column);
    if (e.blanks) {
        // Looks for anything but blanks, not for an empty line: the ways that overwrite with
        // spaces leave those spaces in the line, while ESC [ K cuts it short.
        EXPECT_EQ(line.find_first_not_of(' '), std::string::npos) << line;
        EXPECT_EQ(column, 0u);
    } else {
        // Without an erasure the prompt stays, and the next output carries on right behind it.
        EXPECT_EQ(line, DEVICE_MORE);
        EXPECT_EQ(column, line.size());
    }
}

// Every page asked for, then a listing ended at its second prompt: each prompt erased in the
// device's way, before the next page and before the device's prompt.
TEST_P(DeviceErasure, ErasesEveryPagerPrompt) {
    const Erasure& e = GetParam();
    DeviceHost device(0);
    device.set_more_erasure(e.erasure);
    std::string shown;
    // Nine spaces take the first listing to its end. The second gets one space and then q, so it
    // shows two pages and stops at its second prompt.
    ASSERT_NO_FATAL_FAILURE(converse(device,
                                     "admin\r\nquilder\r\nshow run\r\n" + SPACES_FOR_EVERY_PAGE +
                                         "show running-config\r\n q" + "exit\r\n",
                                     &shown));
    const DeviceOutcome& outcome = device.finish();

    const std::vector<std::string> lines = device_running_config();
    const size_t page = DEVICE_PAGE_LINES;
    EXPECT_EQ(shown, OPENING + DEVICE_BANNER + "Username: admin\r\nPassword: \r\n\r\n" +
                         DEVICE_PROMPT + "show run\r\n" +
                         running_config_shown(lines.size() / page, page, e.erasure) +
                         DEVICE_PROMPT + "show running-config\r\n" +
                         running_config_shown(2, page, e.erasure) + DEVICE_PROMPT + "exit\r\n");
    // Puts the join together from the lines themselves, without running_config_shown, so that a
    // mistake in that helper can't hide one in the device. lines[page - 1] ends the first page and
    // lines[page] begins the second.
    const std::string between_pages =
        lines[page - 1] + "\r\n" + DEVICE_MORE + e.bytes + lines[page];
    EXPECT_NE(shown.find(between_pages), std::string::npos);
    const std::string at_the_end =
        lines[2 * page - 1] + "\r\n" + DEVICE_MORE + e.bytes + DEVICE_PROMPT;
    EXPECT_NE(shown.find(at_the_end), std::string::npos);
    // The keys of both listings add up in one record, in the order typed.
    EXPECT_EQ(outcome.paging_keys, SPACES_FOR_EVERY_PAGE + " q");
    EXPECT_TRUE(outcome.said_exit);
}

INSTANTIATE_TEST_SUITE_P(Device, DeviceErasure, testing::ValuesIn(ERASURES),
                         testing_rows::RowName());

TEST(Device, OtherNamesAreNoErasures) {
    // Names must match in full: wrong case, a bare beginning, a trailing blank or an underscore is
    // refused.
    for (const char* name : {"", "Backspaces", "cursor", "none ", "erase_line", "backspaces="}) {
        MoreErasure erasure = MoreErasure::CURSOR_LEFT;
        EXPECT_EQ(more_erasure_named(name, &erasure), -1) << name;
        // A refused name leaves the caller's value as it was.
        EXPECT_EQ(erasure, MoreErasure::CURSOR_LEFT) << name;
    }
}

// Paging stays off for the rest of the connection: every later listing comes whole, right
// after its command's line end.
TEST(Device, TerminalLength0HoldsForTheRestOfTheConnection) {
    DeviceHost device(0);
    std::string shown;
    ASSERT_NO_FATAL_FAILURE(converse(device,
                                     "admin\r\nquilder\r\nterminal length 0\r\nshow run\r\n"
                                     "show version\r\nshow running-config\r\nexit\r\n",
                                     &shown));
    const DeviceOutcome& outcome = device.finish();

    std::string whole;
    for (const std::string& line : device_running_config()) whole += line + "\r\n";
    // Two pieces, because the rest of the version text between them is left open.
    expect_pieces(shown, 0,
                  {OPENING + DEVICE_BANNER + "Username: admin\r\nPassword: \r\n\r\n" +
                       DEVICE_PROMPT + "terminal length 0\r\n" + DEVICE_PROMPT + "show run\r\n" +
                       whole + DEVICE_PROMPT + "show version\r\nDemo Router Software",
                   std::string(DEVICE_PROMPT) + "show running-config\r\n" + whole + DEVICE_PROMPT +
                       "exit\r\n"});
    EXPECT_EQ(shown.find(DEVICE_MORE), std::string::npos);
    EXPECT_EQ(outcome.paging_keys, "");
    EXPECT_TRUE(outcome.said_exit);
}

// The user name is echoed as it is typed, before its line ends; a client that then types
// nothing more is closed on at the idle limit.
TEST(Device, EchoesAsTypedAndClosesWhenIdle) {
    DeviceHost device(0, 300);
    // Doesn't use converse, which would stop sending: the end of the input would then end the
    // session before the idle limit could.
    ASSERT_TRUE(device.listening());
    device.start();
    const int client = connect_loopback(device.port());
    ASSERT_GE(client, 0);
    const std::string until_prompt = OPENING + DEVICE_BANNER + "Username: ";
    // Reads exactly up to the prompt, so that the next read can hold nothing but the echo.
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
