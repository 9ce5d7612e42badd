// quilder against real telnet servers: a login program of the test's gives a known prompt and a
// real shell; the script runs a command there whose output only a shell gives (arithmetic
// expansion) and leaves with exit.

#include <string>
#include <vector>

#include "runner/telnet.h"
#include "tests/peers/peers.h"

using namespace std::string_literals;

namespace {

// The host's echo of each command after its prompt, and the shell's answer on the next line.
const char SHOWN[] = "peer$ echo $((6*7))\r\n42\r\npeer$ exit\r\n";

std::string command(int verb, int option) {
    return {static_cast<char>(TN_IAC), static_cast<char>(verb), static_cast<char>(option)};
}

// The run ended by itself, with status 0 and nothing on standard error.
void expect_clean_end(const ProcessResult& run) {
    EXPECT_TRUE(run.started) << run.errors;
    EXPECT_FALSE(run.timed_out) << "the session hung and was killed; it showed:\n" << run.output;
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.errors, "");
}

void expect_shell_session(const ProcessResult& run) {
    expect_clean_end(run);
    EXPECT_NE(run.output.find(SHOWN), std::string::npos) << "the session showed:\n" << run.output;
}

// As expect_shell_session, for a server that may close before its terminal's echo of the last
// command has gone out.
void expect_shell_session_to_exit(const ProcessResult& run) {
    expect_clean_end(run);
    expect_shell_transcript_to_exit(run.output);
}

class BusyboxTelnetd : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        if (!HasFatalFailure()) locate(BUSYBOX_TELNETD, &busybox);
    }
    std::string busybox;
};

TEST_F(BusyboxTelnetd, RunsAShellSessionToItsEnd) {
    const std::string login = write_file("login", SHELL_LOGIN, true);
    ASSERT_TRUE(serve({busybox, "telnetd", "-F", "-p", "23", "-l", login}, {23}));
    expect_shell_session(run_quilder(folder(), SHELL_SCRIPT));
}

// busybox listens on every address of both families; quilder reaches it over IPv6, the address
// written plain and in brackets.
TEST_F(BusyboxTelnetd, RunsAShellSessionOverIpv6) {
    const std::string login = write_file("login", SHELL_LOGIN, true);
    ASSERT_TRUE(serve({busybox, "telnetd", "-F", "-p", "2323", "-l", login}, {2323}));
    const std::string script = write_file("script.qs", SHELL_SCRIPT);
    for (const char* host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        ProcessOptions limit;
        limit.limit_ms = 30000;
        expect_shell_session(
            run_process({QUILDER_BINARY, "-t", "30", "-p", "2323", host, script}, limit));
    }
}

// The server offers WILL AUTHENTICATION and WILL ENCRYPT and starts the login program only once
// they are answered; the relay in front of it shows the answers.
class InetutilsTelnetd : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        if (!HasFatalFailure()) locate(INETUTILS_TELNETD, &telnetd);
        if (!HasFatalFailure() && !IsSkipped()) locate(SOCAT, &socat);
    }
    std::string telnetd;
    std::string socat;
};

TEST_F(InetutilsTelnetd, RefusedAuthenticationAndEncryptionLeaveTheEchoIntact) {
    const std::string login = write_file("login", SHELL_LOGIN, true);
    // One telnetd per connection, handed the socket itself, as a superserver would.
    ASSERT_TRUE(serve({socat, "TCP-LISTEN:2323,bind=127.0.0.1,reuseaddr,fork",
                       "EXEC:" + telnetd + " -h -E " + login + ",nofork"},
                      {2323}));
    RecordingRelay relay(23, 2323);
    ASSERT_TRUE(relay.listening());
    expect_shell_session(run_quilder(folder(), SHELL_SCRIPT));
    relay.finish();

    for (const int option : {OPTION_AUTHENTICATION, OPTION_ENCRYPT}) {
        SCOPED_TRACE(option);
        EXPECT_NE(relay.from_server().find(command(TN_WILL, option)), std::string::npos);
        EXPECT_NE(relay.from_client().find(command(TN_DONT, option)), std::string::npos);
    }
    // The server's echo stays accepted: those offers are left unanswered.
    for (const int option : {OPTION_ECHO, OPTION_SUPPRESS_GO_AHEAD}) {
        SCOPED_TRACE(option);
        EXPECT_NE(relay.from_server().find(command(TN_WILL, option)), std::string::npos);
        EXPECT_EQ(relay.from_client().find(command(TN_DONT, option)), std::string::npos);
    }
    EXPECT_NE(relay.from_client().find("echo $((6*7))\r\n"), std::string::npos);
}

// A telnetd of the netkit lineage, started for one connection as a superserver would. It asks
// for many options and offers three; it wants a certificate, with an RSA key, even when told not
// to use it.
class NetkitTelnetd : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        if (!HasFatalFailure()) locate(TELNETD_SSL, &telnetd);
        if (!HasFatalFailure() && !IsSkipped()) locate(SOCAT, &socat);
        if (!HasFatalFailure() && !IsSkipped()) locate(OPENSSL, &openssl);
        if (HasFatalFailure() || IsSkipped()) return;
        const std::string key = folder() + "/key.pem";
        const std::string certificate = folder() + "/cert.pem";
        const ProcessResult made =
            run_process({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                         "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", certificate});
        ASSERT_EQ(made.exit_status, 0) << "openssl made no certificate: " << made.errors;
        const std::string login = write_file("login", SHELL_LOGIN, true);
        ASSERT_TRUE(serve({socat,
                           "TCP-LISTEN:" + std::to_string(PORT) +
                               ",bind=127.0.0.1,"
                               "reuseaddr,fork",
                           "EXEC:" + telnetd + " -h -N -L " + login +
                               " -z nossl -z cert=" + certificate + " -z key=" + key + ",nofork"},
                          {PORT}));
    }
    static constexpr int32_t PORT = 2323;
    std::string telnetd;
    std::string socat;
    std::string openssl;
};

TEST_F(NetkitTelnetd, EveryRequestRefusedAndTheOffersOtherThanEchoAndGoAheadDeclined) {
    const RelayedRun relayed = run_quilder_relayed(folder(), SHELL_SCRIPT, PORT);
    expect_shell_session_to_exit(relayed.run);
    expect_negotiation(relayed,
                       {"DO 39", "DO 37", "DO 24", "DO 32", "DO 35", "WILL 3", "DO 1", "DO 31",
                        "WILL 5", "DO 33", "WILL 1"},
                       {"WONT 39", "WONT 37", "WONT 24", "WONT 32", "WONT 35", "WONT 1", "WONT 31",
                        "DONT 5", "WONT 33"},
                       "echo $((6*7))\r\nexit\r\n");
}

TEST_F(NetkitTelnetd, ReachedOnItsOwnPort) {
    expect_shell_session_to_exit(run_quilder(folder(), SHELL_SCRIPT, {"-p", std::to_string(PORT)}));
}

}  // namespace
