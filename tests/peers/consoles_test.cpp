// quilder against real command lines that are not a login shell: a router-style CLI with its own
// login and privileged mode, and a process server that puts a shell's console on a TCP port.

#include <string>
#include <vector>

#include "tests/peers/peers.h"

namespace {

// errors: what standard error must hold.
void expect_clean_run(const ProcessResult& run, const std::string& errors = "") {
    EXPECT_TRUE(run.started) << run.errors;
    EXPECT_FALSE(run.timed_out) << "the session hung and was killed; it showed:\n" << run.output;
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.errors, errors);
}

// What follows the piece: empty, or the start of one of tails (bytes lost at the end).
void expect_ends_after(const std::string& text, const std::string& piece,
                       const std::vector<std::string>& tails) {
    const size_t found = text.rfind(piece);
    ASSERT_NE(found, std::string::npos) << "missing: " << piece << "\nin:\n" << text;
    const std::string rest = text.substr(found + piece.size());
    bool known = false;
    for (const std::string& tail : tails) known = known || tail.compare(0, rest.size(), rest) == 0;
    EXPECT_TRUE(known) << "unexpected after the last \"" << piece << "\": " << rest;
}

// libcli's example server: a login of its own, then "router>", "enable" with its own password,
// "router#". It takes a line at its CR and closes on exit with the LF unread, so that the kernel
// resets the connection and drops whatever of its echo was still unsent.
class RouterCli : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        if (!HasFatalFailure()) locate(LIBCLI_CLITEST, &clitest);
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_TRUE(serve({clitest}, {PORT}));
    }
    static constexpr int32_t PORT = 8000;  // fixed in clitest
    std::string clitest;
};

const char ROUTER_SCRIPT[] =
    "<\"Username: \"\n>\"fred\"\n"
    "<\"Password: \"\n>\"nerk\"\n"
    "<\"router> \"\n>\"enable\"\n"
    "<\"Password: \"\n>\"topsecret\"\n"
    "<\"router# \"\n>\"show counters\"\n"
    "<\"router# \"\n>\"exit\"\n";
// The echo of the privileged prompt's command and its answer, then the prompt where exit goes.
const char ROUTER_SHOWN[] =
    "router# show counters\r\ncalled cmd_test with \"show counters\"\r\n0 arguments:\r\n\r\n"
    "router# ";

void expect_router_session(const ProcessResult& run, const std::string& errors = "") {
    expect_clean_run(run, errors);
    EXPECT_EQ(run.output.rfind("libcli test environment\r\n", 0), 0) << run.output;
    for (const char* step : {"Username: fred\r\n", "router> enable\r\n", ROUTER_SHOWN}) {
        EXPECT_NE(run.output.find(step), std::string::npos) << step << "\nin:\n" << run.output;
    }
    expect_ends_after(run.output, ROUTER_SHOWN, {"exit\r\n"});
}

TEST_F(RouterCli, LogsInEnablesRunsAShowCommandAndLeavesThroughTheReset) {
    const RelayedRun relayed = run_quilder_relayed(folder(), ROUTER_SCRIPT, PORT);
    expect_router_session(relayed.run);
    expect_negotiation(relayed, {"WILL 3", "WILL 1", "DO 3", "DO 1"}, {"WONT 3", "WONT 1"},
                       "fred\r\nnerk\r\nenable\r\ntopsecret\r\nshow counters\r\nexit\r\n");
}

// Without the relay the reset reaches quilder itself: what came before it is still all shown, the
// status is that of a session that ended, and the option given makes it say why it ended.
TEST_F(RouterCli, ReachedOnItsOwnPortTheResetEndsTheSessionCleanly) {
    expect_router_session(run_quilder(folder(), ROUTER_SCRIPT, {"-p", std::to_string(PORT)}),
                          "quilder: the connection failed: Connection reset by peer\n");
}

// procServ with a shell as its child. It listens before the child is up and shows a connecting
// client only what comes after, so the test waits for the child's prompt in procServ's console
// log, and the script starts at the end of procServ's greeting. Byte 4 as a command logs out.
class ProcessConsole : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        if (!HasFatalFailure()) locate(PROCSERV, &procserv);
        if (!HasFatalFailure() && !IsSkipped()) locate(LIBTELNET, &libtelnet);
        if (HasFatalFailure() || IsSkipped()) return;
        const std::string library_folder = libtelnet.substr(0, libtelnet.rfind('/'));
        const std::string log = folder() + "/console.log";
        ASSERT_TRUE(serve({"/usr/bin/env", "LD_LIBRARY_PATH=" + library_folder, "PS1=peer$ ",
                           procserv, "-f", "-n", "peer", "-L", log, "-x", "^D", "-P",
                           "127.0.0.1:" + std::to_string(PORT), "/bin/sh", "-i"},
                          {PORT}));
        ASSERT_TRUE(await_in_file(log, "peer$ "));
    }
    static constexpr int32_t PORT = 20000;
    std::string procserv;
    std::string libtelnet;
};

const char CONSOLE_SCRIPT[] =
    "<\"(plus you)\"\n>\"echo $((6*7))\"\n"
    "<\"peer$ \"\n>\"\x04\"\n";
// The console's terminal takes CR and LF as a line end each: the command is echoed with two,
// and the shell prompts once for the command and again for the empty line (that second prompt
// may come after the log-out).
const char CONSOLE_SHOWN[] = " connected (plus you)\r\necho $((6*7))\r\n\r\n42\r\npeer$ ";

void expect_console_session(const ProcessResult& run) {
    expect_clean_run(run);
    EXPECT_EQ(run.output.rfind("@@@ Welcome to procServ", 0), 0) << run.output;
    expect_ends_after(run.output, CONSOLE_SHOWN, {"peer$ "});
}

TEST_F(ProcessConsole, RunsACommandInTheChildShellAndLogsOutWithByte4) {
    const RelayedRun relayed = run_quilder_relayed(folder(), CONSOLE_SCRIPT, PORT);
    expect_console_session(relayed.run);
    expect_negotiation(relayed, {"WILL 1", "DO 34"}, {"WONT 34"}, "echo $((6*7))\r\n\x04\r\n");
}

TEST_F(ProcessConsole, ReachedOnItsOwnPort) {
    expect_console_session(run_quilder(folder(), CONSOLE_SCRIPT, {"-p", std::to_string(PORT)}));
}

}  // namespace
