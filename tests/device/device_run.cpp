/*
 * Runs the device in the background with its output in a log file, and quilder in the foreground
 * until it ends. The path from start to test goes through that log: start_device picks a new file,
 * launches the process and polls until the listening message appears. The device pointer and
 * log_path are shared by the methods, so start_device comes before reading the log or stopping.
 */
#include "tests/device/device_run.h"

#include <poll.h>

#include <fstream>
#include <sstream>

#include "device/clock.h"

void DeviceRun::TearDown() {
    // Let go before the base class tears down the network it runs in; the member's own destructor
    // would come too late.
    device.reset();
    PrivateNetworkTest::TearDown();
}

std::string DeviceRun::write_file(const std::string& name, const std::string& text) {
    const std::string path = folder() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string DeviceRun::device_log() const {
    std::ifstream in(log_path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool DeviceRun::wait_for_log(const std::string& text, int limit_ms) const {
    const HostClock::time_point deadline = host_deadline(limit_ms);
    for (;;) {
        if (device_log().find(text) != std::string::npos) return true;
        if (host_ms_until(deadline) == 0 || (device && !device->running())) return false;
        // The log is a file: nothing to wait on but time.
        poll(nullptr, 0, 5);
    }
}

bool DeviceRun::start_device(const std::vector<std::string>& args, std::string* why) {
    std::vector<std::string> argv = {QUILDER_DEVICE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    device.reset();
    // The counter gives every start its own file, device-1.log and then device-2.log, so an
    // earlier device's listening message cannot satisfy the wait below.
    log_path = folder() + "/device-" + std::to_string(++started_devices) + ".log";
    device = std::make_unique<BackgroundProcess>(argv, log_path);
    if (!device->started()) {
        *why = device->error();
        return false;
    }
    if (wait_for_log("quilder-device: listening on ")) return true;
    *why = device_log();
    return false;
}

const ProcessResult& DeviceRun::stop_device() { return device->stop(); }

ProcessResult DeviceRun::quilder(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {QUILDER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.limit_ms = 60000;
    return run_process(argv, options);
}
