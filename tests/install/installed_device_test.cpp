// The installed quilder-device and device files (install_tree put them into the prefix): the
// installed demo device, served on 127.0.0.1:2323 of the test's private network, is the one the
// installed quilder's bundled scripts were written for; every installed device file reads.
#include <gtest/gtest.h>

#include <poll.h>

#include <string>
#include <vector>

#include "device/clock.h"
#include "device/demo.h"
#include "device/device_file.h"
#include "testbed/process.h"
#include "tests/support/private_network_test.h"

namespace {

const std::string PREFIX = INSTALLED_PREFIX;

class InstalledDevice : public PrivateNetworkTest {
protected:
    InstalledDevice() : PrivateNetworkTest("quilder-installed-device") {}
};

// Waits until the log file at path holds text, while the server runs.
bool logged(const std::string& path, const std::string& text, const BackgroundProcess& server) {
    const HostClock::time_point deadline = host_deadline(10000);
    for (;;) {
        ProcessOptions cat;
        cat.limit_ms = 5000;
        if (run_process({"/bin/cat", path}, cat).output.find(text) != std::string::npos)
            return true;
        if (!server.running() || host_ms_until(deadline) == 0) return false;
        poll(nullptr, 0, 10);
    }
}

TEST_F(InstalledDevice, ServesTheDemoDeviceToTheInstalledQuilder) {
    const std::string log = folder() + "/device.log";
    BackgroundProcess device(
        {PREFIX + "/bin/quilder-device", PREFIX + "/share/quilder/demo.device"}, log);
    ASSERT_TRUE(device.started()) << device.error();
    ASSERT_TRUE(logged(log, "listening on 127.0.0.1:2323", device));
    ProcessOptions options;
    options.limit_ms = 60000;
    const ProcessResult run =
        run_process({PREFIX + "/bin/quilder", "-e", "-P", DEVICE_MORE, "-p", "2323", "127.0.0.1",
                     PREFIX + "/share/doc/quilder/examples/backup.qs"},
                    options);
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    EXPECT_EQ(run.output.rfind(std::string(DEVICE_BANNER) + "Username: admin\r\n", 0), 0u);
    EXPECT_NE(run.output.find(device_running_config().back() + "\r\n" + DEVICE_PROMPT),
              std::string::npos);
    const ProcessResult& stopped = device.stop();
    EXPECT_EQ(stopped.exit_status, 0);
    EXPECT_NE(stopped.output.find("quilder-device: connection 1 ended\n"), std::string::npos)
        << stopped.output;
}

TEST_F(InstalledDevice, FilesAreTheDemoDeviceAndTheExamples) {
    DeviceDescription demo;
    EXPECT_EQ(read_device_file(PREFIX + "/share/quilder/demo.device", &demo), "");
    EXPECT_EQ(first_difference(demo, demo_device()), "");
    for (const char* name : {"switch", "slow-login", "paging", "flaky"}) {
        DeviceDescription device;
        EXPECT_EQ(read_device_file(PREFIX + "/share/quilder/" + name + ".device", &device), "");
    }
}

}  // namespace
