// -X COMMAND: the session over a command's standard input and output. The command is a shell
// text in these tests (socat as the relay to the scripted host), so that each way a command can
// end is one line: at once, killed, silent, in the middle of the session, left running by a stop.
// Every test also checks that the command's process group is gone when the program has ended.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runner/telnet.h"
#include "tests/e2e/harness.h"
#include "tests/support/rows.h"

namespace {

using testing_rows::operator<<;

// A login, a command and the end, as a device's console has it: it asks for the terminal type
// first, which the program refuses.
const char LOGIN[] =
    "<\"Username: \"\n>\"admin\"\n<\"Password: \"\n>\"secret\"\n<\"router# \"\n>\"exit\"\n";

std::vector<HostStep> console_steps() {
    const std::string do_terminal_type = {static_cast<char>(TN_IAC), static_cast<char>(TN_DO),
                                          static_cast<char>(OPTION_TERMINAL_TYPE)};
    return {host_send(do_terminal_type + "Username: "),
            host_expect("admin\r\n"),
            host_send("\r\nPassword: "),
            host_expect("secret\r\n"),
            host_send("\r\nrouter# "),
            host_expect("exit\r\n"),
            host_close()};
}

class ProxyCommandTest : public ProgramTest {
protected:
    std::string path(const std::string& name) const { return folder() + "/" + name; }

    // The command's first words: its process group (its shell's pid: it leads a session of its
    // own) into the file GROUP.
    std::string noting_group(const std::string& command) const {
        return "echo $$ > " + path("GROUP") + "; " + command;
    }

    // Whether anything of the command's process group is still there.
    bool group_left() const {
        const std::string text = read_file(path("GROUP"));
        const int group = std::atoi(text.c_str());
        if (group <= 0) return false;
        return kill(-group, 0) == 0 || errno != ESRCH;
    }
};

// --- Through a relay, as through a connection
// ---------------------------------------------------------------------------------------

TEST_F(ProxyCommandTest, ASessionThroughARelayIsTheSessionOfAConnection) {
    const std::string script = write_script(LOGIN);
    const Outcome direct =
        run_at(2323, {"-e", "-t", "30", "-p", "2323", "127.0.0.1", script}, console_steps());
    expect_ended(direct.process, 0);
    // %p is the port of -p, %h the host argument.
    // On a port of its own: the first host's may not be free again yet.
    const Outcome relayed = run_at(2324,
                                   {"-e", "-t", "30", "-p", "2324", "-X",
                                    noting_group("exec socat - TCP:%h:%p"), "127.0.0.1", script},
                                   console_steps());
    expect_ended(relayed.process, 0);
    EXPECT_TRUE(relayed.host.all_expected);
    EXPECT_EQ(relayed.process.output, direct.process.output);
    EXPECT_EQ(relayed.host.received, direct.host.received);
    EXPECT_FALSE(group_left());
}

// --- The host argument never runs anything
// ---------------------------------------------------------------------------------------

TEST_F(ProxyCommandTest, AHostArgumentThatCouldRunSomethingIsRefused) {
    const std::string made = path("MADE");
    const std::string ran = path("RAN");
    const std::string hosts[] = {"x;touch " + made,
                                 "$(touch " + made + ")",
                                 "`touch " + made + "`",
                                 "-oProxyCommand=touch " + made,
                                 "a b",
                                 "a'b",
                                 "a\"b",
                                 "a|b",
                                 "a&b",
                                 "a>" + made,
                                 "*",
                                 "a\nb",
                                 "",
                                 "-"};
    const std::string script = write_script(LOGIN);
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        const Outcome result =
            run_expecting_no_contact({"-X", "touch " + ran + "; nc %h %p", "--", host, script});
        EXPECT_EQ(result.process.exit_status, 64);
        EXPECT_EQ(result.process.errors.rfind("quilder: bad host for -X: \"", 0), 0u)
            << result.process.errors;
        EXPECT_NE(result.process.errors.find(USAGE_TEXT), std::string::npos);
        EXPECT_FALSE(result.host.accepted);
        EXPECT_FALSE(path_exists(made));
        EXPECT_FALSE(path_exists(ran));
    }
}

