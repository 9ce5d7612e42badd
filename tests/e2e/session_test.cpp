// Whole scripted sessions of the built program against a scripted host: telnet negotiation, echo,
// the firing of triggers, and standard output on a terminal, a pipe and a file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/rows.h"

namespace {

using testing_rows::operator<<;

// What the host sends and then closes, what it must get back, and what the program must print.
struct NegotiationRow {
    const char* name;
    std::string from_host, replies, printed;
};

const std::string ALL_UNECHOED = [] {
    std::string bytes("\x00\x7F", 2);
    for (int b = 128; b <= 254; ++b) bytes += static_cast<char>(b);
    return bytes;
}();

const NegotiationRow NEGOTIATION[] = {
    {"do_is_refused", "\xFF\xFD\x18", "\xFF\xFC\x18", ""},
    {"do_zero_is_refused", std::string("\xFF\xFD\x00", 3), std::string("\xFF\xFC\x00", 3), ""},
    {"do_255_is_refused", "\xFF\xFD\xFF", "\xFF\xFC\xFF", ""},
    {"will_echo_and_suppress_go_ahead_stay_unanswered", "\xFF\xFB\x01\xFF\xFB\x03", "", ""},
    {"other_wills_are_refused", std::string("\xFF\xFB\x25\xFF\xFB\x26\xFF\xFB\x00", 9),
     std::string("\xFF\xFE\x25\xFF\xFE\x26\xFF\xFE\x00", 9), ""},
    {"wont_and_dont_stay_unanswered", "\xFF\xFC\x01\xFF\xFE\x01\xFF\xFC\x18\xFF\xFE\x18", "", ""},
    {"replies_keep_the_order",
     "a\xFF\xFD\x18"
     "b\xFF\xFB\x25"
     "c\xFF\xFD\x1F",
     "\xFF\xFC\x18\xFF\xFE\x25\xFF\xFC\x1F", "abc"},
    {"iac_iac_is_the_data_byte_255",
     "a\xFF\xFF"
     "b",
     "",
     "a\xFF"
     "b"},
    {"other_commands_are_reported", "\xFF\xF1\xFF\xF9\xFF\xF0\xFF\xF2", "",
     "Command 241\nCommand 249\nCommand 240\nCommand 242\n"},
    {"subnegotiation_contents_are_data",
     "\xFF\xFA\x18"
     "\x01xy\xFF\xF0",
     "", "Command 250\n\x18\x01xyCommand 240\n"},
    {"end_after_iac", "ab\xFF", "", "ab"},
    {"end_between_do_and_option", "ab\xFF\xFD", "", "ab"},
    {"end_between_will_and_option", "ab\xFF\xFB", "", "ab"},
    {"bytes_0_and_127_to_254_are_not_echoed", "a" + ALL_UNECHOED + "b", "", "ab"},
    {"controls_and_cr_lf_are_echoed", "\x01\x07\t\r\n\x1B[0m~", "", "\x01\x07\t\r\n\x1B[0m~"},
};

class Negotiation : public ProgramTest, public testing::WithParamInterface<NegotiationRow> {};

TEST_P(Negotiation, RepliesAndPrints) {
    const NegotiationRow& row = GetParam();
    const Outcome result = session("", {host_send(row.from_host), host_close()});
    expect_ended(result.process, 0);
    EXPECT_EQ(result.process.output, row.printed);
    EXPECT_EQ(result.host.received, row.replies);
}

INSTANTIATE_TEST_SUITE_P(Session, Negotiation, testing::ValuesIn(NEGOTIATION),
                         testing_rows::RowName());

// A script, the host's steps, what the program must print and what the host must receive. The
// host waits for each command it expects before it sends more, so a command sent late (at the end
// of the line, say) fails the row, and the commands that follow a trigger show where it fired.
struct SessionRow {
    const char* name;
    std::string script;
    std::vector<HostStep> steps;
    std::string printed, received;
};

const SessionRow SESSIONS[] = {
    {"command_goes_out_mid_line",
     "# log in\n<\"login: \"\n>\"admin\"\n<\"Password: \"\n>\"secret\"\n",
     {host_send("Welcome\r\nlogin: "), host_expect("admin\r\n"), host_send("admin\r\nPassword: "),
      host_expect("secret\r\n"), host_send("\r\n$ ")},
     "Welcome\r\nlogin: admin\r\nPassword: \r\n$ ",
     "admin\r\nsecret\r\n"},
    // The host offers options and waits for the answers before it shows its login prompt.
    {"refused_offers_let_the_login_start",
     "<\"login: \"\n>\"user\"\n",
     {host_send("\xFF\xFB\x25\xFF\xFB\x26"), host_expect("\xFF\xFE\x25\xFF\xFE\x26"),
      host_send("\xFF\xFD\x18\xFF\xFB\x01\xFF\xFB\x03login: "), host_expect("\xFF\xFC\x18user\r\n"),
      host_send("user\r\n$ ")},
     "login: user\r\n$ ",
     "\xFF\xFE\x25\xFF\xFE\x26\xFF\xFC\x18user\r\n"},
    {"pattern_split_by_command_sequences",
     "<\"login:\"\n>\"u\"\n",
     {host_send("lo\xFF\xFB\x01g\xFF\xFD\x18i\xFF\xF1n:"), host_expect("u\r\n")},
     "logiCommand 241\nn:",
     "\xFF\xFC\x18u\r\n"},
    {"pattern_split_by_unechoed_bytes",
     "<\"login:\"\n>\"u\"\n",
     {host_send(std::string("lo\x00gi\x80\xFEn:", 9)), host_expect("u\r\n")},
     "login:",
     "u\r\n"},
    {"pattern_with_byte_255_from_iac_iac",
     "<\"a\xFF"
     "b\"\n>\"hit\"\n",
     {host_send("a\xFF\xFF"
                "b"),
      host_expect("hit\r\n")},
     "a\xFF"
     "b",
     "hit\r\n"},
    {"cr_stays_in_the_line",
     "<\"a\rb\"\n>\"hit\"\n",
     {host_send("xa\rby"), host_expect("hit\r\n")},
     "xa\rby",
     "hit\r\n"},
    // Had "ab" matched across the line end, the second trigger would fire on "q".
    {"pattern_split_over_two_lines_does_not_match",
     "<\"ab\"\n>\"X\"\n<\"q\"\n>\"Y\"\n",
     {host_send("a\nb\r\nq\nab\n")},
     "a\nb\r\nq\nab\n",
     "X\r\n"},
    // The second "ok" is in the line where the first trigger fired; had it fired the second
    // trigger, the third would fire on "end".
    {"equal_patterns_fire_in_later_lines",
     "<\"ok\"\n>\"one\"\n<\"ok\"\n>\"two\"\n<\"end\"\n>\"three\"\n",
     {host_send("ok ok\nend\nok\n")},
     "ok ok\nend\nok\n",
     "one\r\ntwo\r\n"},
    {"rest_of_the_firing_line_is_not_searched",
     "<\"a\"\n>\"1\"\n<\"b\"\n>\"2\"\n<\"b\"\n>\"3\"\n",
     {host_send("ab\nb\n")},
     "ab\nb\n",
     "1\r\n2\r\n"},
    {"empty_pattern_first_fires_at_the_first_data_byte",
     "<\"\"\n>\"hi\"\n",
     {host_send("\xFF\xFB\x01"), host_send("\x80"), host_expect("hi\r\n"), host_send("x\n")},
     "x\n",
     "hi\r\n"},
    {"empty_pattern_after_a_trigger_fires_at_the_line_end",
     "<\"go\"\n>\"A\"\n<\"\"\n>\"B\"\n<\"x\"\n>\"C\"\n",
     {host_send("go x\r\n"), host_expect("A\r\nB\r\n"), host_send("x\nx"), host_expect("C\r\n")},
     "go x\r\nx\nx",
     "A\r\nB\r\nC\r\n"},
    {"empty_command_sends_cr_lf_alone",
     "<\"?\"\n>\"\"\n",
     {host_send("Continue?"), host_expect("\r\n")},
     "Continue?",
     "\r\n"},
    {"script_without_triggers_only_echoes",
     "# nothing to send\n\n",
     {host_send("hello\r\nworld")},
     "hello\r\nworld",
     ""},
    {"echo_goes_on_after_the_script_is_used_up",
     "<\"a\"\n>\"1\"\n",
     {host_send("a\n"), host_expect("1\r\n"), host_send("a\na\n")},
     "a\na\na\n",
     "1\r\n"},
    {"script_with_cr_lf_line_ends",
     "<\"login: \"\r\n>\"admin\"\r\n",
     {host_send("login: "), host_expect("admin\r\n")},
     "login: ",
     "admin\r\n"},
};

class Sessions : public ProgramTest, public testing::WithParamInterface<SessionRow> {};

TEST_P(Sessions, RunTheScript) {
    const SessionRow& row = GetParam();
    const Outcome result = session(row.script, row.steps);
    expect_ended(result.process, 0);
    EXPECT_TRUE(result.host.all_expected) << "not received in time: " << result.host.failed_expect;
    EXPECT_EQ(result.process.output, row.printed);
    EXPECT_EQ(result.host.received, row.received);
}

INSTANTIATE_TEST_SUITE_P(Session, Sessions, testing::ValuesIn(SESSIONS), testing_rows::RowName());

// Printable text with line ends every few dozen bytes, the same for every run.
std::string generated_text(size_t size) {
    std::string text;
    text.reserve(size);
    uint32_t state = 12345;
    while (text.size() < size) {
        state = state * 1103515245u + 12345u;
        const uint32_t r = (state >> 16) % 100;
        text += r < 2 ? '\n' : static_cast<char>(' ' + r % 95);
    }
    return text;
}

using SessionTest = ProgramTest;

TEST_F(SessionTest, LongLineIsEchoedWholeAndItsEndStillMatches) {
    std::string line(10000, 'x');
    for (size_t i = 0; i < line.size(); i += 7) line[i] = static_cast<char>('a' + i % 26);
    const Outcome result =
        session("<\"END>\"\n>\"cmd\"\n",
                {host_send(line + "END>"), host_expect("cmd\r\n"), host_send("\n")});
    expect_ended(result.process, 0);
    EXPECT_TRUE(result.host.all_expected) << result.host.failed_expect;
    EXPECT_EQ(result.process.output, line + "END>\n");
    EXPECT_EQ(result.host.received, "cmd\r\n");
}

class LargeOutput : public ProgramTest, public testing::WithParamInterface<bool> {};

TEST_P(LargeOutput, ArrivesCompleteOnRedirectedOutput) {
    const std::string text = generated_text(3 << 20);
    ProcessOptions options;
    if (GetParam()) options.stdout_into(folder() + "/output.txt");
    const Outcome result = session("<\"never seen\"\n>\"x\"\n", {host_send(text)}, options);
    expect_ended(result.process, 0);
    EXPECT_EQ(result.process.output.size(), text.size());
    EXPECT_TRUE(result.process.output == text) << "the output differs from what the host sent";
    EXPECT_EQ(result.host.received, "");
}

INSTANTIATE_TEST_SUITE_P(Session, LargeOutput, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "to_file" : "to_pipe");
                         });

