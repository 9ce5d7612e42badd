// quilder -X over real programs: ssh -W through an OpenSSH jump host, openssl s_client to netkit's
// telnetd with TLS, and nc -X 5 (and socat) through ssh -D as a SOCKS proxy, each to a server on
// an address of its own on the test's loopback, reached by a name.
//
// The names, the accounts and /run are the test's own (tests/peers/ssh_peers.h). Every test
// checks that nothing of the command is left running once quilder has ended, and, where the
// command ends well, that it ended by itself rather than being ended by quilder.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "testbed/device_host.h"
#include "tests/peers/demo_transcript.h"
#include "tests/peers/peers.h"
#include "tests/peers/ssh_peers.h"
#include "tests/support/left_behind.h"
#include "tests/support/rows.h"

namespace {

using testing_rows::operator<<;

// The test's hosts. Every address of 127.0.0.0/8 is the namespace's loopback.
constexpr char JUMP_ADDRESS[] = "127.0.0.22";  // sshd, on port 22
constexpr char DEVICE_ADDRESS[] = "127.0.0.23";
constexpr char DEVICE_NAME[] = "router1.test";  // the demo device, on port 23
constexpr char TLS_ADDRESS[] = "127.0.0.24";
constexpr char TLS_NAME[] = "router2.test";  // netkit telnetd with TLS, on TLS_PORT
constexpr int32_t TLS_PORT = 992;
// TLS_ADDRESS under a name that its certificate does not hold.
constexpr char TLS_OTHER_NAME[] = "router2-mgmt.test";
// An address where nothing listens.
constexpr char GONE_NAME[] = "router9.test";
constexpr char SOCKS_HOST[] = "127.0.0.10";  // ssh -D, on SOCKS_PORT
constexpr int32_t SOCKS_PORT = 1080;

const char HOSTS[] =
    "127.0.0.1 localhost\n"
    "127.0.0.23 router1.test\n"
    // The README's names: its jump host and its device.
    "127.0.0.22 bastion\n"
    "127.0.0.23 router1\n"
    "127.0.0.24 router2.test\n"
    "127.0.0.24 router2-mgmt.test\n"
    "127.0.0.29 router9.test\n";

std::string demo_script() { return read_file(QUILDER_EXAMPLES_DIR "/demo.qs"); }

// The whole demo session, as quilder showed it and as the device saw it.
void expect_demo_session(const ProcessResult& run, const DeviceOutcome& device) {
    EXPECT_TRUE(run.started) << run.errors;
    EXPECT_FALSE(run.timed_out) << "the session hung and was killed; it showed:\n" << run.output;
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    expect_demo_transcript(run.output);
    EXPECT_TRUE(device.logged_in);
    EXPECT_EQ(device.commands, (std::vector<std::string>{"show version", "show clock", "exit"}));
    EXPECT_TRUE(device.said_exit);
}

// A run that the command ended before the session began: status 255, nothing shown, the
// command's own reason on standard error, then quilder's line.
void expect_refused(const ProcessResult& run, const std::string& reason, int command_status) {
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 255) << run.errors;
    EXPECT_EQ(run.output, "");
    EXPECT_NE(run.errors.find(reason), std::string::npos) << run.errors;
    const std::string told =
        "quilder: the proxy command ended with status " + std::to_string(command_status) + "\n";
    const bool last = run.errors.size() >= told.size() &&
                      run.errors.compare(run.errors.size() - told.size(), told.size(), told) == 0;
    EXPECT_TRUE(last) << run.errors;
}

class ProxyPeers : public SshPeerTest {
protected:
    ProxyPeers() : SshPeerTest(HOSTS) {}

    // command, then its own exit status written to ENDED: there only when it ended by itself,
    // since quilder's SIGTERM to its process group ends the shell too.
    std::string noting_end(const std::string& command) const {
        return command + "; echo $? > " + path("ENDED");
    }
    std::string ended() const { return read_file(path("ENDED")); }