TEST_F(ProxyCommandTest, AHostArgumentReachesTheCommandAsOneWord) {
    const std::string out = path("OUT");
    const std::string script = write_script(LOGIN);
    for (const char* host :
         {"router-1.example.net", "192.0.2.1", "[2001:db8::1]", "fe80::1%eth0", "core_sw.lab"}) {
        SCOPED_TRACE(host);
        const ProcessResult process =
            run_program({"-p", "2323", "-X", "printf '%%s|%%s|%%%%' %h %p > " + out, host, script});
        // It ran, and ended without a byte for the session.
        expect_ended_with(process, 255, "quilder: the proxy command ended with status 0\n");
        EXPECT_EQ(read_file(out), std::string(host) + "|2323|%");
    }
}

TEST_F(ProxyCommandTest, CheckingListsTheCommandAsItWillRun) {
    const Outcome result =
        run_expecting_no_contact({"-n", "-X", "ssh -W %h:%p jump%%1", write_script(LOGIN)});
    expect_ended(result.process, 0);
    EXPECT_NE(result.process.output.find(
                  "proxy command: /bin/sh -c \"ssh -W \\\"$1\\\":\\\"$2\\\" jump%1\" quilder "
                  "HOST PORT\n"),
              std::string::npos)
        << result.process.output;
    EXPECT_FALSE(result.host.accepted);
}

struct RefusalRow {
    const char* name;
    std::vector<std::string> options;
    std::string message;  // the first line of standard error
};

const RefusalRow REFUSALS[] = {
    {"unknown_escape",
     {"-X", "nc %x"},
     "bad proxy command for -X: \"nc %x\" (%x is none of %h, "
     "%p and %%, which are replaced)"},
    {"percent_at_the_end",
     {"-X", "nc 10%"},
     "bad proxy command for -X: \"nc 10%\" (a % at its end: %h, %p and %% are replaced)"},
    {"empty", {"-X", ""}, "bad proxy command for -X: \"\" (a command)"},
    {"with_ipv4",
     {"-4", "-X", "nc %h %p"},
     "-X and -4 cannot be given together: the proxy command resolves the host"},
    {"with_ipv6",
     {"-X", "nc %h %p", "-6"},
     "-X and -6 cannot be given together: the proxy command resolves the host"},
};

class ProxyRefusal : public ProxyCommandTest, public testing::WithParamInterface<RefusalRow> {};

TEST_P(ProxyRefusal, IsAUsageErrorBeforeAnyContact) {
    std::vector<std::string> args = GetParam().options;
    args.insert(args.end(), {"127.0.0.1", write_script(LOGIN)});
    const Outcome result = run_expecting_no_contact(args);
    expect_ended_with(result.process, 64, "quilder: " + GetParam().message + "\n" + USAGE_TEXT);
    EXPECT_FALSE(result.host.accepted);
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyRefusal, testing::ValuesIn(REFUSALS), testing_rows::RowName());

// --- How a command ends
// ---------------------------------------------------------------------------------------

struct EndRow {
    const char* name;
    std::vector<std::string> options;  // before -X
    std::string command;
    int status;
    std::string errors;  // SCRIPT stands for the script's path
    std::string output;
    bool no_pairs = false;  // a script without pairs in place of the login
};

const EndRow ENDS[] = {
    // Before a byte of the session: as a connection that could not be made.
    {"exits_at_once", {}, "exit 3", 255, "quilder: the proxy command ended with status 3\n", ""},
    {"killed_at_once",
     {},
     "kill -9 $$",
     255,
     "quilder: the proxy command was killed by signal 9\n",
     ""},
    {"closes_its_output_and_stays",
     {},
     "exec >&- <&-; exec sleep 60",
     255,
     "quilder: the proxy command closed its output before sending anything\n",
     ""},
    // A command that says nothing is a host that says nothing.
    {"silent_under_a_time_out",
     {"-t", "0.5"},
     "exec sleep 60",
     2,
     "quilder: time-out: \"Username: \" not seen within 0.5 s (pair 1 of 3, SCRIPT:1); last "
     "received: \"\"\n",
     ""},
    // In the middle of the session: told, and the session's end decides the status.
    {"killed_mid_session",
     {"-e"},
     "printf 'Username: '; read line; kill -9 $$",
     1,
     "quilder: the proxy command was killed by signal 9\nquilder: the connection ended before "
     "\"Password: \" was seen (pair 2 of 3, SCRIPT:3); last received: \"Username: \"\n",
     "Username: "},
    {"fails_mid_session",
     {"-e"},
     "printf 'Username: '; read line; exit 4",
     1,
     "quilder: the proxy command ended with status 4\nquilder: the connection ended before "
     "\"Password: \" was seen (pair 2 of 3, SCRIPT:3); last received: \"Username: \"\n",
     "Username: "},
    {"fails_without_e",
     {"-t", "30"},
     "printf 'hello\\n'; exit 4",
     0,
     "quilder: the proxy command ended with status 4\n",
     "hello\n"},
    // Its input ends when the session does: a command that reads to the end ends by itself.
    {"ends_at_the_end_of_its_input",
     {"-t", "0.5"},
     "printf 'router# '; cat >/dev/null; exit 0",
     0,
     "",
     "router# ",
     true},
    // What it left running is ended with it.
    {"leaves_a_process_behind",
     {"-t", "0.5"},
     "sleep 60 & printf 'router# '",
     0,
     "",
     "router# ",
     true},
};

