#ifndef QUILDER_DEVICE_OPTIONS_H
#define QUILDER_DEVICE_OPTIONS_H

#include <cstdint>
#include <string>

// The command line of quilder-device: quilder-device [option...] [DEVICE-FILE]. Options and the
// operand may come in any order; "--" ends the options.
struct DeviceOptions {
    // -L ADDRESS:PORT: where to listen. address is an IPv4 address, or an IPv6 one (given in
    // brackets, kept without them).
    std::string address = "127.0.0.1";
    int32_t port = 2323;
    // -r LOG: the session log to replay; null to serve a device.
    const char* replay_log = nullptr;
    // -t SECONDS: how long a session waits for the client; -1 when not given (the device's own
    // idle time-out, or 60 s for a replay).
    int32_t timeout_ms = -1;
    // -n: read the device file or the log, say what it holds, and serve nothing.
    bool check_only = false;
    // -h/--help, -V/--version.
    bool help = false;
    bool version = false;
    // The device file; null for the demo device.
    const char* device_file = nullptr;
    // Not empty after a usage error: one line naming the bad option or value (no line end).
    std::string error;
};

// One option: everything about it in one row. Parsing and the help text come from the table of
// these rows (DEVICE_OPTION_TABLE), so an option is added as one row and its behaviour.
struct DeviceOptionRow {
    char letter;
    const char* long_name;
    // The value's name in the help ("ADDRESS:PORT"); null for an option without a value.
    const char* value_name;
    // The help text, "\n" between its lines.
    const char* help;
    // Takes the option (value: its value, null for an option without one): "" when taken, else
    // the message of a usage error.
    std::string (*take)(const char* value, DeviceOptions& options);
};
extern const DeviceOptionRow DEVICE_OPTION_TABLE[];
extern const int32_t DEVICE_OPTION_COUNT;

// Reads the command line (argc entries, argv[0] the program). Never prints.
DeviceOptions parse_device_options(int argc, char** argv);

// The options' part of the help text, drawn from DEVICE_OPTION_TABLE.
std::string device_options_help();

// ADDRESS:PORT, ADDRESS an IPv4 address or [an IPv6 one], PORT 1..65535 or a service name: ""
// with *address (without brackets) and *port set, or why not.
std::string parse_listen(const char* text, std::string* address, int32_t* port);

#endif
