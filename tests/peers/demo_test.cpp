// The demo program as a new user runs it: it makes its own private network, serves the device
// and runs the built quilder with the bundled script.

#include <gtest/gtest.h>

#include <string>

#include "hosts/device_host.h"
#include "hosts/process.h"
#include "tests/peers/transcript.h"

namespace {

// A demo that hangs is killed at the limit and fails its test.
ProcessOptions limited() {
    ProcessOptions options;
    options.limit_ms = 60000;
    return options;
}

TEST(Demo, ShowsAWholeSessionWithTheDevice) {
    const ProcessResult run = run_process({QUILDER_DEMO}, limited());
    ASSERT_TRUE(run.started) << run.errors;
    EXPECT_FALSE(run.timed_out) << "the demo hung and was killed";
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    // What quilder showed: the device's text without its negotiation, the echo of the user name
    // but not of the password, each command's echo and answer, and the end at exit.
    expect_pieces(run.output, 0,
                  {std::string(DEVICE_BANNER) + "Username: admin\r\nPassword: \r\n\r\n"
                   "demo-router# show version\r\nDemo Router Software, Version 1.0 (simulated)\r\n",
                   "demo-router# show clock\r\n", " UTC ", "demo-router# exit\r\n"});
    EXPECT_NE(run.errors.find("quilder ended with status 0; the device saw a login, 3 command "
                              "line(s) and exit.\n"),
              std::string::npos)
        << run.errors;
}

TEST(Demo, SaysWhenTheScriptCannotBeRead) {
    const ProcessResult run =
        run_process({QUILDER_DEMO, "/nonexistent/demo.qs"}, limited());
    ASSERT_TRUE(run.started) << run.errors;
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors,
              "quilder-demo: cannot read the script /nonexistent/demo.qs: No such file or "
              "directory\n");
}

}  // namespace
