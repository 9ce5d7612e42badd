// The demo program as a new user runs it: it makes its own private network, serves the device
// and runs the built quilder with the bundled script.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testbed/device_host.h"
#include "testbed/process.h"
#include "tests/peers/demo_transcript.h"
#include "tests/support/private_network_test.h"
#include "tests/support/rows.h"
#include "tests/testbed/device_listing.h"

namespace {

using testing_rows::operator<<;

// A demo that hangs is killed at the limit and fails its test.
ProcessOptions limited() {
    ProcessOptions options;
    options.limit_ms = 60000;
    return options;
}

// Runs the demo with args; checks that it ended by itself with status and that its report on
// standard error holds report.
ProcessResult run_demo(const std::vector<std::string>& args, int status,
                       const std::string& report) {
    const ProcessResult run = run_process(args, limited());
    EXPECT_TRUE(run.started) << run.errors;
    EXPECT_FALSE(run.timed_out) << "the demo hung and was killed";
    EXPECT_EQ(run.exit_status, status) << run.errors;
    EXPECT_NE(run.errors.find(report), std::string::npos) << run.errors;
    return run;
}

TEST(Demo, ShowsAWholeSessionWithTheDevice) {
    const ProcessResult run = run_process({QUILDER_DEMO}, limited());
    ASSERT_TRUE(run.started) << run.errors;
    EXPECT_FALSE(run.timed_out) << "the demo hung and was killed";
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    expect_demo_transcript(run.output);
    EXPECT_NE(run.errors.find(
                  "quilder ended with status 0; the device saw a login, 2 commands and exit.\n"),
              std::string::npos)
        << run.errors;
}

// The configuration saved as shipped: the script switches paging off, and the listing comes whole
// between two prompts, without a pager's prompt or its erasure.
TEST(Demo, SavesTheWholeConfigurationWithPagingSwitchedOff) {
    const ProcessResult run =
        run_demo({QUILDER_DEMO, QUILDER_EXAMPLES_DIR "/save-config.qs"}, 0,
                 "quilder ended with status 0; the device saw a login, 2 commands and exit.\n");
    std::string whole;
    for (const std::string& line : device_running_config()) whole += line + "\r\n";
    EXPECT_EQ(run.output, std::string(DEVICE_BANNER) +
                              "Username: admin\r\nPassword: \r\n\r\n"
                              "demo-router# terminal length 0\r\n"
                              "demo-router# show running-config\r\n" +
                              whole + "demo-router# exit\r\n");
    EXPECT_EQ(run.output.find(DEVICE_MORE), std::string::npos);
    EXPECT_EQ(run.output.find('\b'), std::string::npos);
}

// The README's backup of a paged configuration: every page asked for with one space, the whole
// listing in the transcript, and the script goes on at the prompt after its last page.
TEST(Demo, BacksUpAPagedConfigurationWithAPagerPrompt) {
    const ProcessResult run =
        run_demo({QUILDER_DEMO, QUILDER_EXAMPLES_DIR "/backup.qs", "-P", DEVICE_MORE}, 0,
                 "quilder ended with status 0; the device saw a login, 1 command and exit.\n");
    const size_t pages = device_running_config().size() / DEVICE_PAGE_LINES;
    EXPECT_EQ(run.output, std::string(DEVICE_BANNER) +
                              "Username: admin\r\nPassword: \r\n\r\n"
                              "demo-router# show running-config\r\n" +
                              running_config_shown(pages) + "demo-router# exit\r\n");
}

struct ErasingDemo {
    const char* name;
    std::string option;  // the demo's own, before the script
    MoreErasure erasure;
};

const ErasingDemo ERASING_DEMOS[] = {
    {"backspaces", "--more-erase=backspaces", MoreErasure::BACKSPACES},
    {"carriage_return", "--more-erase=carriage-return", MoreErasure::CARRIAGE_RETURN},
    {"erase_line", "--more-erase=erase-line", MoreErasure::ERASE_LINE},
    {"cursor_left", "--more-erase=cursor-left", MoreErasure::CURSOR_LEFT},
    {"none", "--more-erase=none", MoreErasure::NONE},
};

class DemoErasure : public testing::TestWithParam<ErasingDemo> {};

// The backup again, with the device erasing its pager's prompt in the way the option names.
TEST_P(DemoErasure, DeviceErasesThePagerPromptAsTold) {
    const ErasingDemo& d = GetParam();
    const ProcessResult run =
        run_demo({QUILDER_DEMO, d.option, QUILDER_EXAMPLES_DIR "/backup.qs", "-P", DEVICE_MORE}, 0,
                 "quilder ended with status 0; the device saw a login, 1 command and exit.\n");
    const size_t pages = device_running_config().size() / DEVICE_PAGE_LINES;
    EXPECT_EQ(run.output, std::string(DEVICE_BANNER) +
                              "Username: admin\r\nPassword: \r\n\r\n"
                              "demo-router# show running-config\r\n" +
                              running_config_shown(pages, DEVICE_PAGE_LINES, d.erasure) +
                              "demo-router# exit\r\n");
}

INSTANTIATE_TEST_SUITE_P(Demo, DemoErasure, testing::ValuesIn(ERASING_DEMOS),
                         testing_rows::RowName());

// Without a script after it, the option leaves the bundled one to run.
TEST(Demo, MoreEraseAloneRunsTheBundledScript) {
    run_demo({QUILDER_DEMO, "--more-erase=none"}, 0,
             "quilder ended with status 0; the device saw a login, 2 commands and exit.\n");
}

TEST(Demo, RefusesAnUnknownWayToErase) {
    for (const char* option : {"--more-erase=", "--more-erase=Backspaces", "--more-erase=cr"}) {
        const ProcessResult run =
            run_process({QUILDER_DEMO, option, QUILDER_EXAMPLES_DIR "/backup.qs"}, limited());
        ASSERT_TRUE(run.started) << run.errors;
        EXPECT_EQ(run.exit_status, 1) << option;
        EXPECT_EQ(run.output, "") << option;
        EXPECT_EQ(run.errors, std::string("quilder-demo: ") + option +
                                  ": the way is backspaces, carriage-return, erase-line, "
                                  "cursor-left or none\n");
    }
}

// The README's failed login: the run ends at the device's "% Login invalid", not at a time-out.
TEST(Demo, FailedLoginEndsAtTheFailureText) {
    const ProcessResult run = run_demo(
        {QUILDER_DEMO, QUILDER_EXAMPLES_DIR "/wrong-password.qs", "-a", "Login invalid"}, 3,
        "quilder: failure text \"Login invalid\" seen (pair 3 of 4 awaited, " QUILDER_EXAMPLES_DIR
        "/wrong-password.qs:12); last received: \"% Login "
        "invalid\"\n");
    EXPECT_EQ(run.output,
              std::string(DEVICE_BANNER) + "Username: admin\r\nPassword: \r\n% Login invalid");
    EXPECT_NE(run.errors.find("quilder ended with status 3; the device saw no login.\n"),
              std::string::npos)
        << run.errors;
}

struct Closing {
    const char* name;
    std::string script;             // the pairs after the login
    std::vector<std::string> args;  // quilder's options
    std::string seen;               // what the closing line says the device saw
};

const char LOGIN[] = "<\"Username: \"\n>\"admin\"\n<\"Password: \"\n>\"quilder\"\n";
const char PROMPT[] = "<\"demo-router# \"\n";

// Without an exit the script is used up at its last command; -t 1 then ends quilder one second
// after the device's last byte, and the device sees the connection close.
const Closing CLOSINGS[] = {
    {"exit_alone", std::string(PROMPT) + ">\"exit\"\n", {}, "a login and exit"},
    {"blank_lines_are_no_commands",
     std::string(PROMPT) + ">\"\"\n" + PROMPT + ">\"show clock\"\n" + PROMPT + ">\"  \"\n" +
         PROMPT + ">\"exit\"\n",
     {},
     "a login, 1 command and exit"},
    {"a_refused_command_counts",
     std::string(PROMPT) + ">\"bogus\"\n" + PROMPT + ">\"exit\"\n",
     {},
     "a login, 1 command and exit"},
    {"commands_without_exit",
     std::string(PROMPT) + ">\"show version\"\n" + PROMPT + ">\"show clock\"\n",
     {"-t", "1"},
     "a login and 2 commands, but no exit"},
    {"one_command_without_exit",
     std::string(PROMPT) + ">\"show version\"\n",
     {"-t", "1"},
     "a login and 1 command, but no exit"},
    {"login_alone", "", {"-t", "1"}, "a login, but no command and no exit"},
};

class DemoClosing : public PrivateNetworkTest, public testing::WithParamInterface<Closing> {
protected:
    DemoClosing() : PrivateNetworkTest("quilder-demo") {}
};

// The closing line counts the commands the device took, the exit apart.
TEST_P(DemoClosing, SaysWhatTheDeviceSaw) {
    const Closing& c = GetParam();
    const std::string script = folder() + "/session.qs";
    std::ofstream(script) << LOGIN << c.script;
    std::vector<std::string> args = {QUILDER_DEMO, script};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_demo(args, 0, "quilder ended with status 0; the device saw " + c.seen + ".\n");
}

INSTANTIATE_TEST_SUITE_P(Scripts, DemoClosing, testing::ValuesIn(CLOSINGS),
                         testing_rows::RowName());

TEST(Demo, SaysWhenTheScriptCannotBeRead) {
    const ProcessResult run = run_process({QUILDER_DEMO, "/nonexistent/demo.qs"}, limited());
    ASSERT_TRUE(run.started) << run.errors;
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors,
              "quilder-demo: cannot read the script /nonexistent/demo.qs: No such file or "
              "directory\n");
}

}  // namespace
