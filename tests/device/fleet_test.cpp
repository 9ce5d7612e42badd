// quilder-device --fleet end to end: the built quilder-device runs a shell command against its
// devices, in the test's private network namespace (where it makes one of its own), its temporary
// folder under a TMPDIR of the test's, which must be empty again once it has ended.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runner/status.h"
#include "testbed/files.h"
#include "tests/device/device_run.h"
#include "tests/support/folder_names.h"
#include "tests/support/left_behind.h"
#include "tests/support/rows.h"

namespace {

using testing_rows::operator<<;

const char DEMO_SCRIPT[] = QUILDER_EXAMPLES_DIR "/demo.qs";

// Every text "FOLDER" in text as the test's folder.
std::string placed(std::string text, const std::string& folder) {
    for (size_t at = text.find("FOLDER"); at != std::string::npos; at = text.find("FOLDER", at))
        text.replace(at, 6, folder);
    return text;
}

class DeviceFleet : public DeviceRun {
protected:
    void SetUp() override {
        DeviceRun::SetUp();
        temporary = folder() + "/tmp";
        ASSERT_EQ(mkdir(temporary.c_str(), 0777), 0);
        // For a user other than root too.
        ASSERT_EQ(chmod(folder().c_str(), 0755), 0);
        ASSERT_EQ(chmod(temporary.c_str(), 0777), 0);
    }

    // quilder-device with args (FOLDER: the test's folder), TMPDIR the test's, and this build's
    // quilder first on PATH; before is put before it (a program and its arguments, as env's).
    std::vector<std::string> fleet_argv(const std::vector<std::string>& args,
                                        const std::vector<std::string>& before = {}) const {
        const std::string quilder = QUILDER_BINARY;
        std::vector<std::string> argv = {
            "/usr/bin/env", "TMPDIR=" + temporary,
            "PATH=" + quilder.substr(0, quilder.rfind('/')) + ":/usr/bin:/bin"};
        for (const std::string& arg : before) argv.push_back(placed(arg, folder()));
        argv.push_back(QUILDER_DEVICE_BINARY);
        for (const std::string& arg : args) argv.push_back(placed(arg, folder()));
        return argv;
    }
    ProcessResult fleet(const std::vector<std::string>& args, ProcessOptions options = {}) const {
        options.limit_ms = 60000;
        return run_process(fleet_argv(args), options);
    }

    // What the temporary folder holds: empty once the fleet has cleaned up.
    std::set<std::string> left_in_temporary() const { return names_in(temporary); }

