/*
 * Finds the foreign servers and tools the tests need, runs them as child processes, runs quilder
 * against them and checks what passed between the two. A fixture first resolves each program to a
 * path, then starts it, and goes on only once the kernel's socket tables or the server's log show
 * it is ready. Started servers stay in one list until the test is torn down, and their logs and
 * the scripts share the test's folder. To see the telnet bytes themselves, a run goes through a
 * relay that records both directions from a second thread; those records may be read only after
 * that thread has been joined.
 */
#include "tests/peers/peers.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "runner/telnet.h"
#include "sockfuncs/primitives.h"
#include "testbed/host_connection.h"
#include "tests/support/loopback.h"

// The copy in the peers folder is tried first. A system busybox built without this applet is
// passed over, not taken as found.
const Peer BUSYBOX_TELNETD{
    "busybox with the telnetd applet",
    {"bin/busybox", "/bin/busybox", "/usr/bin/busybox"},
    "telnetd",
    "run scripts/fetch-peers, which unpacks the Debian package busybox-static into the peers "
    "folder (Debian's busybox package has no telnetd)"};
const Peer BUSYBOX_HTTPD{
    "busybox with the httpd applet",
    {"bin/busybox", "/bin/busybox", "/usr/bin/busybox"},
    "httpd",
    "run scripts/fetch-peers, which unpacks the Debian package busybox-static into the peers "
    "folder"};
const Peer INETUTILS_TELNETD{
    "GNU inetutils telnetd",
    {"usr/sbin/telnetd"},
    nullptr,
    "run scripts/fetch-peers, which unpacks the Debian package inetutils-telnetd into the peers "
    "folder (do not apt-get install it: it would serve this machine's port 23)"};
const Peer INETUTILS_INETD{
    "GNU inetutils inetd",
    {"usr/sbin/inetutils-inetd"},
    nullptr,
    "run scripts/fetch-peers, which unpacks the Debian package inetutils-inetd into the peers "
    "folder (do not apt-get install it: it would start a superserver on this machine)"};
const Peer TELNETD_SSL{
    "netkit telnetd (telnetd-ssl)",
    {"usr/sbin/in.telnetd"},
    nullptr,
    "run scripts/fetch-peers, which unpacks the Debian package telnetd-ssl into the peers folder "
    "(do not apt-get install it: it would serve this machine's port 23)"};
const Peer PROCSERV{
    "procServ",
    {"usr/bin/procServ"},
    nullptr,
    "run scripts/fetch-peers, which unpacks the Debian package procserv into the peers folder"};
// The architecture macro is a string literal that the compiler joins into the path. The last field
// is false because a shared library needs read permission only.
const Peer LIBTELNET{
    "libtelnet (for procServ)",
    {"usr/lib/" QUILDER_LIBRARY_ARCHITECTURE "/libtelnet.so.2"},
    nullptr,
    "run scripts/fetch-peers, which unpacks the Debian package libtelnet2 into the peers folder",
    false};
const Peer LIBCLI_CLITEST{
    "libcli's example server clitest",
    {"usr/bin/clitest"},
    nullptr,
    "apt-get install libcli-dev, then run scripts/fetch-peers, which fetches clitest.c from the "
    "Debian source package libcli and builds it in the peers folder"};
const Peer SOCAT{"socat", {"/usr/bin/socat", "/bin/socat"}, nullptr, "apt-get install socat"};
const Peer OPENSSL{
    "openssl", {"/usr/bin/openssl", "/bin/openssl"}, nullptr, "apt-get install openssl"};
const Peer GNU_PARALLEL{"GNU parallel", {"/usr/bin/parallel"}, nullptr, "apt-get install parallel"};
const Peer OPENSSH_SERVER{
    "OpenSSH's sshd",
    {"usr/sbin/sshd"},
    nullptr,
    "run scripts/fetch-peers, which unpacks the Debian package openssh-server into the peers "
    "folder (do not apt-get install it: it would serve this machine's port 22)"};
const Peer SSH_CLIENT{
    "the OpenSSH client", {"/usr/bin/ssh"}, nullptr, "apt-get install openssh-client"};
const Peer SSH_KEYGEN{
    "ssh-keygen", {"/usr/bin/ssh-keygen"}, nullptr, "apt-get install openssh-client"};
const Peer NETCAT_OPENBSD{"OpenBSD's nc",
                          {"/bin/nc.openbsd", "/usr/bin/nc.openbsd"},
                          nullptr,
                          "apt-get install netcat-openbsd"};

