// quilder-device end to end: the built quilder runs its scripts against the built quilder-device,
// in a private network namespace of the test's own, on 127.0.0.1:2323 unless a test says
// another address.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "device/clock.h"
#include "device/demo.h"
#include "runner/status.h"
#include "tests/device/device_run.h"
#include "tests/support/loopback.h"
#include "tests/support/rows.h"

namespace {

using testing_rows::operator<<;
using testing_support::connect_client;
using testing_support::send_bytes;

// This is text because it goes into quilder's argument lists. The raw clients below pass the
// number 2323 to connect_client, and the expected log lines spell it out, so all of these have to
// change together.
const char PORT[] = "2323";
const char DEMO_SCRIPT[] = QUILDER_EXAMPLES_DIR "/demo.qs";
const char BACKUP_SCRIPT[] = QUILDER_EXAMPLES_DIR "/backup.qs";

// The user name comes back as an echo, but of the password only the line end shows. The second
// line end after it is the blank line before the prompt.
const std::string LOGGED_IN =
    std::string(DEVICE_BANNER) + "Username: admin\r\nPassword: \r\n\r\n" + DEVICE_PROMPT;

// This adds nothing to DeviceRun and only gives the plain tests their suite name. The
// parameterised suites below derive from DeviceRun themselves.
class Device : public DeviceRun {};

TEST_F(Device, ServesTheDemoDeviceWithoutAFile) {
    std::string why;
    ASSERT_TRUE(start_device({}, &why)) << why;
    // The log is compared whole here because no client has connected yet, so the listening line
    // must be the only one.
    EXPECT_EQ(device_log(), "quilder-device: listening on 127.0.0.1:2323 (the demo device)\n");
    const ProcessResult run = quilder({"-e", "-p", PORT, "127.0.0.1", DEMO_SCRIPT});
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    // rfind with position 0 can match only at the very start, so this tests that the output begins
    // with the login, the echoed command and the first words of its answer.
    EXPECT_EQ(run.output.rfind(LOGGED_IN + "show version\r\nDemo Router Software", 0), 0u)
        << run.output;
    // The time shown differs from run to run, so only the zone between its spaces is looked for.
    EXPECT_NE(run.output.find(" UTC "), std::string::npos);
    // The device may write this line after quilder has already exited. Waiting for it before
    // stopping the device keeps the order of the complete log below fixed.
    EXPECT_TRUE(wait_for_log("quilder-device: connection 1 ended\n")) << device_log();
    const ProcessResult& stopped = stop_device();
    EXPECT_EQ(stopped.exit_status, 0);
    // The whole log is compared, so an extra line fails too. It stands in output here, whereas
    // DeviceStop, which calls run_process directly, finds the same lines in errors.
    EXPECT_EQ(stopped.output,
              "quilder-device: listening on 127.0.0.1:2323 (the demo device)\n"
              "quilder-device: connection 1 from 127.0.0.1\n"
              "quilder-device: connection 1 ended\n"
              "quilder-device: stopped after 1 connection\n");
}

// The installed demo file and the built-in demo device show a whole paged listing alike.
TEST_F(Device, TheDemoFileServesTheSameSessionAsTheBuiltInDevice) {
    std::string shown[2];
    // Index 0 passes no argument and so gets the built-in demo device; index 1 names the installed
    // file.
    const std::vector<std::string> devices[2] = {{}, {QUILDER_DEVICES_DIR "/demo.device"}};
    for (int i = 0; i < 2; ++i) {
        std::string why;
        ASSERT_TRUE(start_device(devices[i], &why)) << why;
        const ProcessResult run =
            quilder({"-e", "-p", PORT, "-P", DEVICE_MORE, "127.0.0.1", BACKUP_SCRIPT});
        EXPECT_EQ(run.exit_status, 0) << run.errors;
        shown[i] = run.output;
        // Both devices listen on the same address and port, so the first has to be gone before the
        // next pass starts the second.
        stop_device();
    }
    // Equality alone would also hold for two listings cut short at the same place. The last line
    // of the configuration shows that the listing reached its end, and the pager prompt shows that
    // it really was paged.
    EXPECT_NE(shown[0].find(device_running_config().back()), std::string::npos);
    EXPECT_NE(shown[0].find(DEVICE_MORE), std::string::npos);
    EXPECT_EQ(shown[0], shown[1]);
}

// --- Each behaviour of a device file, against quilder -------------------------------------------

const std::string SWITCH =
    "offer will echo\n"
    "user netops n3tops\n"
    "login-failed \"% Login invalid\\r\\n\"\n"
    "login-tries 2\n"
    "prompt \"sw>\"\n"
    "enable enable\n"
    "enable-password s3cret\n"
    "enable-prompt \"sw#\"\n"
    "enable-failed \"% Bad secrets\\r\\n\"\n"
    "command show users\n"
    "privileged\n"
    "| netops vty0\n"
    "exit-command exit\n";

// In a script "<" waits for a text and ">" sends a line. This part ends with the password sent, so
// a row goes on with what it expects next. Rows with a wrong password write out their own login.
const std::string LOG_IN = "<\"Username: \"\n>\"netops\"\n<\"Password: \"\n>\"n3tops\"\n";

// One row is a complete run: a device file, a script played against it, and what quilder must
// report.
struct Behaviour {
    const char* name;
    std::string device;  // the device file
    std::string script;
    std::vector<std::string> options;  // quilder's, before the host
    // This is quilder's exit status, not the device's; the statuses other than 0 come from
    // runner/status.h.
    int status;
    // This is compared in full, so a row must include the echoes, the bare line end after a
    // password, and whatever stands unfinished when quilder stops.
    std::string output;
};

// With -a, quilder stops at the failure text: in wrong_password the output ends at "% Login
// invalid", without the line end the device sends after it. out_of_login_tries has no -a, so both
// messages appear whole and the run ends only when the device closes. The delays and time-outs lie
// far apart (2 s against 0.2 s, 0.2 s against 30 s), so that a slow machine does not turn one
// result into the other.
const Behaviour BEHAVIOURS[] = {
    {"login_and_enable",
     SWITCH,
     LOG_IN + "<\"sw>\"\n>\"enable\"\n<\"Password: \"\n>\"s3cret\"\n<\"sw#\"\n>\"show users\"\n"
              "<\"sw#\"\n>\"exit\"\n",
     {"-e"},
     0,
     "Username: netops\r\nPassword: \r\nsw>enable\r\nPassword: \r\nsw#show users\r\n"
     "netops vty0\r\nsw#exit\r\n"},
    {"a_privileged_command_before_enable",
     SWITCH,
     LOG_IN + "<\"sw>\"\n>\"show users\"\n<\"sw>\"\n>\"exit\"\n",
     {"-e"},
     0,
     "Username: netops\r\nPassword: \r\nsw>show users\r\n% Unknown command\r\nsw>exit\r\n"},
    {"wrong_enable_password",
     SWITCH,
     LOG_IN + "<\"sw>\"\n>\"enable\"\n<\"Password: \"\n>\"guess\"\n<\"sw#\"\n>\"exit\"\n",
     {"-a", "% Bad secrets"},
     FAILURE_SEEN,
     "Username: netops\r\nPassword: \r\nsw>enable\r\nPassword: \r\n% Bad secrets"},
    {"wrong_password",
     SWITCH,
     "<\"Username: \"\n>\"netops\"\n<\"Password: \"\n>\"guess\"\n<\"sw>\"\n>\"exit\"\n",
     {"-a", "% Login invalid"},
     FAILURE_SEEN,
     "Username: netops\r\nPassword: \r\n% Login invalid"},
    // Two wrong logins and the device closes: the script's prompt never came.
    {"out_of_login_tries",
     SWITCH,
     "<\"Username: \"\n>\"netops\"\n<\"Password: \"\n>\"guess\"\n<\"Username: \"\n>\"netops\"\n"
     "<\"Password: \"\n>\"guess\"\n<\"sw>\"\n>\"exit\"\n",
     {"-e"},
     ENDED_EARLY,
     "Username: netops\r\nPassword: \r\n% Login invalid\r\nUsername: netops\r\nPassword: \r\n"
     "% Login invalid\r\n"},
    {"never_prompting",
     SWITCH + "never-prompt\n",
     LOG_IN + "<\"sw>\"\n>\"exit\"\n",
     {"-t", "0.5"},
     TIMED_OUT,
     "Username: netops\r\nPassword: \r\n"},
    {"closing_after_the_password",
     SWITCH + "close-after-password\n",
     LOG_IN + "<\"sw>\"\n>\"exit\"\n",
     {"-e"},
     ENDED_EARLY,
     "Username: netops\r\nPassword: \r\n"},
    // A prompt that comes late: later than a time-out, and within a longer one.
    {"a_delay_longer_than_the_time_out",
     SWITCH + "prompt-delay 2\n",
     LOG_IN + "<\"sw>\"\n>\"exit\"\n",
     {"-t", "0.2"},
     TIMED_OUT,
     "Username: netops\r\nPassword: \r\n"},
    {"a_delay_within_the_time_out",
     SWITCH + "prompt-delay 0.2\n",
     LOG_IN + "<\"sw>\"\n>\"exit\"\n",
     {"-e", "-t", "30"},
     0,
     "Username: netops\r\nPassword: \r\nsw>exit\r\n"},
    // No echo offered: nothing typed comes back but the line ends.
    {"password_alone_and_unknown_commands",
     "banner \"hello\\r\\n\"\npassword pw1\nprompt \"> \"\nunknown\n| what?\nexit-command quit\n",
     "<\"Password: \"\n>\"pw1\"\n<\"> \"\n>\"frobnicate\"\n<\"> \"\n>\"quit\"\n",
     {"-e"},
     0,
     "hello\r\nPassword: \r\n> \r\nwhat?\r\n> \r\n"},
};

// DeviceRun already brings in testing::Test, so the row comes through WithParamInterface;
// TestWithParam would add a second Test base.
class DeviceBehaviour : public DeviceRun, public testing::WithParamInterface<Behaviour> {};

TEST_P(DeviceBehaviour, IsWhatQuilderSees) {
    const Behaviour& row = GetParam();
    std::string why;
    // write_file gives the path that the device receives as its one argument. Without a listening
    // device the rest means nothing, hence ASSERT.
    ASSERT_TRUE(start_device({write_file("row.device", row.device)}, &why)) << why;
    std::vector<std::string> args = row.options;
    // The row's options have to precede the host and the script, so they are copied first and the
    // fixed arguments go after them.
    args.insert(args.end(), {"-p", PORT, "127.0.0.1", write_file("row.qs", row.script)});
    const ProcessResult run = quilder(args);
    EXPECT_EQ(run.exit_status, row.status) << run.errors;
    EXPECT_EQ(run.output, row.output);
}

// RowName takes the test names from the rows, so each name must be unique in its table and consist
// of letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Rows, DeviceBehaviour, testing::ValuesIn(BEHAVIOURS),
                         testing_rows::RowName());

