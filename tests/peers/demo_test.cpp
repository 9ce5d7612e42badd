// The demo program as a new user runs it: it makes its own private network, serves the device
// and runs the built quilder with the bundled script.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testbed/device_host.h"
#include "testbed/process.h"
#include "tests/support/transcript.h"
#include "tests/testbed/device_listing.h"

namespace {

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
    // What quilder showed: the device's text without its negotiation, the echo of the user name
    // but not of the password, each command's echo and answer, and the end at exit.
    expect_pieces(
        run.output, 0,
        {std::string(DEVICE_BANNER) +
             "Username: admin\r\nPassword: \r\n\r\n"
             "demo-router# show version\r\nDemo Router Software, Version 1.0 (simulated)\r\n",
         "demo-router# show clock\r\n", " UTC ", "demo-router# exit\r\n"});
    EXPECT_NE(run.errors.find("quilder ended with status 0; the device saw a login, 3 command "
                              "line(s) and exit.\n"),
              std::string::npos)
        << run.errors;
}

// The README's backup of a paged configuration: every page asked for with one space, the whole
// listing in the transcript, and the script goes on at the prompt after its last page.
TEST(Demo, BacksUpAPagedConfigurationWithAPagerPrompt) {
    const ProcessResult run =
        run_demo({QUILDER_DEMO, QUILDER_EXAMPLES_DIR "/backup.qs", "-P", DEVICE_MORE}, 0,
                 "quilder ended with status 0; the device saw a login, 2 command line(s) and "
                 "exit.\n");
    const size_t pages = device_running_config().size() / DEVICE_PAGE_LINES;
    EXPECT_EQ(run.output, std::string(DEVICE_BANNER) +
                              "Username: admin\r\nPassword: \r\n\r\n"
                              "demo-router# show running-config\r\n" +
                              running_config_shown(pages) + "demo-router# exit\r\n");
}

// The README's failed login: the run ends at the device's "% Login invalid", not at a time-out.
TEST(Demo, FailedLoginEndsAtTheFailureText) {
    const ProcessResult run =
        run_demo({QUILDER_DEMO, QUILDER_EXAMPLES_DIR "/wrong-password.qs", "-a", "Login invalid"},
                 3, "quilder: failure text \"Login invalid\" seen (pair 3 of 4 awaited)\n");
    EXPECT_EQ(run.output,
              std::string(DEVICE_BANNER) + "Username: admin\r\nPassword: \r\n% Login invalid");
    EXPECT_NE(run.errors.find("quilder ended with status 3; the device saw no login.\n"),
              std::string::npos)
        << run.errors;
}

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