// exec replaces the script's shell with the interactive one, so when that shell exits, the login
// program itself has ended.
const char SHELL_LOGIN[] = "#!/bin/sh\nPS1='peer$ ' exec /bin/sh -i\n";
// The typed text holds 6*7 but not 42, so a 42 in the transcript cannot be the terminal's echo of
// the command.
const char SHELL_SCRIPT[] =
    "<\"peer$ \"\n"
    ">\"echo $((6*7))\"\n"
    "<\"peer$ \"\n"
    ">\"exit\"\n";

namespace {

// Long enough for every run under the sanitizers; a session that hangs is killed at the limit
// and fails its test.
constexpr int32_t RUN_LIMIT_MS = 30000;
constexpr int32_t LISTEN_LIMIT_MS = 10000;
// Twice RUN_LIMIT_MS, so that the relay does not give up before the quilder run it carries.
constexpr int32_t RELAY_LIMIT_MS = 60000;

// A variable that is set but empty counts as unset, and the folder compiled in as
// QUILDER_PEERS_DIR is used.
std::string peers_folder() {
    const char* set = std::getenv("QUILDER_PEERS_DIR");
    return set != nullptr && *set != '\0' ? set : QUILDER_PEERS_DIR;
}

bool peers_required() {
    const char* set = std::getenv("QUILDER_REQUIRE_PEERS");
    return set != nullptr && std::string(set) == "1";
}

ProcessOptions limited(int32_t limit_ms) {
    ProcessOptions options;
    options.limit_ms = limit_ms;
    return options;
}

// Compares whole lines of the listing, so an applet "telnet" does not pass for "telnetd". A
// listing without the name, even an empty one, gives false.
bool has_applet(const std::string& busybox, const std::string& applet) {
    const ProcessResult listed = run_process({busybox, "--list"}, limited(10000));
    std::istringstream names(listed.output);
    std::string name;
    while (std::getline(names, name))
        if (name == applet) return true;
    return false;
}

// True when a TCP socket of this network namespace listens on port (IPv4 or IPv6), as the
// kernel's tables say: no connection is made, so no server starts a session for it.
bool listening_on(int32_t port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // The first line of each table holds the column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // The local field is a hexadecimal address and port, such as 0100007F:0017. The text
            // after the last colon, read in base 16, gives 0x17 = 23. State 0A is a listening
            // socket; connected sockets on the same port are passed over.
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos || state != "0A") continue;
            if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) return true;
        }
    }
    return false;
}

}  // namespace

// Removes servers from the back, so the one started last is destroyed first. This comes before the
// base class's TearDown because their logs lie in the folder that it removes.
void PeerTest::TearDown() {
    while (!servers.empty()) servers.pop_back();
    PrivateNetworkTest::TearDown();
}

// FAIL and GTEST_SKIP return from this function only: the calling SetUp goes on to its next line,
// with *path left as it was. GoogleTest then leaves out the test body.
void PeerTest::locate(const Peer& peer, std::string* path) {
    std::string looked;
    for (const std::string& place : peer.places) {
        const std::string candidate = place[0] == '/' ? place : peers_folder() + "/" + place;
        looked += (looked.empty() ? "" : ", ") + candidate;
        if (access(candidate.c_str(), peer.executable ? X_OK : R_OK) != 0) continue;
        // Asked after the access check because it runs the candidate to get its list of applets.
        if (peer.applet != nullptr && !has_applet(candidate, peer.applet)) continue;
        *path = candidate;
        return;
    }
    const std::string message =
        std::string(peer.what) + " is missing (looked at " + looked + "): " + peer.remedy;
    // FAIL returns here, so a required peer never reaches the skip below.
    if (peers_required()) FAIL() << message << ". QUILDER_REQUIRE_PEERS=1: peers are required.";
    GTEST_SKIP() << message;
}

BackgroundProcess* PeerTest::start_server(const std::vector<std::string>& argv, std::string* log) {
    *log = folder() + "/server" + std::to_string(servers.size() + 1) + ".log";
    servers.push_back(std::make_unique<BackgroundProcess>(argv, *log));
    if (servers.back()->started()) return servers.back().get();
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << servers.back()->error();
    return nullptr;
}

