#ifndef QUILDER_TESTS_PEERS_PEERS_H
#define QUILDER_TESTS_PEERS_PEERS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testbed/files.h"
#include "testbed/host_connection.h"
#include "testbed/process.h"
#include "tests/support/private_network_test.h"

// Real servers that no one here wrote, run as child processes inside the test process's private
// network namespace.
//
// Where they come from: the Debian packages that scripts/fetch-peers unpacks into the peers
// folder (QUILDER_PEERS_DIR in the environment, else build/peers of the source tree), and socat
// from the machine. A peer that is missing skips its test with a message that names the package
// and the command that brings it; with QUILDER_REQUIRE_PEERS=1 in the environment (as in CI) it
// fails the test instead.

// A program a test needs, and where it may be.
struct Peer {
    const char* what;                 // "busybox telnetd", for the messages
    std::vector<std::string> places;  // paths; relative ones are inside the peers folder
    const char* applet;               // for busybox: the applet it must have, else null
    const char* remedy;               // how to get it
    bool executable = true;           // false for a library: it need only be readable
};

extern const Peer BUSYBOX_TELNETD;
extern const Peer BUSYBOX_HTTPD;
extern const Peer INETUTILS_TELNETD;
extern const Peer INETUTILS_INETD;
extern const Peer TELNETD_SSL;
extern const Peer PROCSERV;
extern const Peer LIBTELNET;  // the library procServ links, unpacked beside it
extern const Peer LIBCLI_CLITEST;
extern const Peer SOCAT;
extern const Peer OPENSSL;
extern const Peer GNU_PARALLEL;
extern const Peer OPENSSH_SERVER;  // sshd, unpacked, never installed
extern const Peer SSH_CLIENT;
extern const Peer SSH_KEYGEN;
extern const Peer NETCAT_OPENBSD;  // nc with -X (SOCKS)

// Each test gets a private network namespace of its own (so that the ports of the last test's
// servers are free) and a temporary folder. Servers started with serve() are stopped at the end.
class PeerTest : public PrivateNetworkTest {
protected:
    PeerTest() : PrivateNetworkTest("quilder-peers") {}
    // Stops the servers that serve() started, then removes the folder.
    void TearDown() override;

    // Stores the path of peer in *path; when it is not there, skips the test or fails it with a
    // message saying how to get it. Meant for the SetUp of a fixture, so that a missing peer ends
    // the test before its body.
    void locate(const Peer& peer, std::string* path);
    // Starts argv as a server and waits until something listens on each of ports (at most 10 s).
    // False, with a failure that holds the server's log, when it ended or did not listen in time.
    bool serve(const std::vector<std::string>& argv, const std::vector<int32_t>& ports);
    // Starts argv as a server and waits until its log (standard output and error) shows text (at
    // most 10 s), for servers that share a port on addresses of their own. The log's path, or ""
    // with a failure that holds the log when it ended or did not show text in time.
    std::string serve_shown(const std::vector<std::string>& argv, const std::string& text);
    // Writes a file of the test's folder (mode 0755 when executable) and gives its path.
    std::string write_file(const std::string& name, const std::string& text,
                           bool executable = false);
    // Waits until the file at path holds text (at most 10 s). False, with a failure that holds
    // what the file had, when it did not come in time.
    bool await_in_file(const std::string& path, const std::string& text);

private:
    // Starts argv as a server logging into folder()/serverN.log (*log), kept until the end; null,
    // with a failure, when it could not start.
    BackgroundProcess* start_server(const std::vector<std::string>& argv, std::string* log);

    std::vector<std::unique_ptr<BackgroundProcess>> servers;
};

// Receives and sends on descriptor give up after 10 s, so that a peer that stops answering fails
// its test instead of hanging it.
void limit_waits(int descriptor);

// Runs the built quilder against 127.0.0.1 with the script text (written into folder), with a
// time limit, so that a hung session fails its test. options go before the host.
ProcessResult run_quilder(const std::string& folder, const std::string& script,
                          const std::vector<std::string>& options = {});
// The same against host.
ProcessResult run_quilder_at(const std::string& host, const std::string& folder,
                             const std::string& script, const std::vector<std::string>& options);

// A login program for a telnet server (written as an executable file): a real shell with the
// prompt "peer$ ". SHELL_SCRIPT runs a command there whose output only a shell gives (arithmetic
// expansion) and leaves with exit.
extern const char SHELL_LOGIN[];
extern const char SHELL_SCRIPT[];
// Checks the transcript of SHELL_SCRIPT for a server that may close before its terminal's echo
// of the last command has gone out (the shell has exited by then): the command's echo and 42,
// and after the last prompt "exit\r\n" or a first part of it.
void expect_shell_transcript_to_exit(const std::string& output);

// A telnet stream taken apart: its commands, each as a word and a number ("DO 24", "WONT 1" for
// the negotiations, "IAC 250" for any other command after an IAC), and its data bytes (IAC IAC
// as the one byte 255). A command cut off at the end is left out.
struct TelnetStream {
    std::vector<std::string> commands;
    std::string data;
};
TelnetStream split_telnet(const std::string& stream);

// A TCP relay on 127.0.0.1:port to 127.0.0.1:target for one connection, recording both
// directions: what the client sent and what the server answered. Each side's end is passed on
// as a half-close, so nothing is lost at the end. A OneClientHost that starts at its construction.
class RecordingRelay final : public OneClientHost {
public:
    RecordingRelay(int32_t port, int32_t target_port);
    ~RecordingRelay() override;

    // Waits until both directions have ended (or the relay's limit of 60 s has passed).
    void finish();
    const std::string& from_client() const { return client_sent; }
    const std::string& from_server() const { return server_sent; }

private:
    void serve(int client) override;

    int32_t target;
    std::string client_sent;
    std::string server_sent;
};

// A run of quilder, as run_quilder makes it, through a RecordingRelay on port 23 to target: the
// run, and what each side sent, taken apart.
struct RelayedRun {
    ProcessResult run;
    TelnetStream from_server;
    TelnetStream from_client;
};
RelayedRun run_quilder_relayed(const std::string& folder, const std::string& script,
                               int32_t target);
// Checks the telnet commands of a relayed run: those the server sent and the answers quilder
// sent, each in their order, and the data quilder sent (the script's commands with CR LF).
void expect_negotiation(const RelayedRun& relayed, const std::vector<std::string>& offered,
                        const std::vector<std::string>& answered, const std::string& sent);

#endif