class ProxyEnds : public ProxyCommandTest, public testing::WithParamInterface<EndRow> {};

TEST_P(ProxyEnds, AsItsEndSays) {
    const EndRow& row = GetParam();
    const std::string script = write_script(row.no_pairs ? "# nothing to do\n" : LOGIN);
    std::vector<std::string> args = row.options;
    args.insert(args.end(), {"-X", noting_group(row.command), "127.0.0.1", script});
    const Outcome result = run_expecting_no_contact(args);
    std::string errors = row.errors;
    for (size_t at = errors.find("SCRIPT"); at != std::string::npos; at = errors.find("SCRIPT"))
        errors.replace(at, 6, script);
    expect_ended_with(result.process, row.status, errors);
    EXPECT_EQ(result.process.output, row.output);
    EXPECT_FALSE(result.host.accepted);
    EXPECT_FALSE(group_left());
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyEnds, testing::ValuesIn(ENDS), testing_rows::RowName());

// A shell that cannot be run: in a mount namespace of the run's own, /bin/sh is covered by a file
// that is not executable.
TEST_F(ProxyCommandTest, ACommandThatCannotStartIsAFailedConnection) {
    const std::string made = path("MADE");
    const ProcessResult process =
        run_process({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/bash", "-c",
                     "mount --bind /dev/null /bin/sh || exit 77; exec \"$0\" \"$@\"",
                     QUILDER_BINARY, "-X", "touch " + made, "127.0.0.1", write_script(LOGIN)},
                    with_run_limit({}));
    if (process.exit_status == 77 || process.errors.find("unshare:") == 0)
        GTEST_SKIP() << "no mount namespace of its own: " << process.errors;
    expect_ended_with(process, 255,
                      "quilder: the proxy command could not be started: Permission denied\n");
    EXPECT_FALSE(path_exists(made));
}

TEST_F(ProxyCommandTest, AStopSignalEndsTheCommandAtOnce) {
    const std::string ready = path("READY");
    ProcessOptions options;
    options.signal_to_send = SIGTERM;
    options.signal_when = [&ready] { return path_exists(ready); };
    const ProcessResult process =
        run_program({"-X", noting_group("printf 'Username: '; touch " + ready + "; exec sleep 60"),
                     "127.0.0.1", write_script(LOGIN)},
                    options);
    EXPECT_FALSE(process.timed_out);
    EXPECT_EQ(process.term_signal, SIGTERM);
    EXPECT_EQ(process.errors, "");
    EXPECT_FALSE(group_left());
}

TEST_F(ProxyCommandTest, TheCommandGetsNoDescriptorOfTheProgramsOwn) {
    const std::string fds = path("FDS");
    const std::string transcript = path("transcript.txt");
    // The shell's own descriptors, listed by a child of it while it waits.
    const ProcessResult process =
        run_program({"-o", transcript, "-l", path("run.log"), "-X",
                     ":; ls -l /proc/$$/fd > " + fds + "; :", "127.0.0.1", write_script(LOGIN)});
    expect_ended_with(process, 255, "quilder: the proxy command ended with status 0\n");
    const std::string listing = read_file(fds);
    EXPECT_NE(listing.find(" 0 -> socket:"), std::string::npos) << listing;
    for (const char* name : {"run.log", "transcript", ".qs", "socket:"}) {
        const size_t first = listing.find(name);
        // The socket as standard input and output, nothing else of the program's.
        const size_t allowed = std::string(name) == "socket:" ? 2 : 0;
        size_t count = 0;
        for (size_t at = first; at != std::string::npos; at = listing.find(name, at + 1)) ++count;
        EXPECT_LE(count, allowed) << name << " in\n" << listing;
    }
    // A run that reached nothing keeps no transcript.
    EXPECT_FALSE(path_exists(transcript));
    EXPECT_FALSE(path_exists(transcript + ".failed"));
}

}  // namespace