// The host shows a prompt and then waits for ever; the program is killed while it waits, so only
// what it has already written reaches the parent. The signal goes once the host has received the
// command: the prompt was handled (and echoed) by then.
struct ShownRow {
    const char* name;
    bool terminal;
    std::string shown;
};

const ShownRow SHOWN[] = {
    // The terminal turns the LF into CR LF.
    {"terminal_shows_every_byte_at_once", true, "Welcome\r\r\nLogin: "},
    {"pipe_holds_the_text_until_exit", false, ""},
};

class ShownBeforeExit : public ProgramTest, public testing::WithParamInterface<ShownRow> {};

TEST_P(ShownBeforeExit, PromptWithoutLineEnd) {
    ProcessOptions options;
    if (GetParam().terminal) options.stdout_to = StdoutTo::TERMINAL;
    options.signal_to_send = SIGKILL;
    options.signal_when = [this] { return host().steps_played() >= 2; };
    const Outcome result = session(
        "<\"Login: \"\n>\"user\"\n",
        {host_send("Welcome\r\nLogin: "), host_expect("user\r\n"), host_pause(20000)}, options);
    EXPECT_FALSE(result.process.timed_out);
    EXPECT_EQ(result.process.term_signal, SIGKILL);
    EXPECT_TRUE(result.host.all_expected) << result.host.failed_expect;
    EXPECT_EQ(result.process.output, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Session, ShownBeforeExit, testing::ValuesIn(SHOWN),
                         testing_rows::RowName());

}  // namespace