bool PeerTest::serve(const std::vector<std::string>& argv, const std::vector<int32_t>& ports) {
    std::string log;
    BackgroundProcess* started = start_server(argv, &log);
    if (started == nullptr) return false;
    BackgroundProcess& server = *started;
    const HostClock::time_point deadline = host_deadline(LISTEN_LIMIT_MS);
    size_t ready = 0;
    // ready counts the ports seen listening so far, in the order given. With ports 23 and 80, once
    // 23 is seen only 80 is still looked for. A server that exits ends the wait early.
    while (server.running() && HostClock::now() < deadline) {
        while (ready < ports.size() && listening_on(ports[ready])) ++ready;
        if (ready == ports.size()) return true;
        // With no descriptors, poll is just a 20 ms sleep between looks.
        poll(nullptr, 0, 20);
    }
    const ProcessResult& ended = server.stop();
    ADD_FAILURE() << argv[0] << " did not listen on port " << ports[ready] << " within "
                  << LISTEN_LIMIT_MS << " ms; its log:\n"
                  << ended.output;
    return false;
}

std::string PeerTest::serve_shown(const std::vector<std::string>& argv, const std::string& text) {
    std::string log;
    if (start_server(argv, &log) == nullptr) return "";
    // The log alone decides here: whether the process still runs is not asked.
    return await_in_file(log, text) ? log : "";
}

std::string PeerTest::write_file(const std::string& name, const std::string& text,
                                 bool executable) {
    const std::string path = folder() + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Closed before the check, so that an error in writing out the buffered text also shows in
    // good().
    out.close();
    EXPECT_TRUE(out.good()) << "cannot write " << path;
    if (executable) chmod(path.c_str(), 0755);
    return path;
}

bool PeerTest::await_in_file(const std::string& path, const std::string& text) {
    const HostClock::time_point deadline = host_deadline(LISTEN_LIMIT_MS);
    std::string held;
    for (;;) {
        // Reads before looking at the clock, so the file is read at least once, and text that
        // arrives during the last sleep still counts.
        held = read_file(path);
        if (held.find(text) != std::string::npos) return true;
        if (HostClock::now() >= deadline) break;
        poll(nullptr, 0, 20);
    }
    ADD_FAILURE() << path << " did not show \"" << text << "\" within " << LISTEN_LIMIT_MS
                  << " ms; it held:\n"
                  << held;
    return false;
}

void limit_waits(int descriptor) {
    const timeval limit{10, 0};
    setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

ProcessResult run_quilder(const std::string& folder, const std::string& script,
                          const std::vector<std::string>& options) {
    return run_quilder_at("127.0.0.1", folder, script, options);
}

ProcessResult run_quilder_at(const std::string& host, const std::string& folder,
                             const std::string& script, const std::vector<std::string>& options) {
    const std::string path = folder + "/script.qs";
    // The temporary stream is destroyed at the end of this statement, which writes the script out
    // before quilder starts. The name is fixed, so a second run in the same folder replaces the
    // first script.
    std::ofstream(path, std::ios::binary) << script;
    std::vector<std::string> argv{QUILDER_BINARY};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {host, path});
    return run_process(argv, limited(RUN_LIMIT_MS));
}

void expect_shell_transcript_to_exit(const std::string& output) {
    const std::string before_exit = "peer$ echo $((6*7))\r\n42\r\npeer$ ";
    const size_t at = output.find(before_exit);
    ASSERT_NE(at, std::string::npos) << "the session showed:\n" << output;
    const std::string rest = output.substr(at + before_exit.size());
    const std::string echo = "exit\r\n";
    // After the last prompt, "exit\r\n" passes as whole, whatever follows it. "exi" and an empty
    // rest pass as cut. "exit\n" fails both, as its fifth character should be \r.
    const bool whole = rest.compare(0, echo.size(), echo) == 0;
    const bool cut = rest.size() < echo.size() && echo.compare(0, rest.size(), rest) == 0;
    EXPECT_TRUE(whole || cut) << "after the last prompt: " << rest;
}

// start comes last, when target and both records exist, because serve uses them from then on.
RecordingRelay::RecordingRelay(int32_t port, int32_t target_port)
    : OneClientHost(port), target(target_port) {
    start(RELAY_LIMIT_MS);
}

// Joins here, while the records still exist, since serve appends to them. After an earlier finish
// this joins a second time, so join must bear being repeated.
RecordingRelay::~RecordingRelay() { finish(); }

void RecordingRelay::finish() { join(); }

