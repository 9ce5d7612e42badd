// Many hosts at once, as the README's "Many hosts" shows it: GNU parallel runs quilder against a
// list of simulated devices with the README's lines (its fleet line with -o, its awk line and its
// retry line), one transcript per host that only a complete run replaces, each host's reasons in
// HOST.err, and a job log with each host's status; and the README's rehearsal of its fleet line
// with quilder-device --fleet, run as the README shows it, its shown outputs against the real
// ones.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testbed/device_host.h"
#include "testbed/process.h"
#include "testbed/scripted_host.h"
#include "tests/peers/fleet_lines.h"
#include "tests/peers/peers.h"

namespace {

constexpr int DEVICES = 50;

// 127.0.0.2 .. 127.0.0.51: loopback answers every address of 127.0.0.0/8.
std::string device_address(int index) { return "127.0.0." + std::to_string(index + 2); }

// The number (from 1) of the line of script that gives the pattern of pair (from 1): in demo.qs
// every pattern line has its command, so that is its pair-th line that begins with "<"; 0 when
// there are fewer.
int pattern_line(const std::string& script, int pair) {
    std::istringstream lines(script);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        if (line.rfind('<', 0) == 0 && --pair == 0) return number;
    }
    return 0;
}

class Fleet : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        locate(GNU_PARALLEL, &parallel);
        std::string hosts;
        for (int i = 0; i < DEVICES; ++i) hosts += device_address(i) + "\n";
        write_file("hosts.txt", hosts);
        std::ofstream(folder() + "/save-config.qs")
            << read_file(QUILDER_EXAMPLES_DIR "/save-config.qs");
        // Last night's backups, which a failing night must leave as they are.
        for (int i = 0; i < DEVICES; ++i) write_file(device_address(i) + ".txt", last_good(i));
    }

    static std::string last_good(int index) {
        return "last good backup of " + device_address(index) + "\n";
    }

    // A line of the README, run in the test's folder, with this build's quilder and a time-out of
    // 5 s in place of its 30.
    ProcessResult run_line(const std::string& line) {
        ProcessOptions options;
        options.limit_ms = 120000;
        return run_process({"/bin/sh", "-c", "cd '" + folder() + "' && " + line}, options);
    }
    ProcessResult run_fleet() {
        return run_line(parallel + " -j 20 --joblog fleet.log '" QUILDER_BINARY
                                   " -t 5 -c -P \" --More-- \" -o {}.txt {} save-config.qs 2> "
                                   "{}.err' :::: hosts.txt");
    }
    // The README's awk line: the hosts whose latest row in the log is not 0, with that status.
    std::string failed_hosts() { return run_line(std::string(README_AWK_LINE) + " | sort").output; }

    // Each host's exit status, from the job log's Exitval column (tab-separated, a header line
    // first; the command is the last column).
    std::map<std::string, int> statuses() {
        std::map<std::string, int> found;
        for (const JobRow& row : job_rows(read_file(folder() + "/fleet.log")))
            found[row.host] = row.status;
        return found;
    }

    std::string transcript(int index) {
        return read_file(folder() + "/" + device_address(index) + ".txt");
    }
    std::string failed_transcript(int index) {
        return read_file(folder() + "/" + device_address(index) + ".txt.failed");
    }
    // The awk line's answer as host and status.
    std::map<std::string, int> failed_statuses() {
        std::map<std::string, int> found;
        std::istringstream lines(failed_hosts());
        for (std::string line; std::getline(lines, line);) found[host_of(line)] = std::stoi(line);
        return found;
    }
    std::string errors(int index) {
        return read_file(folder() + "/" + device_address(index) + ".err");
    }

    std::string parallel;
};

TEST_F(Fleet, EveryDeviceRunsTheScriptAndTheLogShowsStatusZero) {
    std::vector<std::unique_ptr<DeviceHost>> devices;
    for (int i = 0; i < DEVICES; ++i) {
        devices.push_back(std::make_unique<DeviceHost>(23, 60000, device_address(i).c_str()));
        ASSERT_TRUE(devices.back()->listening()) << device_address(i);
        devices.back()->start(60000);
    }
    const ProcessResult run = run_fleet();
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    const std::map<std::string, int> found = statuses();
    EXPECT_EQ(found.size(), static_cast<size_t>(DEVICES));
    for (int i = 0; i < DEVICES; ++i) {
        SCOPED_TRACE(device_address(i));
        EXPECT_EQ(found.count(device_address(i)), 1u);
        if (found.count(device_address(i)) == 1) {
            EXPECT_EQ(found.at(device_address(i)), 0);
        }
        expect_whole_session(transcript(i));
        EXPECT_EQ(errors(i), "");
        const DeviceOutcome& outcome = devices[static_cast<size_t>(i)]->finish();
        EXPECT_TRUE(outcome.said_exit);
    }
    EXPECT_EQ(failed_hosts(), "");
}