    std::string temporary;
};

TEST_F(DeviceFleet, TheCommandGetsTheHostsFileAndAPrivateFolderOfPasswords) {
    write_file("switch.device", "user netops n3tops\nprompt \"switch# \"\n");
    write_file("open.device", "prompt \"open> \"\n");
    LeftBehind left;
    const ProcessResult run = fleet(
        {"--fleet", "4", "--device", "127.0.0.3=FOLDER/switch.device", "-d",
         "127.0.0.5=FOLDER/open.device", "--", "sh", "-c",
         "cat \"$QUILDER_FLEET_HOSTS\"; stat -c '%a %s' \"$QUILDER_FLEET_HOSTS\"; "
         "stat -c '%a' \"$QUILDER_FLEET_SECRETS\"; cd \"$QUILDER_FLEET_SECRETS\" && "
         "for f in *; do echo \"$f $(stat -c %a \"$f\") $(cat \"$f\")\"; done; "
         "case \"$QUILDER_FLEET_HOSTS\" in FOLDER/tmp/quilder-fleet.*/hosts) echo under TMPDIR;; "
         "esac"});
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    // The device without a login has no password file.
    EXPECT_EQ(run.output,
              "127.0.0.2\n127.0.0.3\n127.0.0.4\n127.0.0.5\n"
              "600 40\n"
              "700\n"
              "127.0.0.2.pw 600 quilder\n"
              "127.0.0.3.pw 600 n3tops\n"
              "127.0.0.4.pw 600 quilder\n"
              "under TMPDIR\n");
    EXPECT_EQ(left_in_temporary(), std::set<std::string>{});
    EXPECT_EQ(left.running(), std::vector<std::string>{});
}

struct Umask {
    const char* name;
    const char* value;
};

const Umask UMASKS[] = {{"none", "000"}, {"the_owners_write_too", "277"}, {"all", "777"}};

class DeviceFleetUmask : public DeviceFleet, public testing::WithParamInterface<Umask> {};

// Whatever the umask, the folders and files are the fleet's alone, the command (the same user)
// reads them and another user cannot.
TEST_P(DeviceFleetUmask, TheSecretsAreTheCommandsAlone) {
    const ProcessResult run = run_process(
        fleet_argv(
            {"-f", "2", "--", "sh", "-c",
             "stat -c %a \"${QUILDER_FLEET_HOSTS%/hosts}\" \"$QUILDER_FLEET_HOSTS\" "
             "\"$QUILDER_FLEET_SECRETS\" \"$QUILDER_FLEET_SECRETS/127.0.0.3.pw\"; "
             "cat \"$QUILDER_FLEET_SECRETS/127.0.0.3.pw\" \"$QUILDER_FLEET_HOSTS\"; "
             "setpriv --reuid=65534 --regid=65534 --clear-groups cat "
             "\"$QUILDER_FLEET_SECRETS/127.0.0.3.pw\" 2>&1 || echo refused"},
            {"sh", "-c", std::string("umask ") + GetParam().value + " && exec \"$@\"", "sh"}),
        ProcessOptions());
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    EXPECT_EQ(run.output.substr(0, run.output.find("cat: ")),
              "700\n600\n700\n600\nquilder\n127.0.0.2\n127.0.0.3\n");
    EXPECT_NE(run.output.find("Permission denied\nrefused\n"), std::string::npos) << run.output;
    EXPECT_EQ(left_in_temporary(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, DeviceFleetUmask, testing::ValuesIn(UMASKS),
                         testing_rows::RowName());

// A TMPDIR where no folder can be made: the fleet is not made and the command does not run.
TEST_F(DeviceFleet, NoTemporaryFolderNoCommand) {
    ProcessOptions options;
    const ProcessResult run = run_process(
        fleet_argv({"-f", "2", "--", "touch", "FOLDER/ran"}, {"TMPDIR=FOLDER/none"}), options);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.errors.rfind("quilder-device: cannot make a folder like " + folder() +
                                   "/none/quilder-fleet.XXXXXX: No such file or directory\n",
                               0),
              0u)
        << run.errors;
    EXPECT_NE(access((folder() + "/ran").c_str(), F_OK), 0) << "the command ran";
}

// No device with a login: no folder of secrets, and none of the caller's passed on.
TEST_F(DeviceFleet, WithoutALoginThereIsNoSecretsFolder) {
    write_file("open.device", "prompt \"open> \"\n");
    ProcessOptions options;
    const ProcessResult run = run_process(
        fleet_argv({"-f", "2", "-d", "FOLDER/open.device", "--", "sh", "-c",
                    "echo \"${QUILDER_FLEET_SECRETS-none}\"; wc -l < \"$QUILDER_FLEET_HOSTS\""},
                   {"QUILDER_FLEET_SECRETS=/somewhere"}),
        options);
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    EXPECT_EQ(run.output, "none\n2\n");
}

// Each address serves its own device, and the password of each is in its file: the script takes
// the password from there, so the device with another password logs in too; the one that never
// prompts fails; the last of 1000 devices (past 127.0.0.255) answers as the first does.
TEST_F(DeviceFleet, EachDeviceServesItsSessionAndTakesThePasswordOfItsFile) {
    write_file("login.qs",
               "<\"Username: \"\n>\"admin\"\n<\"Password: \"\n>\"${password}\"\n"
               "<\"router# \"\n>\"exit\"\n");
    const ProcessResult run =
        fleet({"--fleet", "1000", "-d", "127.0.0.3=" QUILDER_DEVICES_DIR "/other-password.device",
               "-d", "127.0.0.4=" QUILDER_DEVICES_DIR "/never-prompt.device", "--", "sh", "-c",
               "cd FOLDER && for h in 127.0.0.2 127.0.0.3 127.0.0.4 127.0.3.233; do "
               "quilder -t 2 -e -S \"password=file:$QUILDER_FLEET_SECRETS/%h.pw\" -o $h.txt $h "
               "login.qs 2> $h.err; echo $h $?; done; tail -n 1 \"$QUILDER_FLEET_HOSTS\""});
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    EXPECT_EQ(run.output, "127.0.0.2 0\n127.0.0.3 0\n127.0.0.4 2\n127.0.3.233 0\n127.0.3.233\n");
    // The transcripts as received, the password (which the demo's banner holds too) masked.
    const std::string logged_in = "Username: admin\r\nPassword: \r\n\r\ndemo-router# exit\r\n";
    for (const char* host : {"127.0.0.2", "127.0.3.233"}) {
        SCOPED_TRACE(host);
        const std::string transcript = read_file(folder() + "/" + host + ".txt");
        EXPECT_EQ(transcript.rfind("\r\ndemo-router: a simulated network device", 0), 0u)
            << transcript;
        EXPECT_NE(transcript.find(logged_in), std::string::npos) << transcript;
    }
    EXPECT_EQ(read_file(folder() + "/127.0.0.3.txt"), logged_in);
    EXPECT_NE(read_file(folder() + "/127.0.0.4.err").find("time-out: \"router# \""),
              std::string::npos)
        << read_file(folder() + "/127.0.0.4.err");
    EXPECT_EQ(left_in_temporary(), std::set<std::string>{});
}

struct CommandEnd {
    const char* name;
    std::vector<std::string> command;  // FOLDER: the test's folder
    int status;
    std::string errors;
};

const CommandEnd COMMAND_ENDS[] = {
    {"exits_with_0", {"true"}, 0, ""},
    {"exits_with_7", {"sh", "-c", "exit 7"}, 7, ""},
    {"killed_by_sigterm", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
    {"killed_by_sigkill", {"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, ""},
    // What it put into the temporary folder goes with it.
    {"leaves_files_in_the_folder",
     {"sh", "-c",
      "mkdir \"${QUILDER_FLEET_HOSTS%/hosts}/more\" && touch "
      "\"${QUILDER_FLEET_HOSTS%/hosts}/more/x\""},
     0,
     ""},
    {"not_found",
     {"no-such-command"},
     127,
     "quilder-device: cannot run no-such-command: No such file or directory\n"},
    {"not_executable",
     {"FOLDER/plain.txt"},
     126,
     "quilder-device: cannot run FOLDER/plain.txt: Permission denied\n"},
};

class DeviceFleetEnd : public DeviceFleet, public testing::WithParamInterface<CommandEnd> {};

TEST_P(DeviceFleetEnd, EndsWithTheCommandsStatusAndLeavesNothing) {
    const CommandEnd& row = GetParam();
    write_file("plain.txt", "not a program\n");
    std::vector<std::string> args = {"--fleet", "3", "--"};
    args.insert(args.end(), row.command.begin(), row.command.end());
    LeftBehind left;
    const ProcessResult run = fleet(args);
    EXPECT_EQ(run.exit_status, row.status) << run.errors;
    EXPECT_EQ(run.errors, placed(row.errors, folder()));
    EXPECT_EQ(left_in_temporary(), std::set<std::string>{});
    EXPECT_EQ(left.running(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, DeviceFleetEnd, testing::ValuesIn(COMMAND_ENDS),
                         testing_rows::RowName());

struct StopSignal {
    const char* name;
    int number;
};

const StopSignal STOP_SIGNALS[] = {{"sigterm", SIGTERM}, {"sigint", SIGINT}, {"sighup", SIGHUP}};

class DeviceFleetStop : public DeviceFleet, public testing::WithParamInterface<StopSignal> {};

// A signal sent to quilder-device alone goes on to the command; once that has ended of it, the
// devices, their sessions and the temporary folder are gone. The command holds a session open
// (it has read the device's first line) when the signal comes. The command notes that by a
// redirection, not touch: a SIGINT that reached bash while a child of its ran (touch, having made
// the file) and that the child survived would let bash go on to the sleep.
TEST_P(DeviceFleetStop, ASignalGoesToTheCommandAndNothingIsLeft) {
    const std::string connected = folder() + "/connected";
    LeftBehind left;
    ProcessOptions options;
    options.signal_to_send = GetParam().number;
    options.signal_when = [&connected]() { return access(connected.c_str(), F_OK) == 0; };
    const ProcessResult run =
        fleet({"-f", "2", "--", "bash", "-c",
               "exec 3<>/dev/tcp/127.0.0.2/23 && read -r -t 10 line <&3 && : > FOLDER/connected "
               "&& exec sleep 600"},
              options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 128 + GetParam().number) << run.errors;
    EXPECT_EQ(left_in_temporary(), std::set<std::string>{});
    EXPECT_EQ(left.running(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, DeviceFleetStop, testing::ValuesIn(STOP_SIGNALS),
                         testing_rows::RowName());

// As a user other than root the fleet lives in a user namespace of its own, where the machine
// allows one: the command is root there, its files the user's.
TEST_F(DeviceFleet, AnOrdinaryUserGetsTheFleetThroughAUserNamespace) {
    const ProcessResult run = run_process(
        fleet_argv({"-f", "2", "--", "sh", "-c",
                    "id -u; stat -c %u \"$QUILDER_FLEET_HOSTS\"; cd /tmp && quilder -t 5 -e "
                    "127.0.0.3 " +
                        std::string(DEMO_SCRIPT) + " > /dev/null; echo $?"},
                   {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}),
        ProcessOptions());
    if (run.exit_status == 1 &&
        run.errors.find("cannot make a private network namespace") != std::string::npos)
        GTEST_SKIP() << "this machine makes no user namespace for an ordinary user: " << run.errors;
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    // Root in the namespace, the files owned by the user's uid (65534) mapped there.
    EXPECT_EQ(run.output, "0\n0\n0\n");
    EXPECT_EQ(left_in_temporary(), std::set<std::string>{});
}

struct BadFleet {
    const char* name;
    std::vector<std::string> args;  // FOLDER: the test's folder
    std::string message;            // the first line of standard error
};

// Each ends at once with status 64, its message and the usage, having run nothing.
const BadFleet BAD_FLEETS[] = {
    {"no_devices",
     {"--fleet", "0", "--", "FOLDER/ran"},
     "quilder-device: bad count for -f: \"0\" (1 to 1000 devices)"},
    {"too_many_devices",
     {"--fleet", "1001", "--", "FOLDER/ran"},
     "quilder-device: bad count for -f: \"1001\" (1 to 1000 devices)"},
    {"count_not_a_number",
     {"-f", "+5", "--", "FOLDER/ran"},
     "quilder-device: bad count for -f: \"+5\" (1 to 1000 devices)"},
    {"no_command", {"--fleet", "3"}, "quilder-device: -f needs a command to run, after \"--\""},
    {"device_without_fleet",
     {"--device", "FOLDER/good.device"},
     "quilder-device: -d is for the devices of -f"},
    {"two_files_for_all",
     {"-f", "3", "-d", "FOLDER/good.device", "-d", "FOLDER/good.device", "--", "FOLDER/ran"},
     "quilder-device: bad device for -d: \"FOLDER/good.device\" (one FILE for every device at "
     "most)"},
    {"address_outside_the_fleet",
     {"-f", "3", "-d", "127.0.0.5=FOLDER/good.device", "--", "FOLDER/ran"},
     "quilder-device: bad device for -d: \"127.0.0.5=FOLDER/good.device\" (the fleet's addresses "
     "are 127.0.0.2 to 127.0.0.4)"},
    {"address_twice",
     {"-f", "3", "-d", "127.0.0.3=FOLDER/good.device", "-d", "127.0.0.3=FOLDER/good.device", "--",
      "FOLDER/ran"},
     "quilder-device: bad device for -d: \"127.0.0.3=FOLDER/good.device\" (one FILE for each "
     "address)"},
    {"address_without_file",
     {"-f", "3", "-d", "127.0.0.3=", "--", "FOLDER/ran"},
     "quilder-device: bad device for -d: \"127.0.0.3=\" (a FILE after =)"},
    {"missing_file_for_all",
     {"-f", "3", "-d", "FOLDER/none.device", "--", "FOLDER/ran"},
     "quilder-device: FOLDER/none.device: No such file or directory"},
    {"missing_file_for_one",
     {"-f", "3", "-d", "127.0.0.4=FOLDER/none.device", "--", "FOLDER/ran"},
     "quilder-device: FOLDER/none.device: No such file or directory"},
    {"bad_line_in_a_file_for_one",
     {"-f", "3", "-d", "127.0.0.2=FOLDER/bad.device", "--", "FOLDER/ran"},
     "quilder-device: FOLDER/bad.device:3: \"promt\" is not a word of a device file"},
    {"with_listen",
     {"-f", "3", "-L", "127.0.0.1:23", "--", "FOLDER/ran"},
     "quilder-device: -f cannot be given with -r, -L or -n"},
    {"with_replay",
     {"-f", "3", "-r", "FOLDER/good.device", "--", "FOLDER/ran"},
     "quilder-device: -f cannot be given with -r, -L or -n"},
    {"with_a_device_file",
     {"-f", "3", "FOLDER/ran", "--", "FOLDER/ran"},
     "quilder-device: -f cannot be given with a device file (\"FOLDER/ran\"): the command goes "
     "after \"--\""},
};

class DeviceFleetUsage : public DeviceFleet, public testing::WithParamInterface<BadFleet> {};

TEST_P(DeviceFleetUsage, EndsWithTheMessageAndRunsNothing) {
    const BadFleet& row = GetParam();
    write_file("good.device", "prompt \"> \"\n");
    write_file("bad.device", "# a device\nprompt \"> \"\npromt x\n");
    write_file("ran", "#!/bin/sh\ntouch \"$0.done\"\n");
    ASSERT_EQ(chmod((folder() + "/ran").c_str(), 0755), 0);
    const ProcessResult run = fleet(row.args);
    EXPECT_EQ(run.exit_status, USAGE_ERROR);
    const std::string first_line = run.errors.substr(0, run.errors.find('\n'));
    EXPECT_EQ(first_line, placed(row.message, folder()));
    EXPECT_NE(run.errors.find("quilder-device --fleet N"), std::string::npos) << run.errors;
    EXPECT_NE(access((folder() + "/ran.done").c_str(), F_OK), 0) << "the command ran";
    EXPECT_EQ(left_in_temporary(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, DeviceFleetUsage, testing::ValuesIn(BAD_FLEETS),
                         testing_rows::RowName());

}  // namespace