void RecordingRelay::serve(int client) {
    const int server = testing_support::connect_loopback(target);
    limit_waits(client);
    if (server >= 0) limit_waits(server);
    struct Direction {
        int from;
        int to;
        std::string* record;
        bool open;
    };
    // When the target refuses the connection, both directions begin closed: the loop is skipped
    // and the client's connection is closed at once.
    Direction directions[2] = {{client, server, &client_sent, server >= 0},
                               {server, client, &server_sent, server >= 0}};
    const HostClock::time_point deadline = host_deadline(RELAY_LIMIT_MS);
    while ((directions[0].open || directions[1].open) && HostClock::now() < deadline) {
        pollfd polled[2];
        // poll ignores a descriptor of -1 and reports no events for it. Without that, a side that
        // has ended would stay readable and the loop would spin. revents starts at 0, so after an
        // interrupted poll the loop below finds nothing to do.
        for (int i = 0; i < 2; ++i)
            polled[i] = pollfd{directions[i].open ? directions[i].from : -1, POLLIN, 0};
        if (poll(polled, 2, host_ms_until(deadline)) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            Direction& d = directions[i];
            // Any event leads to a read, hang-ups and errors included, so that sock_recv tells
            // whether data or the end has come.
            if (!d.open || polled[i].revents == 0) continue;
            char chunk[4096];
            const int32_t got = sock_recv(d.from, chunk, static_cast<int32_t>(sizeof chunk));
            if (got < 0 && errno == EINTR) continue;
            // A chunk is recorded only once it has been sent on. An end of stream, a read error or
            // a failed send all fall through to closing this direction.
            if (got > 0 && host_send_all(d.to, std::string(chunk, static_cast<size_t>(got)))) {
                d.record->append(chunk, static_cast<size_t>(got));
                continue;
            }
            // This side has ended: pass that on, and keep relaying the other way.
            sock_shutdown(d.to, "s");
            d.open = false;
        }
    }
    sock_close(client);
    if (server >= 0) sock_close(server);
}

TelnetStream split_telnet(const std::string& stream) {
    // Indexed by command - TN_WILL, so the order must follow the codes 251 to 254: 253 gives index
    // 2, "DO".
    static const char* const verbs[] = {"WILL", "WONT", "DO", "DONT"};
    TelnetStream split;
    size_t at = 0;
    // The cast keeps bytes above 127 positive. With a signed char, 255 would become -1 and never
    // equal TN_IAC. Callers must make sure that a byte is left.
    const auto next = [&stream, &at] { return int(static_cast<unsigned char>(stream[at++])); };
    // The bytes 255 253 24 65 255 255 give the command "DO 24" and the data "A" followed by one
    // byte 255.
    while (at < stream.size()) {
        const int byte = next();
        if (byte != TN_IAC) {
            split.data += static_cast<char>(byte);
            continue;
        }
        if (at == stream.size()) break;
        const int command = next();
        if (command == TN_IAC) {
            split.data += static_cast<char>(TN_IAC);
        } else if (command < TN_WILL || command > TN_DONT) {
            // Takes no option byte. What follows IAC 250 is therefore read as ordinary data until
            // the next IAC.
            split.commands.push_back("IAC " + std::to_string(command));
        } else if (at < stream.size()) {
            split.commands.push_back(std::string(verbs[command - TN_WILL]) + " " +
                                     std::to_string(next()));
        }
    }
    return split;
}

RelayedRun run_quilder_relayed(const std::string& folder, const std::string& script,
                               int32_t target) {
    // Listens before quilder starts, so the connection cannot come too early.
    RecordingRelay relay(23, target);
    RelayedRun relayed;
    if (!relay.listening()) {
        ADD_FAILURE() << "the relay cannot listen on port 23";
        return relayed;
    }
    relayed.run = run_quilder(folder, script);
    // Must come before the records are read: until the join, the relay's thread may still be
    // appending to them.
    relay.finish();
    relayed.from_server = split_telnet(relay.from_server());
    relayed.from_client = split_telnet(relay.from_client());
    return relayed;
}

void expect_negotiation(const RelayedRun& relayed, const std::vector<std::string>& offered,
                        const std::vector<std::string>& answered, const std::string& sent) {
    // The lists must match in length and order. EXPECT lets all three comparisons report, so one
    // failure shows both sides of the exchange.
    EXPECT_EQ(relayed.from_server.commands, offered) << "what the server sent";
    EXPECT_EQ(relayed.from_client.commands, answered) << "what quilder answered";
    EXPECT_EQ(relayed.from_client.data, sent) << "what quilder sent as data";
}
