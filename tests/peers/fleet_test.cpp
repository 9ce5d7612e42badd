// Many hosts at once, as the README's "Many hosts" shows it: GNU parallel runs quilder against a
// list of simulated devices, one transcript per host and a job log with each host's status.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testbed/device_host.h"
#include "testbed/process.h"
#include "testbed/scripted_host.h"
#include "tests/peers/peers.h"
#include "tests/support/transcript.h"

namespace {

constexpr int DEVICES = 50;

// 127.0.0.2 .. 127.0.0.51: loopback answers every address of 127.0.0.0/8.
std::string device_address(int index) { return "127.0.0." + std::to_string(index + 2); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class Fleet : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        locate(GNU_PARALLEL, &parallel);
        std::string hosts;
        for (int i = 0; i < DEVICES; ++i) hosts += device_address(i) + "\n";
        write_file("hosts.txt", hosts);
        std::ofstream(folder() + "/demo.qs") << read_file(QUILDER_EXAMPLES_DIR "/demo.qs");
    }

    // The README's line, with this build's quilder: 10 hosts at a time, a transcript per host.
    ProcessResult run_fleet() {
        const std::string line = "cd '" + folder() + "' && " + parallel +
                                 " -j 10 --joblog fleet.log '" QUILDER_BINARY
                                 " -t 5 -e {} demo.qs > {}.txt 2> {}.err' :::: hosts.txt";
        ProcessOptions options;
        options.limit_ms = 120000;
        return run_process({"/bin/sh", "-c", line}, options);
    }

    // Each host's exit status, from the job log's Exitval column (tab-separated, a header line
    // first; the command is the last column).
    std::map<std::string, int> statuses() {
        std::map<std::string, int> found;
        std::istringstream log(read_file(folder() + "/fleet.log"));
        std::string line;
        std::getline(log, line);
        while (std::getline(log, line)) {
            std::vector<std::string> columns;
            std::istringstream fields(line);
            for (std::string field; std::getline(fields, field, '\t');) columns.push_back(field);
            if (columns.size() < 9) continue;
            const std::string& command = columns.back();
            const size_t start = command.find("127.0.0.");
            const size_t end = command.find(' ', start);
            found[command.substr(start, end - start)] = std::stoi(columns[6]);
        }
        return found;
    }

    std::string transcript(int index) {
        return read_file(folder() + "/" + device_address(index) + ".txt");
    }
    std::string errors(int index) {
        return read_file(folder() + "/" + device_address(index) + ".err");
    }

    std::string parallel;
};

void expect_whole_session(const std::string& transcript) {
    expect_pieces(transcript, 0,
                  {std::string(DEVICE_BANNER) + "Username: admin\r\nPassword: \r\n\r\n"
                                                "demo-router# show version\r\n",
                   "demo-router# show clock\r\n", " UTC ", "demo-router# exit\r\n"});
}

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
    }
    EXPECT_EQ(transcript(STUCK), "Booting...\r\n");
    EXPECT_EQ(errors(STUCK),
              "quilder: time-out: \"Username: \" not seen within 5 s (pair 1 of 5)\n");
    EXPECT_EQ(errors(CLOSING),
              "quilder: the connection ended before \"demo-router# \" was seen (pair 3 of 5)\n");
    EXPECT_EQ(transcript(CLOSING), "Username: admin\r\nPassword: \r\nLicense expired\r\n");
}

}  // namespace
