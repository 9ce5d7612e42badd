// The README's fleet line spread over machines ("Spread it over machines"): GNU parallel's
// --sshlogin runs its jobs on three machines, each a network namespace of its own running
// OpenSSH's sshd, with nothing of quilder's own in between.
//
// The test process's private network namespace is the operator's machine, where parallel runs,
// and the devices' network: 30 demo devices (quilder-device processes of the build) on
// DEVICE_NETWORK, a /24 of its loopback. Each machine is linked to it by a link of its own
// (testbed/linked_network.h) and routed through it; its sshd, started inside its namespace,
// gives its sessions a PATH that holds the built quilder, which the operator's PATH does not.
// The machines see the test's files (as over a shared file system) and its names, accounts and
// root's home (tests/peers/ssh_peers.h), where ~/.ssh holds the key, the known hosts and
// BatchMode.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testbed/linked_network.h"
#include "tests/peers/fleet_lines.h"
#include "tests/peers/peers.h"
#include "tests/peers/ssh_peers.h"
#include "tests/support/folder_names.h"
#include "tests/support/left_behind.h"

namespace {

constexpr int DEVICES = 30;
// The devices' network, on the operator's loopback; the devices are on .2 onwards.
constexpr char DEVICE_NETWORK[] = "192.0.2.1";

std::string device_address(int index) { return "192.0.2." + std::to_string(index + 2); }
// The index of the device at address; -1 for none.
int device_index(const std::string& address) {
    for (int i = 0; i < DEVICES; ++i)
        if (device_address(i) == address) return i;
    return -1;
}

struct Machine {
    const char* name;
    LinkEnds ends;  // its far end's address is the machine's
};

const Machine MACHINES[] = {{"m1", {"to-m1", "eth0", "10.0.1.1", "10.0.1.2"}},
                            {"m2", {"to-m2", "eth0", "10.0.2.1", "10.0.2.2"}},
                            {"m3", {"to-m3", "eth0", "10.0.3.1", "10.0.3.2"}}};

const char HOSTS[] =
    "127.0.0.1 localhost\n"
    "10.0.1.2 m1\n"
    "10.0.2.2 m2\n"
    "10.0.3.2 m3\n";

// The first line of the README's code blocks that begins with start, without its indent; "" when
// there is none.
std::string readme_line(const std::string& start) {
    std::istringstream readme(read_file(QUILDER_SOURCE_DIR "/README.md"));
    for (std::string line; std::getline(readme, line);)
        if (line.rfind("    " + start, 0) == 0) return line.substr(4);
    return "";
}

class Machines : public SshPeerTest {
protected:
    Machines() : SshPeerTest(HOSTS) {}

