/*
 * Carries out what the command line asks for: print the help or version, run a command against a
 * fleet, describe a device or log, or listen and serve it. device_main goes through these in a
 * fixed order, and each one that applies returns the exit status. Device files and logs are read
 * in full before a fleet is run or a port is opened, so a bad one ends as a usage error with
 * nothing started. What the user asked to see goes to standard output; errors and the listening
 * line go to standard error.
 */
#include "device/program.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "device/connection.h"
#include "device/demo.h"
#include "device/device_file.h"
#include "device/fleet.h"
#include "device/options.h"
#include "device/server.h"
#include "runner/status.h"

namespace {

const char USAGE[] =
    "usage: quilder-device [option...] [DEVICE-FILE]\n"
    "       quilder-device --replay LOG [option...]\n"
    "       quilder-device --fleet N [--device [ADDRESS=]FILE]... [option...] -- COMMAND...\n";

const char ABOUT[] =
    "Serves a simulated telnet device to try quilder scripts on: the demo device\n"
    "(a router's console; log in as admin, password quilder), the device that\n"
    "DEVICE-FILE describes, or the device's side of a session that quilder -l\n"
    "logged. Each connection is a session of its own; SIGINT or SIGTERM ends it.\n"
    "With --fleet, runs COMMAND in a private network of N such devices.\n";

const int32_t LISTEN_BACKLOG = 16;
// A log has no idle time-out of its own, so a replay without -t waits this long.
const int32_t REPLAY_TIMEOUT_MS = 60000;

// Only a count of 1 takes the singular: "0 commands", "1 command", "2 commands".
std::string counted(size_t count, const char* one, const char* more) {
    return std::to_string(count) + " " + (count == 1 ? one : more);
}

// What a device is, in a line: "1 login, 3 commands, pages of 20 lines".
std::string device_summary(const DeviceDescription& device) {
    std::string summary = device.users.empty() ? std::string("no login")
                                               : counted(device.users.size(), "login", "logins");
    summary += ", " + counted(device.commands.size(), "command", "commands");
    if (!device.enable_command.empty()) summary += ", enable";
    summary += device.page_lines > 0 ? ", pages of " + std::to_string(device.page_lines) + " lines"
                                     : ", no pager";
    if (device.prompt_delay_ms > 0) summary += ", a delay before each prompt";
    if (device.never_prompt) summary += ", never a prompt";
    if (device.close_after_password) summary += ", a close after the password";
    return summary;
}

// What a replay holds, in a line: "12 sends and 9 expected lines".
std::string replay_summary(const std::vector<ReplayStep>& steps) {
    size_t sends = 0;
    // read_replay joins the received lines between two of quilder's into one step, so this counts
    // sends and not log lines: the marks <, <, >, < make 2 sends and 1 line of quilder's.
    for (const ReplayStep& step : steps) sends += step.send ? 1 : 0;
    return counted(sends, "send", "sends") + " and " +
           counted(steps.size() - sends, "line of quilder's", "lines of quilder's");
}

// Returns the exit status, so that device_main can report and return in one statement.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "quilder-device: %s\n%s", message.c_str(), USAGE);
    return USAGE_ERROR;
}

std::string shown_address(const DeviceOptions& options) {
    // parse_listen dropped the brackets of an IPv6 address and lets no other host contain a colon,
    // so a colon tells when to put them back: "::1" is shown as "[::1]:2323".
    const bool v6 = options.address.find(':') != std::string::npos;
    return (v6 ? "[" + options.address + "]" : options.address) + ":" +
           std::to_string(options.port);
}