    // Runs examples/demo.qs against the demo device on DEVICE_ADDRESS, under -e and -t time_out
    // (none for nullptr: then only the device's close ends the session), through command (its
    // end noted); checks the session, that the command ended by itself with status 0, saying
    // nothing, and that nothing of it is left running.
    void expect_demo_through(const std::string& command, const char* time_out,
                             const char* host = DEVICE_NAME) {
        DeviceHost device(23, 60000, DEVICE_ADDRESS);
        ASSERT_TRUE(device.listening());
        device.start(30000);
        std::vector<std::string> options = {"-e", "-X", noting_end(command)};
        if (time_out != nullptr) options.insert(options.begin() + 1, {"-t", time_out});
        LeftBehind left;
        const ProcessResult run = run_quilder_at(host, folder(), demo_script(), options);
        expect_demo_session(run, device.finish());
        EXPECT_EQ(run.errors, "");
        EXPECT_EQ(ended(), "0\n") << "the command did not end by itself";
        EXPECT_EQ(left.running(), std::vector<std::string>{});
    }
};

// --- ssh -W through a jump host --------------------------------------------------------------

// sshd on JUMP_ADDRESS:22, which takes root with the key the test made, and the ssh client's
// options: no configuration files, no agent, no prompt, only the host key the test wrote down.
class JumpHost : public ProxyPeers {
protected:
    void SetUp() override {
        ProxyPeers::SetUp();
        need_sshd();
        if (!ready()) return;
        for (const char* key : {"host_key", "user_key", "other_key"}) ASSERT_TRUE(make_key(key));
        write_file("authorized_keys", read_file(path("user_key.pub")));
        write_file("known_hosts", known_host(JUMP_ADDRESS, "host_key"));
        write_file("sshd_config", sshd_config(std::string(JUMP_ADDRESS) + ":22", path("host_key"),
                                              path("authorized_keys")));
        // By its absolute path: sshd runs itself again for each connection.
        ASSERT_TRUE(serve({sshd, "-D", "-e", "-f", path("sshd_config")}, {22}));
    }

    // ssh and its options, as words.
    std::vector<std::string> ssh_words(const std::string& key = "user_key") const {
        return {ssh,
                "-F",
                "none",
                "-o",
                "BatchMode=yes",
                "-o",
                "IdentitiesOnly=yes",
                "-o",
                "GlobalKnownHostsFile=/dev/null",
                "-o",
                "UserKnownHostsFile=" + path("known_hosts"),
                "-o",
                "StrictHostKeyChecking=yes",
                "-i",
                path(key)};
    }
    // The same as a command line (no word holds a blank or a quote).
    std::string ssh_line(const std::string& key = "user_key") const {
        std::string line;
        for (const std::string& word : ssh_words(key)) line += (line.empty() ? "" : " ") + word;
        return line;
    }
    std::string jump_command(const std::string& key = "user_key") const {
        return ssh_line(key) + " -W %h:%p root@" + JUMP_ADDRESS;
    }
};

// ssh ends when the device closes, and the session with it: no -t is needed for the end.
TEST_F(JumpHost, TheDemoSessionRunsThroughItAndSshEndsWithTheDevice) {
    expect_demo_through(jump_command(), nullptr);
}

// The README's line as it is written, with what a user has set up for it: the key as root's
// default identity and the jump host's key in root's known hosts (root's home is the test's).
TEST_F(JumpHost, TheReadmesLineRunsAsWritten) {
    const std::string dot_ssh = path("home/.ssh");
    ASSERT_EQ(mkdir(dot_ssh.c_str(), 0700), 0);
    std::ofstream(dot_ssh + "/id_ed25519") << read_file(path("user_key"));
    ASSERT_EQ(chmod((dot_ssh + "/id_ed25519").c_str(), 0600), 0);
    std::ofstream(dot_ssh + "/known_hosts") << known_host("bastion", "host_key");
    expect_demo_through("ssh -o BatchMode=yes -W %h:%p bastion", "30", "router1");
}

struct JumpRefusal {
    const char* name;
    const char* host;
    const char* known_key;  // the key known_hosts holds for the jump host
    const char* user_key;   // the key ssh logs in with
    const char* reason;     // ssh's, on standard error
};

const JumpRefusal JUMP_REFUSALS[] = {
    // A jump host that shows another host key (a machine in its place) is not talked to.
    {"another_host_key", DEVICE_NAME, "other_key", "user_key", "Host key verification failed."},
    {"a_key_it_does_not_know", DEVICE_NAME, "host_key", "other_key",
     "Permission denied (publickey)."},
    {"nothing_where_it_leads", GONE_NAME, "host_key", "user_key",
     "open failed: connect failed: Connection refused"},
};

class JumpHostRefusal : public JumpHost, public testing::WithParamInterface<JumpRefusal> {};