    void SetUp() override {
        SshPeerTest::SetUp();
        need_sshd();
        if (ready()) locate(GNU_PARALLEL, &parallel);
        if (!ready()) return;
        std::string why;
        if (add_local_network("lo:1", DEVICE_NETWORK, &why) != 0) {
            without_more_namespaces(why);
            return;
        }
        for (const Machine& machine : MACHINES) {
            links.push_back(std::make_unique<LinkedNetwork>(machine.ends));
            if (!links.back()->made()) {
                without_more_namespaces(links.back()->why());
                return;
            }
        }
        // Root's ssh as a user sets it up for the night: the key as its identity, each machine's
        // host key known, no prompt.
        const std::string dot_ssh = home() + "/.ssh";
        ASSERT_EQ(mkdir(dot_ssh.c_str(), 0700), 0);
        for (const char* key : {"home/.ssh/fleet_key", "other_key"}) ASSERT_TRUE(make_key(key));
        std::string known;
        for (const Machine& machine : MACHINES) {
            const std::string key = std::string("host_key_") + machine.name;
            ASSERT_TRUE(make_key(key));
            known += known_host(machine.name, key);
        }
        write_file("home/.ssh/known_hosts", known);
        write_file("home/.ssh/config",
                   "Host m1 m2 m3\n"
                   "    BatchMode yes\n"
                   "    IdentityFile ~/.ssh/fleet_key\n");
        // The night's folder, shared by the machines, and the operator's temporary folder.
        ASSERT_EQ(mkdir(path("night").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(path("tmp").c_str(), 0700), 0);
        std::string hosts;
        for (int i = 0; i < DEVICES; ++i) hosts += device_address(i) + "\n";
        write_file("night/hosts.txt", hosts);
        write_file("night/save-config.qs", read_file(QUILDER_EXAMPLES_DIR "/save-config.qs"));
    }

    // Starts each machine's sshd inside its namespace, with the README's MaxStartups; the one
    // named refusing knows only another key than the operator's.
    void start_machines(const std::string& refusing = "") {
        const std::string max_startups = readme_line("MaxStartups ");
        ASSERT_NE(max_startups, "") << "the README gives no MaxStartups line";
        const std::string quilder = QUILDER_BINARY;
        const std::string session_path = quilder.substr(0, quilder.rfind('/')) + ":/usr/bin:/bin";
        write_file("authorized_keys", read_file(path("home/.ssh/fleet_key.pub")));
        write_file("other_authorized_keys", read_file(path("other_key.pub")));
        for (size_t i = 0; i < links.size(); ++i) {
            const Machine& machine = MACHINES[i];
            const std::string config = std::string("sshd_config_") + machine.name;
            write_file(config, sshd_config(std::string(machine.ends.far_address) + ":22",
                                           path(std::string("host_key_") + machine.name),
                                           path(refusing == machine.name ? "other_authorized_keys"
                                                                         : "authorized_keys")) +
                                   "SetEnv PATH=" + session_path + "\n" + max_startups + "\n");
            bool listening = false;
            // By its absolute path: sshd runs itself again for each connection.
            ASSERT_EQ(links[i]->in_far([&] {
                listening = serve({sshd, "-D", "-e", "-f", path(config)}, {22});
            }),
                      0)
                << std::strerror(errno);
            ASSERT_TRUE(listening) << machine.name;
        }
    }

    // Starts the demo devices, each a quilder-device of its own, but not the one at gone.
    void start_devices(int gone = -1) {
        for (int i = 0; i < DEVICES; ++i) {
            if (i == gone) {
                device_logs.push_back("");
                continue;
            }
            const std::string address = device_address(i);
            device_logs.push_back(serve_shown({QUILDER_DEVICE_BINARY, "--listen", address + ":23"},
                                              "listening on " + address));
            ASSERT_NE(device_logs.back(), "") << address;
        }
    }

    // A line of the README, run as the operator: in the night's folder, with a PATH without
    // quilder, a home and a temporary folder in the test's folder.
    ProcessResult run_in_night(const std::string& line) {
        ProcessOptions options;
        options.limit_ms = 60000;
        return run_process({"/bin/sh", "-c",
                            "cd '" + path("night") + "' && export PATH=/usr/bin:/bin HOME='" +
                                home() + "' TMPDIR='" + path("tmp") + "' && " + line},
                           options);
    }
    ProcessResult run_readme_line() {
        const std::string line = readme_line("parallel -S m1,m2,m3 --wd . ");
        EXPECT_NE(line, "") << "the README's line over machines is not there";
        return run_in_night(line);
    }

    std::string night(const std::string& name) { return read_file(path("night/" + name)); }
    std::vector<JobRow> rows() { return job_rows(night("fleet.log")); }

    // The address a machine's connections come from.
    static std::string address_of(const std::string& machine) {
        for (const Machine& known : MACHINES)
            if (machine == known.name) return known.ends.far_address;
        return "(no machine " + machine + ")";
    }

    std::string parallel;
    std::vector<std::unique_ptr<LinkedNetwork>> links;
    std::vector<std::string> device_logs;  // each device's, "" for one not started
};

// Every host's row, status 0 and run by a machine; each device saw one connection, from the
// machine its row names; every transcript whole, every HOST.err empty; in the night's folder
// only what the line makes; nothing left running.
TEST_F(Machines, TheReadmesLineSpreadsTheNightOverThreeMachines) {
    ASSERT_NO_FATAL_FAILURE(start_machines());
    ASSERT_NO_FATAL_FAILURE(start_devices());
    LeftBehind left;
    const ProcessResult run = run_readme_line();
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    // No warning of logins dropped: MaxStartups let every one in.
    EXPECT_EQ(run.errors, "");

    const std::vector<JobRow> found = rows();
    EXPECT_EQ(found.size(), static_cast<size_t>(DEVICES));
    std::set<std::string> machines;
    std::set<std::string> hosts;
    for (const JobRow& row : found) {
        SCOPED_TRACE(row.host);
        EXPECT_EQ(row.status, 0);
        machines.insert(row.machine);
        hosts.insert(row.host);
        const int index = device_index(row.host);
        ASSERT_GE(index, 0);
        const std::string log = read_file(device_logs[static_cast<size_t>(index)]);
        EXPECT_NE(log.find("connection 1 from " + address_of(row.machine) + "\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("connection 2 "), std::string::npos) << log;
    }
    EXPECT_EQ(machines, (std::set<std::string>{"m1", "m2", "m3"}));
    std::set<std::string> expected = {"hosts.txt", "save-config.qs", "fleet.log"};
    for (int i = 0; i < DEVICES; ++i) {
        SCOPED_TRACE(device_address(i));
        EXPECT_EQ(hosts.count(device_address(i)), 1u);
        expect_whole_session(night(device_address(i) + ".txt"));
        EXPECT_EQ(night(device_address(i) + ".err"), "");
        expected.insert({device_address(i) + ".txt", device_address(i) + ".err"});
    }
    EXPECT_EQ(run_in_night(README_AWK_LINE).output, "");
    EXPECT_EQ(left.running(), std::vector<std::string>{});
    EXPECT_EQ(names_in(path("night")), expected);
    EXPECT_EQ(names_in(path("tmp")), std::set<std::string>{});
}

// m3's sshd knows another key, and one device is gone: m3 gets no job, parallel says so, the
// others take its share; the job log and the README's awk line name the gone device alone, with
// status 255, and its HOST.err says why.
TEST_F(Machines, AMachineThatRefusesTheKeyGetsNoJobsAndAGoneDeviceIsTheOneFailure) {
    constexpr int GONE = DEVICES - 1;
    ASSERT_NO_FATAL_FAILURE(start_machines("m3"));
    ASSERT_NO_FATAL_FAILURE(start_devices(GONE));
    LeftBehind left;
    const ProcessResult run = run_readme_line();
    EXPECT_FALSE(run.timed_out);
    // parallel's status: one job failed.
    EXPECT_EQ(run.exit_status, 1) << run.errors;
    EXPECT_NE(
        run.errors.find("parallel: Warning: ssh to m3 only allows for 0 simultaneous logins."),
        std::string::npos)
        << run.errors;
    EXPECT_EQ(run.errors.find("ssh to m1"), std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.find("ssh to m2"), std::string::npos) << run.errors;

    const std::vector<JobRow> found = rows();
    EXPECT_EQ(found.size(), static_cast<size_t>(DEVICES));
    std::set<std::string> machines;
    for (const JobRow& row : found) {
        SCOPED_TRACE(row.host);
        EXPECT_EQ(row.status, row.host == device_address(GONE) ? 255 : 0);
        machines.insert(row.machine);
    }
    EXPECT_EQ(machines, (std::set<std::string>{"m1", "m2"}));
    const std::string failed = run_in_night(README_AWK_LINE).output;
    EXPECT_EQ(failed.rfind("255 quilder ", 0), 0u) << failed;
    EXPECT_EQ(host_of(failed), device_address(GONE)) << failed;
    EXPECT_EQ(failed.find('\n'), failed.size() - 1) << failed;
    EXPECT_EQ(
        night(device_address(GONE) + ".err"),
        "quilder: cannot connect to " + device_address(GONE) + " port 23: Connection refused\n");
    for (int i = 0; i < DEVICES; ++i) {
        if (i == GONE) continue;
        SCOPED_TRACE(device_address(i));
        expect_whole_session(night(device_address(i) + ".txt"));
    }
    EXPECT_EQ(left.running(), std::vector<std::string>{});
}

}  // namespace
