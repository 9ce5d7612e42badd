#ifndef QUILDER_TESTS_DEVICE_DEVICE_RUN_H
#define QUILDER_TESTS_DEVICE_DEVICE_RUN_H

#include <memory>
#include <string>
#include <vector>

#include "testbed/process.h"
#include "tests/support/private_network_test.h"

// The built quilder-device and quilder, run against each other in the test's private network
// namespace, with the files of the test in its temporary folder.
class DeviceRun : public PrivateNetworkTest {
protected:
    DeviceRun() : PrivateNetworkTest("quilder-device") {}
    void TearDown() override;

    // Writes a file into the test's folder and gives its path.
    std::string write_file(const std::string& name, const std::string& text);
    // Starts quilder-device with args (its standard error in a log of its own in the folder, which
    // device_log reads) and waits
    // until it says it listens; false (with the log in *why) when it ends first or stays silent.
    bool start_device(const std::vector<std::string>& args, std::string* why);
    // Stops the device (SIGTERM to its process group) and gives how it ended, its log in output.
    const ProcessResult& stop_device();
    // What the device has written to standard error so far.
    std::string device_log() const;
    // Waits until the device's log holds text; false when it does not within limit_ms.
    bool wait_for_log(const std::string& text, int limit_ms = 10000) const;
    // Runs quilder with args (its time limit 60 s).
    ProcessResult quilder(const std::vector<std::string>& args) const;

    std::unique_ptr<BackgroundProcess> device;

private:
    int started_devices = 0;
    std::string log_path;
};

#endif