TEST_F(Fleet, AStuckDeviceAndOneThatClosesEarlyShowInTheLog) {
    // Device 10 never asks for a user name; device 20 closes after the password.
    constexpr int STUCK = 10;
    constexpr int CLOSING = 20;
    std::vector<std::unique_ptr<OneClientHost>> devices;
    for (int i = 0; i < DEVICES; ++i) {
        const std::string address = device_address(i);
        if (i == STUCK) {
            devices.push_back(std::make_unique<ScriptedHost>(
                std::vector<HostStep>{host_send("Booting...\r\n"), host_expect("never", 60000)}, 23,
                address.c_str()));
        } else if (i == CLOSING) {
            devices.push_back(std::make_unique<ScriptedHost>(
                std::vector<HostStep>{host_send("Username: "), host_expect("admin\r\n"),
                                      host_send("admin\r\nPassword: "), host_expect("quilder\r\n"),
                                      host_send("\r\nLicense expired\r\n"), host_close()},
                23, address.c_str()));
        } else {
            devices.push_back(std::make_unique<DeviceHost>(23, 60000, address.c_str()));
        }
        ASSERT_TRUE(devices.back()->listening()) << address;
        devices.back()->start(60000);
    }
    const ProcessResult run = run_fleet();
    // parallel's own status is the number of failed jobs.
    EXPECT_EQ(run.exit_status, 2) << run.errors;
    const std::map<std::string, int> found = statuses();
    EXPECT_EQ(found.size(), static_cast<size_t>(DEVICES));
    for (int i = 0; i < DEVICES; ++i) {
        SCOPED_TRACE(device_address(i));
        const int expected = i == STUCK ? 2 : i == CLOSING ? 1 : 0;
        EXPECT_EQ(found.count(device_address(i)), 1u);
        if (found.count(device_address(i)) == 1) {
            EXPECT_EQ(found.at(device_address(i)), expected);
        }
        if (expected == 0) expect_whole_session(transcript(i));
        // A failed night leaves the last good backup as it was.
        if (expected != 0) {
            EXPECT_EQ(transcript(i), last_good(i));
        }
    }
    // The script's path as the command line gave it, and the line of each awaited pattern.
    const std::string script = read_file(folder() + "/save-config.qs");
    ASSERT_NE(pattern_line(script, 3), 0) << "save-config.qs has fewer than 3 pattern lines";
    const auto kept = [](int index) {
        const std::string file = device_address(index) + ".txt";
        return "quilder: " + file + " kept; this run's transcript is in " + file + ".failed\n";
    };
    EXPECT_EQ(failed_transcript(STUCK), "Booting...\n");
    EXPECT_EQ(errors(STUCK),
              "quilder: time-out: \"Username: \" not seen within 5 s (pair 1 of 5, "
              "save-config.qs:" +
                  std::to_string(pattern_line(script, 1)) + "); last received: \"Booting...\"\n" +
                  kept(STUCK));
    EXPECT_EQ(errors(CLOSING),
              "quilder: the connection ended before \"router#\" was seen (pair 3 of 5, "
              "save-config.qs:" +
                  std::to_string(pattern_line(script, 3)) +
                  "); last received: \"License expired\"\n" + kept(CLOSING));
    EXPECT_EQ(failed_transcript(CLOSING), "Username: admin\nPassword:\nLicense expired\n");
    // The README's awk line names the two, with their statuses.
    EXPECT_EQ(failed_statuses(), (std::map<std::string, int>{{device_address(STUCK), 2},
                                                             {device_address(CLOSING), 1}}));

    // The README's retry line replays just those two; they are gone by now (refused), and the awk
    // line then shows their latest rows.
    const ProcessResult retry = run_line(parallel + " --retry-failed -j 20 --joblog fleet.log");
    EXPECT_EQ(retry.exit_status, 2) << retry.errors;
    EXPECT_EQ(failed_statuses(), (std::map<std::string, int>{{device_address(STUCK), 255},
                                                             {device_address(CLOSING), 255}}));
    EXPECT_EQ(errors(STUCK), "quilder: cannot connect to " + device_address(STUCK) +
                                 " port 23: Connection refused\n");
    EXPECT_EQ(transcript(STUCK), last_good(STUCK));
    EXPECT_EQ(failed_transcript(STUCK), "Booting...\n");
}