// The pager in each way of erasing its prompt: quilder -P answers every prompt with a space.
struct PagerRow {
    const char* name;
    // This is the word written after pager-erase in the device file. It is kept apart from name
    // because its hyphens are not allowed in a test name.
    const char* way;
    std::string erasure;
};

// The counts of 8 are the width of "--More--". For example, backspaces goes back 8 columns,
// overwrites them with 8 spaces and goes back 8 again, while cursor_left moves 8 columns left and
// erases to the end of the line. A pager prompt of another length needs other erasures here.
const PagerRow PAGER_ROWS[] = {
    {"backspaces", "backspaces", std::string(8, '\b') + std::string(8, ' ') + std::string(8, '\b')},
    {"carriage_return", "carriage-return", "\r" + std::string(8, ' ') + "\r"},
    {"erase_line", "erase-line", "\r\x1b[K"},
    {"cursor_left", "cursor-left", "\x1b[8D\x1b[K"},
    {"none", "none", ""},
};

class DevicePager : public DeviceRun, public testing::WithParamInterface<PagerRow> {};

TEST_P(DevicePager, ErasesItsPromptAsTold) {
    const PagerRow& row = GetParam();
    const std::string file =
        std::string("offer will echo\nprompt \"p> \"\npager-prompt \"--More--\"\npage-lines 2\n") +
        "pager-erase " + row.way +
        "\ncommand show log\n| l1\n| l2\n| l3\n| l4\n| l5\nexit-command exit\n";
    std::string why;
    ASSERT_TRUE(start_device({write_file("pager.device", file)}, &why)) << why;
    // The script has no pair for the pager prompt. Only -P gets the listing past it, and the
    // second wait for "p> " is met once the listing is over.
    const ProcessResult run =
        quilder({"-e", "-P", "--More--", "-p", PORT, "127.0.0.1",
                 write_file("pager.qs", "<\"p> \"\n>\"show log\"\n<\"p> \"\n>\"exit\"\n")});
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    // The erasure follows the prompt directly: the space that answers it is not echoed, although
    // the device has offered to echo.
    const std::string more = "--More--" + row.erasure;
    EXPECT_EQ(run.output,
              "p> show log\r\nl1\r\nl2\r\n" + more + "l3\r\nl4\r\n" + more + "l5\r\np> exit\r\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, DevicePager, testing::ValuesIn(PAGER_ROWS), testing_rows::RowName());

// --- Several clients, the end, the command line --------------------------------------------------

// Receives on fd until what has come holds text or the peer closes; what came.
std::string receive_until(int fd, const std::string& text, int limit_ms = 10000) {
    std::string got;
    // One deadline covers the whole call, so a peer that sends a little at a time cannot prolong
    // it.
    const HostClock::time_point deadline = host_deadline(limit_ms);
    // The search runs over everything received so far, so a text split between two reads is still
    // found.
    while (got.find(text) == std::string::npos && host_ms_until(deadline) > 0) {
        pollfd p{fd, POLLIN, 0};
        // A time-out (0) and a failed poll (-1) both end the wait, and the caller gets what had
        // come by then.
        if (poll(&p, 1, host_ms_until(deadline)) <= 0) break;
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    // The result does not tell why the loop ended, so callers search it for text again. It may
    // also hold bytes that came after text in the same read; a later read on fd will not see
    // those.
    return got;
}

// True when the peer closes fd within limit_ms (whatever comes before).
bool closes(int fd, int limit_ms = 10000) {
    const HostClock::time_point deadline = host_deadline(limit_ms);
    // Data is read and dropped until read gives 0, the peer's orderly close, or an error such as a
    // reset, which counts as closed too.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, host_ms_until(deadline)) <= 0) return false;
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return true;
    }
}

TEST_F(Device, ServesTwoClientsAtOnce) {
    std::string why;
    ASSERT_TRUE(start_device({}, &why)) << why;
    const int first = connect_client(2323);
    ASSERT_GE(first, 0);
    // Besides checking the prompt, this makes sure that the device has taken this client as
    // connection 1 before quilder connects and becomes connection 2.
    EXPECT_NE(receive_until(first, "Username: ").find("Username: "), std::string::npos);
    // A whole session of a second client while the first waits at its login.
    const ProcessResult run = quilder({"-e", "-p", PORT, "127.0.0.1", DEMO_SCRIPT});
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    EXPECT_TRUE(wait_for_log("quilder-device: connection 2 ended\n")) << device_log();
    // By now connection 2 has come and gone, so this shows that its end did not take the waiting
    // session with it.
    EXPECT_EQ(device_log().find("connection 1 ended"), std::string::npos);
    // Name and password go out in one piece, so the device has to keep the second line until it
    // asks for the password.
    ASSERT_TRUE(send_bytes(first, "admin\r\nquilder\r\n"));
    EXPECT_NE(receive_until(first, DEVICE_PROMPT).find(DEVICE_PROMPT), std::string::npos);
    ASSERT_TRUE(send_bytes(first, "exit\r\n"));
    // This must come before the test's own close, which would end the connection whatever the
    // device did.
    EXPECT_TRUE(closes(first));
    close(first);
    EXPECT_TRUE(wait_for_log("quilder-device: connection 1 ended\n")) << device_log();
}

struct StopRow {
    const char* name;
    int signal_number;
};

const StopRow STOP_ROWS[] = {{"sigterm", SIGTERM}, {"sigint", SIGINT}};

class DeviceStop : public DeviceRun, public testing::WithParamInterface<StopRow> {};

// The signal goes to quilder-device alone, not to its sessions: it ends them itself.
TEST_P(DeviceStop, EndsTheSessionsAndThenItself) {
    // These are atomic because the client thread writes them while the test's thread is inside
    // run_process and reads at_login through signal_when.
    std::atomic<bool> at_login{false};
    std::atomic<bool> closed{false};
    // run_process does not return until the device has ended, so the client needs a thread of its
    // own. It starts before the device does and therefore tries to connect every 5 ms, for up to
    // 10 s.
    std::thread client([&] {
        int fd = -1;
        const HostClock::time_point deadline = host_deadline(10000);
        while ((fd = connect_client(2323)) < 0 && host_ms_until(deadline) > 0) poll(nullptr, 0, 5);
        // Both flags stay false here, so the checks after the join report the failure.
        if (fd < 0) return;
        // Setting at_login is what lets the signal go. After that the client sends nothing, so a
        // close it sees can only come from the device's side.
        at_login = receive_until(fd, "Username: ").find("Username: ") != std::string::npos;
        closed = closes(fd);
        close(fd);
    });
    ProcessOptions options;
    options.limit_ms = 20000;
    options.signal_to_send = GetParam().signal_number;
    // The signal is held back until a session stands at its login; sent earlier, it could find no
    // session to end.
    options.signal_when = [&] { return at_login.load(); };
    const ProcessResult run = run_process({QUILDER_DEVICE_BINARY}, options);
    // The thread has to be joined before its flags are read and before they go out of scope.
    // Destroying a std::thread that is still joinable would also end the whole test program.
    client.join();
    EXPECT_TRUE(at_login);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.errors,
              "quilder-device: listening on 127.0.0.1:2323 (the demo device)\n"
              "quilder-device: connection 1 from 127.0.0.1\n"
              "quilder-device: connection 1 ended\n"
              "quilder-device: stopped after 1 connection\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, DeviceStop, testing::ValuesIn(STOP_ROWS), testing_rows::RowName());

TEST_F(Device, ListensOnIpv6WhenToldTo) {
    std::string why;
    // In --listen the brackets separate the address from the port. quilder takes the port by -p
    // and so gets the bare ::1.
    ASSERT_TRUE(start_device({"--listen", "[::1]:2323"}, &why)) << why;
    EXPECT_EQ(device_log(), "quilder-device: listening on [::1]:2323 (the demo device)\n");
    const ProcessResult run = quilder({"-e", "-6", "-p", PORT, "::1", DEMO_SCRIPT});
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    EXPECT_TRUE(wait_for_log("quilder-device: connection 1 from ::1\n")) << device_log();
}

// One row is a call of quilder-device that ends by itself, either with an answer or with a
// complaint about its arguments.
struct CommandLine {
    const char* name;
    std::vector<std::string> args;  // "FOLDER" stands for the test's folder
    int status;
    std::string shown;  // what standard error (or, with status 0, output) begins with
};

// Rows refused for their arguments alone, such as two_files, name files that need not exist. The
// ":3:" of bad_device_file and the "# a device" of not_a_log come from the bad.device that the
// test writes, so they change with its text.
const CommandLine COMMAND_LINES[] = {
    {"help", {"--help"}, 0, "usage: quilder-device [option...] [DEVICE-FILE]\n"},
    {"version", {"-V"}, 0, "quilder-device " QUILDER_VERSION "\n"},
    {"unknown_option", {"--bogus"}, USAGE_ERROR, "quilder-device: unknown option --bogus\n"},
    {"listen_without_port",
     {"-L", "127.0.0.1"},
     USAGE_ERROR,
     "quilder-device: bad address for -L: \"127.0.0.1\" (ADDRESS:PORT)\n"},
    {"ipv6_without_brackets",
     {"--listen", "::1:2323"},
     USAGE_ERROR,
     "quilder-device: bad address for -L: \"::1:2323\" (an IPv6 address goes in brackets)\n"},
    {"port_out_of_range",
     {"-L", "127.0.0.1:65536"},
     USAGE_ERROR,
     "quilder-device: bad address for -L: \"127.0.0.1:65536\" (the port is 1 to 65535, or a "
     "service name)\n"},
    {"missing_value", {"--replay"}, USAGE_ERROR, "quilder-device: option --replay needs a value\n"},
    {"two_files",
     {"a.device", "b.device"},
     USAGE_ERROR,
     "quilder-device: one device file at most, not also \"b.device\"\n"},
    {"file_and_replay",
     {"a.device", "-r", "x.log"},
     USAGE_ERROR,
     "quilder-device: a device file and -r cannot be given together\n"},
    {"bad_device_file",
     {"FOLDER/bad.device"},
     USAGE_ERROR,
     "quilder-device: FOLDER/bad.device:3: \"promt\" is not a word of a device file\n"},
    {"missing_device_file",
     {"FOLDER/none.device"},
     USAGE_ERROR,
     "quilder-device: FOLDER/none.device: No such file or directory\n"},
    {"missing_log",
     {"-r", "FOLDER/none.log"},
     USAGE_ERROR,
     "quilder-device: cannot read FOLDER/none.log: No such file or directory\n"},
    {"not_a_log",
     {"-r", "FOLDER/bad.device"},
     USAGE_ERROR,
     "quilder-device: FOLDER/bad.device: line 1 \"# a device\": not a time in UTC to the "
     "millisecond\n"},
};

class DeviceCommandLine : public DeviceRun, public testing::WithParamInterface<CommandLine> {};

TEST_P(DeviceCommandLine, EndsWithItsStatusAndMessage) {
    const CommandLine& row = GetParam();
    write_file("bad.device", "# a device\nprompt \"> \"\npromt x\n");
    // text is a copy, so the row stays as it is. The search starts again from the front after each
    // replacement, so the folder's own path must not contain the word FOLDER or the loop would not
    // end.
    const auto placed = [this](std::string text) {
        for (size_t at = text.find("FOLDER"); at != std::string::npos; at = text.find("FOLDER"))
            text.replace(at, 6, folder());
        return text;
    };
    std::vector<std::string> argv = {QUILDER_DEVICE_BINARY};
    for (const std::string& arg : row.args) argv.push_back(placed(arg));
    ProcessOptions options;
    // The limit also ends a device that accepts a bad command line and starts to serve.
    options.limit_ms = 10000;
    const ProcessResult run = run_process(argv, options);
    EXPECT_EQ(run.exit_status, row.status);
    // Help and version are answers and go to standard output; complaints go to standard error.
    const std::string& shown = row.status == 0 ? run.output : run.errors;
    // Only as many bytes as expected are compared, since more may follow. A shorter output gives a
    // shorter substring and fails without an exception.
    EXPECT_EQ(shown.substr(0, placed(row.shown).size()), placed(row.shown)) << shown;
    if (row.status == USAGE_ERROR) {
        EXPECT_NE(run.errors.find("usage: quilder-device"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DeviceCommandLine, testing::ValuesIn(COMMAND_LINES),
                         testing_rows::RowName());

}  // namespace
