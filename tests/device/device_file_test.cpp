// Device files read into descriptions: the bundled demo file is the built-in demo device, good
// files give what they say, and every kind of bad file gives its FILE:LINE and what is wrong.
#include "device/device_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "device/demo.h"
#include "runner/telnet.h"
#include "tests/support/rows.h"

namespace {

using testing_rows::operator<<;

// Hands text to parse_device_file, or files on disk to read_device_file, and checks both the
// returned message and the DeviceDescription filled in; an empty message means success. Two tables
// carry the bulk of the cases: a good row pairs a text with a function that turns a default
// description into the expected one, a bad row pairs it with a message. Parameterised suites run
// one test per row. Descriptions are compared through first_difference, which names the differing
// field, so a failure says where to look. The other tests read the bundled files and a pair
// written to a temporary folder.
const char PATH[] = "test.device";

// The least a device file holds.
const std::string MINIMAL = "prompt \"router> \"\n";

TEST(DemoDeviceFile, DescribesTheBuiltInDemoDevice) {
    DeviceDescription from_file;
    ASSERT_EQ(read_device_file(QUILDER_DEVICES_DIR "/demo.device", &from_file), "");
    EXPECT_EQ(first_difference(from_file, demo_device()), "");
    // Asked through operator== as well, so a difference that the operator sees and
    // first_difference overlooks still fails.
    EXPECT_TRUE(from_file == demo_device());
}

// Guards the helper the good rows depend on: if first_difference gave "" for unequal descriptions,
// those rows would pass whatever was read.
TEST(DemoDeviceFile, DiffersFromADescriptionThatDiffersInOneField) {
    DeviceDescription from_file;
    ASSERT_EQ(read_device_file(QUILDER_DEVICES_DIR "/demo.device", &from_file), "");
    DeviceDescription other = demo_device();
    // Needs a third command with some output in the demo device: pop_back on an empty string is
    // undefined. The index counts from 0, as in the expected "commands[2]".
    other.commands[2].output.pop_back();
    EXPECT_EQ(first_difference(from_file, other), "commands[2]");
    // Starts again from an equal description; with the shortened output still in place,
    // commands[2] would differ too.
    other = demo_device();
    // Makes a difference only while the demo device's own erasure is something other than NONE.
    other.erasure = MoreErasure::NONE;
    EXPECT_EQ(first_difference(from_file, other), "erasure");
}

// Every bundled example device file reads without a fault.
TEST(ExampleDeviceFiles, AllRead) {
    // The list is written by hand, so a new bundled file is covered once its name is added here.
    // Just the absence of an error is checked, not what the files give.
    for (const char* name : {"demo", "switch", "slow-login", "paging", "flaky"}) {
        DeviceDescription device;
        // EXPECT lets the loop go on to the remaining files after a failure; the streamed name
        // tells which one it was.
        EXPECT_EQ(
            read_device_file(std::string(QUILDER_DEVICES_DIR "/") + name + ".device", &device), "")
            << name;
    }
}

struct GoodFile {
    const char* name;
    std::string text;
    // Fields it leaves alone must keep their defaults, so a row also catches a word that changes
    // something it should not.
    std::function<void(DeviceDescription&)> expect;  // changes the defaults into what it gives
};

// The texts pass through two layers of escapes. C++ takes the first, so "\\x41" reaches the parser
// as \x41 and comes out as A, and "\\e" arrives as \e and becomes the byte 0x1b.
const GoodFile GOOD_FILES[] = {
    {"prompt_alone", MINIMAL, [](DeviceDescription& d) { d.prompt = "router> "; }},
    {"bare_value_drops_blanks_around_it", "prompt    router>   \n",
     [](DeviceDescription& d) { d.prompt = "router>"; }},
    {"comments_blank_lines_and_crlf", "# a comment\r\n\r\n   # indented\r\nprompt \"r# \"\r\n",
     [](DeviceDescription& d) { d.prompt = "r# "; }},
    {"escapes", "prompt \"\\e[1mr\\\\\\\"\\x41\\t\\r\\n\"\n",
     [](DeviceDescription& d) { d.prompt = "\x1b[1mr\\\"A\t\r\n"; }},
    {"offers_by_name_and_number",
     MINIMAL + "offer will echo\noffer do 24\noffer dont linemode\noffer wont 200\n",
     [](DeviceDescription& d) {
         d.prompt = "router> ";
         // Offers keep the order of their lines. The number 24 and the name terminal-type mean the
         // same option, while 200 is given as a plain number.
         d.offers = {{TN_WILL, OPTION_ECHO},
                     {TN_DO, OPTION_TERMINAL_TYPE},
                     {TN_DONT, OPTION_LINEMODE},
                     {TN_WONT, 200}};
     }},
    {"text_lines_make_a_banner", MINIMAL + "banner\n|\n| Welcome\n|  indented\n|no blank\n",
     [](DeviceDescription& d) {
         d.prompt = "router> ";
         // One blank after the bar is dropped and any further one kept: "|  indented" gives "
         // indented", and "|no blank" loses nothing. A bar alone gives an empty line, hence the
         // leading CR LF.
         d.banner = "\r\nWelcome\r\n indented\r\nno blank\r\n";
     }},
    {"an_empty_block_empties_a_default", MINIMAL + "unknown\n",
     [](DeviceDescription& d) {
         d.prompt = "router> ";
         // The word with neither value nor text lines still counts as given and sets the empty
         // string.
         d.unknown = "";
     }},
    {"users_and_login_texts",
     MINIMAL + "user admin secret\nuser oper 0per\nlogin-prompt \"login: \"\npassword-prompt "
               "\"pass: \"\nlogin-failed \"no\\r\\n\"\nlogin-tries 1\nwelcome \"hi\\r\\n\"\n",
     [](DeviceDescription& d) {
         d.prompt = "router> ";
         d.users = {{"admin", "secret"}, {"oper", "0per"}};
         // The blank at the end survives because the value is quoted; a bare value would lose it.
         d.login_prompt = "login: ";
         d.password_prompt = "pass: ";
         d.login_failed = "no\r\n";
         d.login_tries = 1;
         d.welcome = "hi\r\n";
     }},
    {"passwords_alone", MINIMAL + "password one\npassword two\n",
     [](DeviceDescription& d) {
         d.prompt = "router> ";
         // A password line adds a user with an empty name, and a second line adds another instead
         // of replacing the first.
         d.users = {{"", "one"}, {"", "two"}};
     }},
    {"enable",
     MINIMAL + "enable enable\nenable-password s3\nenable-prompt \"router# \"\n"
               "enable-failed \"% Bad secrets\\r\\n\"\n",
     [](DeviceDescription& d) {
         d.prompt = "router> ";
         // Commands are held as lists of words, not as one string, hence the braces around a
         // single word.
         d.enable_command = {"enable"};
         d.enable_password = "s3";
         d.enable_prompt = "router# ";
         d.enable_failed = "% Bad secrets\r\n";
     }},
    {"commands_with_aliases_and_output",
     MINIMAL + "command show   ip route\nalias sh ip ro\n| 10.0.0.0/8 via 192.0.2.1\n"
               "command reload\nexit-command exit\nexit-command log out\n",
     [](DeviceDescription& d) {
         d.prompt = "router> ";
         // The first list holds the spellings of one command, its own words and then its aliases.
         // The three blanks in "show   ip route" separate words like one blank does. A command
         // without text lines has empty output.
         d.commands = {
             {{{"show", "ip", "route"}, {"sh", "ip", "ro"}}, "10.0.0.0/8 via 192.0.2.1\r\n"},
             {{{"reload"}}, ""}};
         // Repeated exit-command lines add up, unlike a second prompt line, which is an error.
         d.exit_commands = {{"exit"}, {"log", "out"}};
     }},
    {"privileged_commands",
     MINIMAL + "enable en\nenable-prompt \"r# \"\ncommand show run\nprivileged\n| a\n"
               "command show ver\n| v\n",
     [](DeviceDescription& d) {
         d.prompt = "router> ";
         d.enable_command = {"en"};
         d.enable_prompt = "r# ";
         // The flag belongs to the command before the word and does not carry over: "show run"
         // gets true, "show ver" false. Text lines may still follow privileged, as "| a" does.
         d.commands = {{{{"show", "run"}}, "a\r\n", true}, {{{"show", "ver"}}, "v\r\n", false}};
     }},
    {"pager",
     MINIMAL + "pager-prompt \"-- more --\"\npage-lines 24\npager-erase cursor-left\n"
               "length-command set length\n",
     [](DeviceDescription& d) {
         d.prompt = "router> ";
         d.more = "-- more --";
         d.page_lines = 24;
         d.erasure = MoreErasure::CURSOR_LEFT;
         d.length_command = {"set", "length"};
     }},
    {"behaviours",
     MINIMAL + "prompt-delay 0.25\nnever-prompt\nclose-after-password\n"
               "idle-timeout 5\nidle-message \"bye\"\n",
     [](DeviceDescription& d) {
         d.prompt = "router> ";
         // Seconds in the file become milliseconds here: 0.25 gives 250, and the idle timeout of 5
         // gives 5000.
         d.prompt_delay_ms = 250;
         d.never_prompt = true;
         d.close_after_password = true;
         d.idle_ms = 5000;
         d.idle_message = "bye";
     }},
};

class GoodDeviceFile : public testing::TestWithParam<GoodFile> {};

TEST_P(GoodDeviceFile, GivesWhatItSays) {
    const GoodFile& row = GetParam();
    DeviceDescription read;
    ASSERT_EQ(parse_device_file(row.text, PATH, &read), "");
    DeviceDescription expected;
    // Applied to a default description, so the comparison covers the untouched fields too.
    row.expect(expected);
    EXPECT_EQ(first_difference(read, expected), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, GoodDeviceFile, testing::ValuesIn(GOOD_FILES),
                         testing_rows::RowName());

struct BadFile {
    const char* name;
    std::string text;
    // Starts with the line number, which the test joins to PATH and a colon.
    std::string message;  // after "test.device:"
};

const BadFile BAD_FILES[] = {
    {"unknown_word", MINIMAL + "promt x\n", "2: \"promt\" is not a word of a device file"},
    {"no_prompt", "banner \"x\"\n\n", "2: no prompt line (the prompt is needed)"},
    {"empty_file", "", "1: no prompt line (the prompt is needed)"},
    {"given_twice", MINIMAL + "\nprompt \"b\"\n", "3: prompt is given twice (first in line 1)"},
    {"no_closing_quote", "prompt \"abc\n", "1: the text has no closing double quote"},
    {"backslash_at_the_end", "prompt \"abc\\\n", "1: the text has no closing double quote"},
    {"after_the_quote", "prompt \"a\" b\n", "1: something follows the closing double quote"},
    {"bad_escape", "prompt \"\\q\"\n", "1: no such escape: \\q"},
    {"bad_hex", "prompt \"\\x4\"\n", "1: \\x needs two hex digits"},
    {"text_line_first", "| hello\n" + MINIMAL,
     "1: a text line without a word before it that takes one (banner, command, ...)"},
    {"text_line_after_inline_text", "banner \"b\"\n| more\n" + MINIMAL,
     "2: a text line after the text of banner in its own line"},
    {"offer_bad_verb", MINIMAL + "offer may echo\n",
     "2: offer takes do, dont, will or wont and an option (0..255, or echo, suppress-go-ahead, "
     "status, terminal-type, naws or linemode)"},
    {"offer_bad_option", MINIMAL + "offer do 256\n",
     "2: offer takes do, dont, will or wont and an option (0..255, or echo, suppress-go-ahead, "
     "status, terminal-type, naws or linemode)"},
    {"user_without_password", MINIMAL + "user admin\n", "2: user takes a name and a password"},
    {"user_and_password_mixed", MINIMAL + "user a b\npassword c\n",
     "3: user and password lines cannot be mixed"},
    {"password_and_user_mixed", MINIMAL + "password c\nuser a b\n",
     "3: user and password lines cannot be mixed"},
    {"login_tries_zero", MINIMAL + "login-tries 0\n", "2: login-tries is a number from 1 to 100"},
    {"login_tries_word", MINIMAL + "login-tries three\n",
     "2: login-tries is a number from 1 to 100"},
    {"page_lines_too_many", MINIMAL + "page-lines 513\n",
     "2: page-lines is a number from 0 to 512"},
    {"page_lines_huge", MINIMAL + "page-lines 99999999999\n",
     "2: page-lines is a number from 0 to 512"},
    {"pager_erase_unknown", MINIMAL + "pager-erase wipe\n",
     "2: pager-erase is backspaces, carriage-return, erase-line, cursor-left or none"},
    {"delay_not_seconds", MINIMAL + "prompt-delay 1s\n",
     "2: prompt-delay is seconds, more than 0 and at most 86400"},
    {"idle_zero", MINIMAL + "idle-timeout 0\n",
     "2: idle-timeout is seconds, more than 0 and at most 86400"},
    {"flag_with_value", MINIMAL + "never-prompt yes\n", "2: this word takes no value"},
    {"command_without_words", MINIMAL + "command\n", "2: command takes the words of the command"},
    {"command_twice", MINIMAL + "command show  run\n| a\ncommand show run\n",
     "4: the command \"show run\" is given twice (first in line 2)"},
    {"alias_of_another_command",
     MINIMAL + "command show running\ncommand show run\nalias show running\n",
     "4: the command \"show running\" is given twice (first in line 2)"},
    {"alias_first", MINIMAL + "alias sh\n", "2: alias without a command before it"},
    {"output_file_first", MINIMAL + "output-file x.txt\n",
     "2: output-file without a command before it"},
    {"output_file_missing", MINIMAL + "command show\noutput-file no-such.txt\n",
     "3: cannot read no-such.txt: No such file or directory"},
    {"output_file_after_lines", MINIMAL + "command show\n| a\noutput-file x.txt\n",
     "4: output-file after the command's text lines"},
    {"lines_after_output_file", MINIMAL + "command show\noutput-file /dev/null\n| a\n",
     "4: a text line after output-file (the output is the file's)"},
    {"text_line_after_another_word",
     MINIMAL + "command show\noutput-file /dev/null\nnever-prompt\n| a\n",
     "5: a text line without a word before it that takes one (banner, command, ...)"},
    {"privileged_first", MINIMAL + "privileged\n", "2: privileged without a command before it"},
    {"privileged_twice",
     MINIMAL + "enable en\nenable-prompt \"#\"\ncommand x\nprivileged\nprivileged\n",
     "6: privileged given twice for one command"},
    {"privileged_without_enable", MINIMAL + "command x\nprivileged\n",
     "3: privileged without an enable line"},
    {"enable_without_prompt", MINIMAL + "enable en\n", "2: enable needs an enable-prompt line"},
    {"enable_password_without_enable", MINIMAL + "\nenable-password x\n",
     "3: enable-password without an enable line"},
};

class BadDeviceFile : public testing::TestWithParam<BadFile> {};

TEST_P(BadDeviceFile, NamesItsLineAndWhatIsWrong) {
    const BadFile& row = GetParam();
    DeviceDescription read;
    // The whole message is compared, so a change of wording in the parser needs the same change in
    // the table. What the description holds after an error is not checked.
    EXPECT_EQ(parse_device_file(row.text, PATH, &read), std::string(PATH) + ":" + row.message);
}

INSTANTIATE_TEST_SUITE_P(Rows, BadDeviceFile, testing::ValuesIn(BAD_FILES),
                         testing_rows::RowName());

// A command's output from a file beside the device file: its lines, each ended by CR LF
// whatever ended it there, the last one too.
TEST(DeviceFileOutput, ComesFromAFileBesideTheDeviceFile) {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the six
    // X.
    char folder[] = "/tmp/quilder-device-file-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string base = folder;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read. Binary mode keeps the mixed line ends as written.
    std::ofstream(base + "/out.txt", std::ios::binary) << "one\ntwo\r\n\nlast";
    // out.txt is named without a folder, so it is found only if the name is resolved against the
    // device file's folder and not the working directory.
    std::ofstream(base + "/r.device") << MINIMAL << "command show\noutput-file out.txt\n";
    DeviceDescription read;
    EXPECT_EQ(read_device_file(base + "/r.device", &read), "");
    // Stops here when the count is wrong, since commands[0] below would be out of range.
    ASSERT_EQ(read.commands.size(), 1u);
    // Four lines come out: "one" ended by LF, "two" by CR LF, an empty one, and "last" with no end
    // at all.
    EXPECT_EQ(read.commands[0].output, "one\r\ntwo\r\n\r\nlast\r\n");
    // No line number here, as the device file itself could not be opened.
    EXPECT_EQ(read_device_file(base + "/none.device", &read),
              base + "/none.device: No such file or directory");
    // rmdir removes only an empty folder, so both files go first.
    unlink((base + "/out.txt").c_str());
    unlink((base + "/r.device").c_str());
    rmdir(folder);
}

}  // namespace
