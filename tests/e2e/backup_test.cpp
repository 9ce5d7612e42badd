// The unattended backup, end to end: with options every failure is told on standard error with
// its reason and what came last, and -o FILE replaces FILE only with the transcript of a complete
// run, keeping a failed run's transcript beside it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/rows.h"

namespace {

using testing_rows::operator<<;

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The names in folder that begin with a dot: the temporary files of -o, which a run that ended
// by itself never leaves behind.
std::vector<std::string> hidden_files(const std::string& folder) {
    std::vector<std::string> names;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return names;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name[0] == '.' && name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
    return names;
}

class Backup : public ProgramTest {};

// --- Start-up failures with their reasons
// ---------------------------------------------------------

TEST_F(Backup, AnUnreadableScriptSaysWhyAndContactsNobody) {
    const std::string missing = folder() + "/missing.qs";
    for (const std::string& path : {missing, folder()}) {
        const Outcome result = run_expecting_no_contact({"-t", "30", "127.0.0.1", path});
        const char* reason = path == missing ? "No such file or directory" : "Is a directory";
        expect_ended_with(result.process, 255,
                          "quilder: cannot read the script " + path + ": " + reason + "\n");
        EXPECT_EQ(result.process.output, "");
        EXPECT_FALSE(result.host.accepted);
    }
}

TEST_F(Backup, ARefusedConnectionSaysWhy) {
    const ProcessResult process =
        run_alone({"-e", "-p", "2323", "127.0.0.1", write_script("<\"a\"\n>\"b\"\n")});
    expect_ended_with(process, 255,
                      "quilder: cannot connect to 127.0.0.1 port 2323: Connection refused\n");
    EXPECT_EQ(process.output, "");
}

TEST_F(Backup, ANameThatDoesNotResolveSaysWhatTheResolverSaid) {
    const char name[] = "no-such-device.invalid";
    const std::string reason = resolver_failure(name);
    ASSERT_NE(reason, "");
    const ProcessResult process = run_alone({"-t", "30", name, write_script("<\"a\"\n>\"b\"\n")});
    expect_ended_with(
        process, 255,
        std::string("quilder: cannot connect to ") + name + " port 23: " + reason + "\n");
    EXPECT_EQ(process.output, "");
}

// --- What came last
// ---------------------------------------------------------------------------------

struct TailRow {
    const char* name;
    std::vector<HostStep> steps;
    std::string message;  // after "quilder: time-out: \"Password: \" not seen within 0.5 s "
};

const char LOGIN[] = "# a login\n<\"Username: \"\n>\"admin\"\n<\"Password: \"\n>\"secret\"\n";

const TailRow TAILS[] = {
    // A host that does not echo puts the next prompt in the rest of the line of the firing.
    {"prompt_in_the_rest_of_the_line",
     {host_send("Username: "), host_expect("admin\r\n"), host_send("Password: "),
      host_expect("never sent", 60000)},
     "(pair 2 of 2, SCRIPT:4); last received: \"Username: Password: \"; it came in the rest of "
     "the line of the previous pair, which is not searched\n"},
    {"last_line_when_the_current_one_is_empty",
     {host_send("Username: "), host_expect("admin\r\n"), host_send("admin\r\nBooting...\r\n"),
      host_expect("never sent", 60000)},
     "(pair 2 of 2, SCRIPT:4); last received: \"Booting...\"\n"},
    {"only_the_last_64_bytes",
     {host_send("Username: "), host_expect("admin\r\n"),
      host_send("\r\n" + std::string(100, 'x') + "\t!"), host_expect("never sent", 60000)},
     "(pair 2 of 2, SCRIPT:4); last received: \"" + std::string(62, 'x') + "\\t!\"\n"},
};

class Tail : public ProgramTest, public testing::WithParamInterface<TailRow> {};

TEST_P(Tail, IsInTheTimeOutsMessage) {
    const TailRow& row = GetParam();
    const std::string script = write_script(LOGIN);
    const Outcome result = run({"-t", "0.5", "127.0.0.1", script}, row.steps);
    std::string message = row.message;
    message.replace(message.find("SCRIPT"), 6, script);
    expect_ended_with(result.process, 2,
                      "quilder: time-out: \"Password: \" not seen within 0.5 s " + message);
}

INSTANTIATE_TEST_SUITE_P(Backup, Tail, testing::ValuesIn(TAILS), testing_rows::RowName());

// --- -o FILE
// --------------------------------------------------------------------------------------

const char BACKUP_SCRIPT[] = "<\"router# \"\n>\"show running-config\"\n<\"router# \"\n>\"exit\"\n";
const char CONFIGURATION[] = "hostname router1\r\ninterface eth0\r\n";

std::vector<HostStep> good_night() {
    return {host_send("router# "), host_expect("show running-config\r\n"),
            host_send(std::string(CONFIGURATION) + "router# "), host_expect("exit\r\n"),
            host_close()};
}
const std::string GOOD_TRANSCRIPT = std::string("router# ") + CONFIGURATION + "router# ";

// The device stops after the first page: the awaited prompt never comes.
std::vector<HostStep> bad_night() {
    return {host_send("router# "), host_expect("show running-config\r\n"),
            host_send("hostname router1\r\n"), host_expect("never sent", 60000)};
}

class OutputFile : public ProgramTest {
protected:
    std::string file() const { return folder() + "/router1.txt"; }
};

TEST_F(OutputFile, ACompleteRunReplacesTheFileAndKeepsItsMode) {
    write_file(file(), "yesterday's configuration\n");
    chmod(file().c_str(), 0640);
    const Outcome result =
        run({"-t", "5", "-o", file(), "127.0.0.1", write_script(BACKUP_SCRIPT)}, good_night());
    expect_ended(result.process, 0);
    EXPECT_EQ(result.process.output, "");
    EXPECT_EQ(read_file(file()), GOOD_TRANSCRIPT);
    struct stat status;
    ASSERT_EQ(stat(file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    EXPECT_FALSE(path_exists(file() + ".failed"));
    EXPECT_EQ(hidden_files(folder()), std::vector<std::string>{});
}

TEST_F(OutputFile, ANewFileIsReadableByItsOwnerAlone) {
    const Outcome result =
        run({"-o", file(), "127.0.0.1", write_script(BACKUP_SCRIPT)}, good_night());
    expect_ended(result.process, 0);
    struct stat status;
    ASSERT_EQ(stat(file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_uid, geteuid());
}

// The rename of a complete run has taken place when the folder's sync fails: the file holds the
// new transcript, and the message says so rather than that a failed run's copy was kept.
TEST_F(OutputFile, AFailedSyncOfTheFolderAfterTheRenameSaysTheFileHoldsTheRun) {
    write_file(file(), "yesterday's configuration\n");
    Environment environment;
    environment.set("LD_PRELOAD", QUILDER_FAILING_FOLDER_SYNC);
    const Outcome result =
        run({"-t", "5", "-o", file(), "127.0.0.1", write_script(BACKUP_SCRIPT)}, good_night());
    expect_ended_with(result.process, 74,
                      "quilder: error writing " + file() +
                          ": Input/output error (the folder's sync; " + file() +
                          " holds this run's transcript)\n");
    EXPECT_EQ(read_file(file()), GOOD_TRANSCRIPT);
    EXPECT_FALSE(path_exists(file() + ".failed"));
    EXPECT_EQ(hidden_files(folder()), std::vector<std::string>{});
}

struct FailedRow {
    const char* name;
    std::vector<std::string> options;
    std::vector<HostStep> steps;
    int status;
    std::string message;  // the failure's own message, SCRIPT for the script's path
    std::string transcript;
};

const FailedRow FAILED_RUNS[] = {
    {"time_out",
     {"-t", "0.5"},
     bad_night(),
     2,
     "quilder: time-out: \"router# \" not seen within 0.5 s (pair 2 of 2, SCRIPT:3); last "
     "received: \"router# hostname router1\"\n",
     "router# hostname router1\r\n"},
    // -o implies -e: a run that ended early is no backup.
    {"early_end_without_e_given",
     {},
     {host_send("router# "), host_expect("show running-config\r\n"), host_send("hostname r1\r\n"),
      host_close()},
     1,
     "quilder: the connection ended before \"router# \" was seen (pair 2 of 2, SCRIPT:3); last "
     "received: \"router# hostname r1\"\n",
     "router# hostname r1\r\n"},
};

class FailedNight : public OutputFile, public testing::WithParamInterface<FailedRow> {};

TEST_P(FailedNight, KeepsTheLastGoodFileAndTheTranscriptBesideIt) {
    const FailedRow& row = GetParam();
    write_file(file(), GOOD_TRANSCRIPT);
    write_file(file() + ".failed", "an older failure\n");
    const std::string script = write_script(BACKUP_SCRIPT);
    std::vector<std::string> args = row.options;
    for (const std::string& arg : {std::string("-o"), file(), std::string("127.0.0.1"), script})
        args.push_back(arg);
    const Outcome result = run(args, row.steps);
    std::string message = row.message;
    message.replace(message.find("SCRIPT"), 6, script);
    expect_ended_with(result.process, row.status,
                      message + "quilder: " + file() + " kept; this run's transcript is in " +
                          file() + ".failed\n");
    EXPECT_EQ(result.process.output, "");
    EXPECT_EQ(read_file(file()), GOOD_TRANSCRIPT);
    EXPECT_EQ(read_file(file() + ".failed"), row.transcript);
    EXPECT_EQ(hidden_files(folder()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Backup, FailedNight, testing::ValuesIn(FAILED_RUNS),
                         testing_rows::RowName());

TEST_F(OutputFile, ARunThatNeverConnectedLeavesNoTranscript) {
    write_file(file(), GOOD_TRANSCRIPT);
    const ProcessResult process =
        run_alone({"-p", "2323", "-o", file(), "127.0.0.1", write_script(BACKUP_SCRIPT)});
    expect_ended_with(process, 255,
                      "quilder: cannot connect to 127.0.0.1 port 2323: Connection refused\n");
    EXPECT_EQ(read_file(file()), GOOD_TRANSCRIPT);
    EXPECT_FALSE(path_exists(file() + ".failed"));
    EXPECT_EQ(hidden_files(folder()), std::vector<std::string>{});
}

// A link at FILE is replaced by the new file; what it pointed at stays as it was.
TEST_F(OutputFile, ALinkAtTheFileIsReplacedNotFollowed) {
    const std::string target = folder() + "/elsewhere.txt";
    write_file(target, "not to be touched\n");
    ASSERT_EQ(symlink(target.c_str(), file().c_str()), 0);
    const Outcome result =
        run({"-o", file(), "127.0.0.1", write_script(BACKUP_SCRIPT)}, good_night());
    expect_ended(result.process, 0);
    struct stat status;
    ASSERT_EQ(lstat(file().c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(read_file(file()), GOOD_TRANSCRIPT);
    EXPECT_EQ(read_file(target), "not to be touched\n");
}

// The file cannot be made: an output error before any device is contacted.
TEST_F(OutputFile, AFolderThatCannotBeWrittenIsStatus74BeforeAnyContact) {
    const std::string path = folder() + "/no-such-folder/router1.txt";
    const Outcome result =
        run_expecting_no_contact({"-o", path, "127.0.0.1", write_script(BACKUP_SCRIPT)});
    expect_ended_with(result.process, 74,
                      "quilder: error writing " + path + ": No such file or directory\n");
    EXPECT_FALSE(result.host.accepted);
}

// Two runs on one file at once: each writes its own temporary file, and the file ends as the
// whole transcript of one of them.
TEST_F(OutputFile, TwoRunsAtOnceLeaveOneWholeTranscript) {
    const std::string script = write_script(BACKUP_SCRIPT);
    std::string transcripts[2];
    ProcessResult processes[2];
    std::vector<std::thread> runs;
    std::vector<std::unique_ptr<ScriptedHost>> hosts;
    for (int i = 0; i < 2; ++i) {
        const std::string configuration = std::string(20000, static_cast<char>('a' + i)) + "\r\n";
        transcripts[i] = "router# " + configuration + "router# ";
        hosts.push_back(std::make_unique<ScriptedHost>(
            std::vector<HostStep>{host_send("router# "), host_expect("show running-config\r\n"),
                                  host_send(configuration + "router# "), host_expect("exit\r\n"),
                                  host_close()},
            2401 + i));
        hosts.back()->start(30000);
    }
    for (int i = 0; i < 2; ++i)
        runs.emplace_back([&, i] {
            processes[i] =
                run_alone({"-p", std::to_string(2401 + i), "-o", file(), "127.0.0.1", script});
        });
    for (std::thread& run : runs) run.join();
    for (int i = 0; i < 2; ++i) {
        expect_ended(processes[i], 0);
        EXPECT_TRUE(hosts[static_cast<size_t>(i)]->finish().all_expected);
    }
    const std::string kept = read_file(file());
    EXPECT_TRUE(kept == transcripts[0] || kept == transcripts[1]) << kept.size() << " bytes";
    EXPECT_EQ(hidden_files(folder()), std::vector<std::string>{});
}

// A stop while the connection is being made (to a listener that never answers): the temporary
// file is removed before the process dies of the signal, and the file stays as it was.
TEST_F(OutputFile, AStopWhileConnectingLeavesNothingBehind) {
    write_file(file(), GOOD_TRANSCRIPT);
    FullListener full("127.0.0.1", 2323);
    ASSERT_TRUE(full.ready);
    ProcessOptions options;
    options.signal_to_send = SIGTERM;
    options.signal_when = [this] { return !hidden_files(folder()).empty(); };
    const ProcessResult process =
        run_alone({"-p", "2323", "-o", file(), "127.0.0.1", write_script(BACKUP_SCRIPT)}, options);
    EXPECT_EQ(process.term_signal, SIGTERM);
    EXPECT_EQ(process.errors, "");
    EXPECT_EQ(read_file(file()), GOOD_TRANSCRIPT);
    EXPECT_FALSE(path_exists(file() + ".failed"));
    EXPECT_EQ(hidden_files(folder()), std::vector<std::string>{});
}

// A stop signal is no complete run: the file stays, the transcript up to the stop is kept.
TEST_F(OutputFile, AStopSignalKeepsTheLastGoodFile) {
    write_file(file(), GOOD_TRANSCRIPT);
    ProcessOptions options;
    options.signal_to_send = SIGTERM;
    options.signal_when = [this] { return host().steps_played() >= 3 && connections_drained(23); };
    const Outcome result =
        run({"-o", file(), "127.0.0.1", write_script(BACKUP_SCRIPT)}, bad_night(), options);
    EXPECT_EQ(result.process.term_signal, SIGTERM);
    EXPECT_EQ(result.process.errors,
              "quilder: " + file() + " kept; this run's transcript is in " + file() + ".failed\n");
    EXPECT_EQ(read_file(file()), GOOD_TRANSCRIPT);
    EXPECT_EQ(read_file(file() + ".failed"), "router# hostname router1\r\n");
    EXPECT_EQ(hidden_files(folder()), std::vector<std::string>{});
}

}  // namespace