// The folder of a path.
std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The README's rehearsal: its fleet line through quilder-device --fleet against 50 devices, five
// of which misbehave. The command runs as the README writes it, the installed paths of the
// examples and devices being this tree's, and this build's quilder and quilder-device first on
// PATH, so that -t stays 30: the run takes those 30 s.
TEST_F(Fleet, TheReadmesRehearsalEndsAsItShows) {
    const std::vector<std::string> command =
        readme_block("cp /usr/share/doc/quilder/examples/save-config.qs .");
    ASSERT_GE(command.size(), 4u) << "the README's rehearsal is not there";
    ASSERT_EQ(command.back(), "EOF");
    std::string line = joined(command);
    line = replaced(line, "/usr/share/doc/quilder/examples/", QUILDER_EXAMPLES_DIR "/");
    line = replaced(line, "d=/usr/share/quilder\n", "d=" QUILDER_SOURCE_DIR "/examples/devices\n");
    const ProcessResult run = run_line("PATH=" + folder_of(QUILDER_BINARY) + ":" +
                                       folder_of(QUILDER_DEVICE_BINARY) + ":$PATH\n" + line);
    // parallel's status: five jobs failed.
    EXPECT_EQ(run.exit_status, 5) << run.errors;
    EXPECT_EQ(run.errors, "");

    const std::map<int, int> misbehaving = {{10, 2}, {21, 2}, {32, 1}, {43, 2}, {49, 2}};
    const std::map<std::string, int> found = statuses();
    EXPECT_EQ(found.size(), static_cast<size_t>(DEVICES));
    std::map<std::string, int> failed;
    for (int i = 0; i < DEVICES; ++i) {
        SCOPED_TRACE(device_address(i));
        const auto bad = misbehaving.find(i);
        const int expected = bad == misbehaving.end() ? 0 : bad->second;
        EXPECT_EQ(found.count(device_address(i)), 1u);
        if (found.count(device_address(i)) == 1) {
            EXPECT_EQ(found.at(device_address(i)), expected);
        }
        if (expected == 0) {
            expect_whole_session(transcript(i));
            EXPECT_EQ(errors(i), "");
        } else {
            EXPECT_EQ(transcript(i), last_good(i));
            failed[device_address(i)] = expected;
        }
    }
    EXPECT_EQ(failed_statuses(), failed);

    // What the README shows: the failed rows of the job log (their status and command; the times
    // differ from run to run), the awk line's answer (in any order) and three hosts' reasons.
    const std::vector<std::string> shown_log =
        readme_block("$ awk -F'\\t' 'NR == 1 || $7 != 0' fleet.log");
    ASSERT_EQ(shown_log.size(), 2 + misbehaving.size());
    std::map<std::string, int> shown_failed;
    for (size_t i = 2; i < shown_log.size(); ++i) {
        std::vector<std::string> columns;
        std::istringstream fields(shown_log[i]);
        for (std::string field; std::getline(fields, field, '\t');) columns.push_back(field);
        ASSERT_EQ(columns.size(), 9u) << shown_log[i];
        shown_failed[host_of(columns[8])] = std::stoi(columns[6]);
    }
    EXPECT_EQ(shown_failed, failed);
    const std::string log = read_file(folder() + "/fleet.log");
    EXPECT_EQ(shown_log[1], log.substr(0, log.find('\n')));

    const std::vector<std::string> shown_awk = readme_block(
        "$ awk -F'\\t' 'NR > 1 { last[$NF] = $7 } END { for (c in last) if (last[c] != 0) print "
        "last[c], c }' fleet.log");
    ASSERT_FALSE(shown_awk.empty());
    const std::vector<std::string> shown_rows(shown_awk.begin() + 1, shown_awk.end());
    std::istringstream awk_lines(failed_hosts());
    std::vector<std::string> real_rows;
    for (std::string row; std::getline(awk_lines, row);) real_rows.push_back(row);
    EXPECT_EQ(std::multiset<std::string>(shown_rows.begin(), shown_rows.end()),
              std::multiset<std::string>(real_rows.begin(), real_rows.end()));

    const std::vector<std::string> shown_errors =
        readme_block("$ head 127.0.0.12.err 127.0.0.23.err 127.0.0.34.err");
    ASSERT_FALSE(shown_errors.empty());
    const ProcessResult heads = run_line(shown_errors.front().substr(2));
    EXPECT_EQ(joined(shown_errors, 1), heads.output);
}

}  // namespace
