// The command line, the start-up messages and the exit statuses of the built program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

// -1 from the program, as its parent sees it.
constexpr int FAILED = 255;

using EntryTest = ProgramTest;

TEST_F(EntryTest, FewerThanTwoArgumentsPrintTheUsageAndTouchNothing) {
    // An empty list runs the program with no arguments, the other with a host but no script. Both
    // must end with status 0 rather than FAILED.
    const std::vector<std::vector<std::string>> cases = {{}, {"127.0.0.1"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        const Outcome result = run_expecting_no_contact(args);
        expect_ended(result.process, 0);
        EXPECT_EQ(result.process.output, USAGE_TEXT);
        EXPECT_FALSE(result.host.accepted) << "the usage text must come without a connection";
    }
}

TEST_F(EntryTest, UnreadableScriptIsReportedBeforeAnyNetworkActivity) {
    struct Case {
        std::string host, path;
    };
    // The second path fails on its missing folder even though ".." would leave it again, so the
    // path must not be shortened before it is opened. The third pairs a bad script with a host
    // that cannot be resolved, and the script error must win. The last is a folder, which exists
    // but cannot be read as a script.
    const std::vector<Case> cases = {
        {"127.0.0.1", folder() + "/missing.txt"},
        {"127.0.0.1", "no-such-folder/../script.txt"},
        {"no-such-host.invalid", folder() + "/missing.txt"},
        {"127.0.0.1", folder()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " " + c.path);
        const Outcome result = run_expecting_no_contact({c.host, c.path});
        expect_ended(result.process, FAILED);
        // Compared whole, so a connection message after this one would fail the test too.
        EXPECT_EQ(result.process.output, "Data file " + c.path + " error\n");
        EXPECT_FALSE(result.host.accepted);
    }
}

TEST_F(EntryTest, FailedConnectionIsReportedWithTheHostAsTyped) {
    // A script that can be read, so that the run gets past the script check and fails at the
    // connection.
    const std::string script = write_script("<\"login:\"\n>\"admin\"\n");
    // Nothing listens on port 23, and the private network has no name server.
    for (const std::string host : {"127.0.0.1", "127.1", "localhost", "no-such-host.invalid"}) {
        SCOPED_TRACE(host);
        const ProcessResult process = run_alone({host, script});
        expect_ended(process, FAILED);
        // "127.1" must come back as "127.1", not as the address it stands for, and a failed name
        // lookup reads the same as a refused connection.
        EXPECT_EQ(process.output, "Connection to " + host + " failed.\n");
    }
}

TEST_F(EntryTest, ArgumentsAfterTheScriptAreIgnored) {
    const std::string script = write_script("<\"login: \"\n>\"admin\"\n");
    const Outcome result =
        run({"127.0.0.1", script, "extra", "--more", ""},
            {host_send("login: "), host_expect("admin\r\n"), host_send("bye\r\n")});
    expect_ended(result.process, 0);
    // Only the host's bytes are printed: "admin" goes to the host with "\r\n" added and does not
    // show up here.
    EXPECT_EQ(result.process.output, "login: bye\r\n");
    EXPECT_TRUE(result.host.all_expected) << result.host.failed_expect;
    EXPECT_EQ(result.host.received, "admin\r\n");
}

// One connection to port 23 per test: a host name and the short dotted form reach 127.0.0.1.
class HostForms : public ProgramTest, public testing::WithParamInterface<const char*> {};

TEST_P(HostForms, ReachTheHost) {
    const std::string script = write_script("<\"$ \"\n>\"exit\"\n");
    const Outcome result = run({GetParam(), script},
                               {host_send("$ "), host_expect("exit\r\n"), host_send("logout\r\n")});
    expect_ended(result.process, 0);
    EXPECT_EQ(result.process.output, "$ logout\r\n");
    EXPECT_EQ(result.host.received, "exit\r\n");
}

// The name function goes by position, since "127.1" has a dot, which a test name may not contain.
// A third value would also be named "short_dotted" and clash, so it needs a name of its own.
INSTANTIATE_TEST_SUITE_P(EntryTest, HostForms, testing::Values("localhost", "127.1"),
                         [](const testing::TestParamInfo<const char*>& p) {
                             return p.index == 0 ? std::string("localhost")
                                                 : std::string("short_dotted");
                         });

TEST_F(EntryTest, SessionEndsWithStatusZeroWhenTheHostClosesFirst) {
    // "closing" holds neither pattern, so no pair fires and the host receives nothing. Ending with
    // pairs left over is still status 0 here, without -e.
    const Outcome result = session("<\"never\"\n>\"x\"\n<\"nor this\"\n>\"y\"\n",
                                   {host_send("closing\r\n"), host_close()});
    expect_ended(result.process, 0);
    EXPECT_EQ(result.process.output, "closing\r\n");
    EXPECT_EQ(result.host.received, "");
}

TEST_F(EntryTest, SessionEndsWithStatusZeroWhenTheConnectionIsReset) {
    // The reset waits for "ok", which shows that the program has already read "bye". An earlier
    // reset could discard bytes still unread and make the output vary.
    const Outcome result =
        session("<\"bye\"\n>\"ok\"\n", {host_send("bye"), host_expect("ok\r\n"), host_reset()});
    expect_ended(result.process, 0);
    EXPECT_EQ(result.process.output, "bye");
    EXPECT_EQ(result.host.received, "ok\r\n");
}

}  // namespace