// The devices of -f: each device file read once. "" or the message of a usage error.
std::string read_fleet(const DeviceOptions& options, Fleet* fleet) {
    // Description 0 is the one for devices without a file of their own: the demo device, or what
    // fleet_file describes.
    fleet->descriptions.push_back(demo_device());
    if (options.fleet_file != nullptr) {
        // Read into a fresh description, so that no setting of the demo device remains where the
        // file says nothing.
        fleet->descriptions.back() = DeviceDescription();
        const std::string why = read_device_file(options.fleet_file, &fleet->descriptions.back());
        if (!why.empty()) return why;
    }
    // Each device holds an index into descriptions, which stays right while that vector grows
    // below.
    fleet->devices.assign(static_cast<size_t>(options.fleet), 0);
    for (const auto& one : options.fleet_files) {
        fleet->descriptions.emplace_back();
        const std::string why = read_device_file(one.second, &fleet->descriptions.back());
        if (!why.empty()) return why;
        for (int32_t i = 0; i < options.fleet; ++i)
            if (fleet_address(i) == one.first)
                fleet->devices[static_cast<size_t>(i)] = fleet->descriptions.size() - 1;
    }
    // Done after all files are read, so that -t overrides the time-out of each description.
    // Without -t the value is -1 and each keeps its own.
    if (options.timeout_ms > 0)
        for (DeviceDescription& device : fleet->descriptions) device.idle_ms = options.timeout_ms;
    return "";
}

}  // namespace

int device_main(int argc, char** argv) {
    const DeviceOptions options = parse_device_options(argc, argv);
    // Comes before help and version: the options may be filled only in part after an error.
    if (!options.error.empty()) return usage_error(options.error);
    if (options.help) {
        std::printf("%s\n%s\noptions:\n%s", USAGE, ABOUT, device_options_help().c_str());
        return 0;
    }
    if (options.version) {
        std::printf("quilder-device %s\n", QUILDER_VERSION);
        return 0;
    }
    // -r, -L, -n and a device file have been refused together with -f, so nothing below concerns a
    // fleet.
    if (options.fleet > 0) {
        Fleet fleet;
        const std::string why = read_fleet(options, &fleet);
        if (!why.empty()) return usage_error(why);
        return run_fleet(fleet, options.command);
    }
    std::vector<ReplayStep> steps;
    DeviceDescription device = demo_device();
    if (options.replay_log != nullptr) {
        // Binary, so that the bytes of the log reach read_replay without any change of line ends.
        std::ifstream in(options.replay_log, std::ios::binary);
        if (!in)
            return usage_error(std::string("cannot read ") + options.replay_log + ": " +
                               std::strerror(errno));
        std::ostringstream all;
        all << in.rdbuf();
        const std::string why = read_replay(all.str(), options.replay_log, &steps);
        if (!why.empty()) return usage_error(why);
    } else if (options.device_file != nullptr) {
        // Replaces the demo device as a whole, as read_fleet does for its file.
        device = DeviceDescription();
        const std::string why = read_device_file(options.device_file, &device);
        if (!why.empty()) return usage_error(why);
    }
    // Matters for a served device only; a replay gets its limit as an argument of serve_replay.
    if (options.timeout_ms > 0) device.idle_ms = options.timeout_ms;
    // The file or log has been read without a fault by now, so status 0 means that it is good.
    if (options.check_only) {
        if (options.replay_log != nullptr) {
            std::printf("%s: %s\n", options.replay_log, replay_summary(steps).c_str());
        } else {
            std::printf("%s: %s\n",
                        options.device_file != nullptr ? options.device_file : "the demo device",
                        device_summary(device).c_str());
        }
        return 0;
    }

    const int listener = host_listen(options.port, options.address.c_str(), LISTEN_BACKLOG, true);
    if (listener < 0) {
        std::fprintf(stderr, "quilder-device: cannot listen on %s: %s\n",
                     shown_address(options).c_str(), std::strerror(errno));
        return 1;
    }
    const std::string what =
        options.replay_log != nullptr    ? std::string("replaying ") + options.replay_log
        : options.device_file != nullptr ? std::string("the device of ") + options.device_file
                                         : std::string("the demo device");
    // Written only once the listener is open, so whoever waits for this line can connect.
    std::fprintf(stderr, "quilder-device: listening on %s (%s)\n", shown_address(options).c_str(),
                 what.c_str());
    if (options.replay_log != nullptr)
        return serve_replay(steps, options.replay_log, listener,
                            options.timeout_ms > 0 ? options.timeout_ms : REPLAY_TIMEOUT_MS);
    return serve_device(device, listener);
}