TEST_P(JumpHostRefusal, IsAFailedConnection) {
    const JumpRefusal& row = GetParam();
    write_file("known_hosts", known_host(JUMP_ADDRESS, row.known_key));
    LeftBehind left;
    const ProcessResult run = run_quilder_at(row.host, folder(), demo_script(),
                                             {"-e", "-t", "30", "-X", jump_command(row.user_key)});
    expect_refused(run, row.reason, 255);
    EXPECT_EQ(left.running(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Proxy, JumpHostRefusal, testing::ValuesIn(JUMP_REFUSALS),
                         testing_rows::RowName());

// --- nc -X 5 through a SOCKS proxy (ssh -D) ----------------------------------------------------

class SocksProxy : public JumpHost {
protected:
    void SetUp() override {
        JumpHost::SetUp();
        if (ready()) locate(NETCAT_OPENBSD, &nc);
        if (ready()) locate(SOCAT, &socat);
        if (!ready()) return;
        std::vector<std::string> argv = ssh_words();
        argv.insert(argv.end(), {"-o", "ExitOnForwardFailure=yes", "-N", "-D", socks_address(),
                                 std::string("root@") + JUMP_ADDRESS});
        ASSERT_TRUE(serve(argv, {SOCKS_PORT}));
    }
    static std::string socks_address() {
        return std::string(SOCKS_HOST) + ":" + std::to_string(SOCKS_PORT);
    }
    std::string socks_command() const { return nc + " -X 5 -x " + socks_address() + " %h %p"; }
    std::string nc;
    std::string socat;
};

// Debian's nc neither ends nor closes its output when the far side closes; it waits for its
// input to end. So the device's close does not reach quilder through it: the session ends at
// -t's wait for the host to close after the script, and once quilder has closed its end, nc ends
// by itself.
TEST_F(SocksProxy, TheDemoSessionRunsThroughItAndNcEndsOnceQuilderCloses) {
    expect_demo_through(socks_command(), "2");
}

// socat speaks SOCKS 4A, which ssh -D takes too, and ends when the far side has closed: so the
// device's close ends the session, without -t.
TEST_F(SocksProxy, TheDemoSessionRunsThroughItWithSocatToTheDevicesClose) {
    expect_demo_through(
        socat + " - SOCKS4A:" + SOCKS_HOST + ":%h:%p,socksport=" + std::to_string(SOCKS_PORT),
        nullptr);
}

TEST_F(SocksProxy, NothingWhereItLeadsIsAFailedConnection) {
    LeftBehind left;
    const ProcessResult run = run_quilder_at(GONE_NAME, folder(), demo_script(),
                                             {"-e", "-t", "30", "-X", socks_command()});
    // ssh -D closes the client's connection, without a SOCKS reply, when the jump host cannot
    // open the channel; nc says so.
    expect_refused(run, "read failed (0/4)", 1);
    EXPECT_EQ(left.running(), std::vector<std::string>{});
}

// --- openssl s_client to telnet over TLS -------------------------------------------------------

// netkit's telnetd with TLS from the first byte (-z ssl), on TLS_ADDRESS:TLS_PORT, one telnetd
// for each connection as a superserver would start it; its certificate, for TLS_NAME, signed by
// a CA the test made (ca.pem). other-ca.pem is a CA that signed nothing here.
class TlsTelnetd : public ProxyPeers {
protected:
    void SetUp() override {
        ProxyPeers::SetUp();
        if (ready()) locate(TELNETD_SSL, &telnetd);
        if (ready()) locate(SOCAT, &socat);
        if (ready()) locate(OPENSSL, &openssl);
        if (!ready()) return;
        for (const char* ca : {"ca", "other-ca"})
            ASSERT_TRUE(
                make({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                      "-subj", std::string("/CN=quilder test ") + ca, "-keyout",
                      path(std::string(ca) + ".key"), "-out", path(std::string(ca) + ".pem")}));
        // The netkit telnetd wants an RSA key.
        ASSERT_TRUE(make({openssl, "req", "-newkey", "rsa:2048", "-nodes", "-subj",
                          std::string("/CN=") + TLS_NAME, "-addext",
                          std::string("subjectAltName=DNS:") + TLS_NAME, "-keyout",
                          path("server.key"), "-out", path("server.csr")}));
        ASSERT_TRUE(make({openssl, "x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"),
                          "-CAkey", path("ca.key"), "-CAcreateserial", "-days", "2",
                          "-copy_extensions", "copy", "-out", path("server.pem")}));
        // The login notes that it ran: a session that was refused never reaches it.
        const std::string login = write_file(
            "login",
            "#!/bin/sh\necho ran >> " + path("LOGGED_IN") + "\n" + "PS1='peer$ ' exec /bin/sh -i\n",
            true);
        ASSERT_TRUE(serve(
            {socat,
             "TCP-LISTEN:" + std::to_string(TLS_PORT) + ",bind=" + TLS_ADDRESS + ",reuseaddr,fork",
             "EXEC:" + telnetd + " -h -N -L " + login + " -z ssl -z cert=" + path("server.pem") +
                 " -z key=" + path("server.key") + ",nofork"},
            {TLS_PORT}));
    }

    std::string client_command(const std::string& options, const std::string& ca) const {
        return openssl + " s_client -quiet" + options +
               " -verify_return_error -verify_hostname %h -CAfile " + path(ca) + " -connect %h:%p";
    }
    ProcessResult run_through(const std::string& host, const std::string& command) {
        return run_quilder_at(host, folder(), SHELL_SCRIPT,
                              {"-e", "-t", "30", "-p", std::to_string(TLS_PORT), "-X", command});
    }

    std::string telnetd;
    std::string socat;
    std::string openssl;
};

struct TlsSession {
    const char* name;
    const char* options;  // s_client's, beside those of client_command
    // What standard error holds: s_client's complaint and quilder's line on its status; "" for
    // nothing, and then the command's end is noted (noting_end), since a status 0 is not told.
    std::vector<std::string> errors;
};

const TlsSession TLS_SESSIONS[] = {
    // The telnetd closes without a TLS close_notify: s_client calls that an error and ends with
    // status 1, which is told after the session (whose own status stays 0).
    {"as_it_is",
     "",
     {"unexpected eof while reading", "quilder: the proxy command ended with status 1\n"}},
    // Quiet unless the check fails, and a close without close_notify taken as the end.
    {"quiet", " -verify_quiet -ignore_unexpected_eof", {}},
};

class TlsTelnetdSession : public TlsTelnetd, public testing::WithParamInterface<TlsSession> {};

TEST_P(TlsTelnetdSession, RunsAShellSessionWithTheServerChecked) {
    const TlsSession& row = GetParam();
    const std::string command = client_command(row.options, "ca.pem");
    LeftBehind left;
    const ProcessResult run =
        run_through(TLS_NAME, row.errors.empty() ? noting_end(command) : command);
    EXPECT_FALSE(run.timed_out) << "the session hung and was killed; it showed:\n" << run.output;
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    expect_shell_transcript_to_exit(run.output);
    if (row.errors.empty()) {
        EXPECT_EQ(run.errors, "");
        EXPECT_EQ(ended(), "0\n") << "s_client did not end by itself when the server closed";
    }
    size_t at = 0;
    for (const std::string& piece : row.errors) {
        at = run.errors.find(piece, at);
        ASSERT_NE(at, std::string::npos) << "no " << piece << " in order in:\n" << run.errors;
    }
    EXPECT_EQ(left.running(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Proxy, TlsTelnetdSession, testing::ValuesIn(TLS_SESSIONS),
                         testing_rows::RowName());

struct TlsRefusal {
    const char* name;
    const char* host;
    const char* ca;
    const char* reason;  // s_client's, on standard error
};

const TlsRefusal TLS_REFUSALS[] = {
    {"signed_by_another_ca", TLS_NAME, "other-ca.pem",
     "verify error:num=20:unable to get local issuer certificate"},
    {"a_name_not_in_its_certificate", TLS_OTHER_NAME, "ca.pem",
     "verify error:num=62:hostname mismatch"},
};

class TlsTelnetdRefusal : public TlsTelnetd, public testing::WithParamInterface<TlsRefusal> {};

TEST_P(TlsTelnetdRefusal, IsAFailedConnectionThatNeverReachesTheLogin) {
    const TlsRefusal& row = GetParam();
    LeftBehind left;
    const ProcessResult run = run_through(row.host, client_command("", row.ca));
    expect_refused(run, row.reason, 1);
    EXPECT_EQ(read_file(path("LOGGED_IN")), "");
    EXPECT_EQ(left.running(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Proxy, TlsTelnetdRefusal, testing::ValuesIn(TLS_REFUSALS),
                         testing_rows::RowName());

}  // namespace
