#ifndef QUILDER_DEVICE_OPTIONS_H
#define QUILDER_DEVICE_OPTIONS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The command line of quilder-device: quilder-device [option...] [DEVICE-FILE], or with -f
// quilder-device -f N [-d [ADDRESS=]FILE]... -- COMMAND.... Options and the operands may come in
// any order; "--" ends the options. What each option does for users is the OPTIONS section of
// man/quilder-device.1.
struct DeviceOptions {
    // -L ADDRESS:PORT: where to listen, as parse_listen takes it: an IPv6 address given in
    // brackets is kept without them; any other text without a colon is kept for host_listen
    // (an IPv4 address, or a name that resolves to one).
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
    // -L was given.
    bool listen_given = false;
    // -f N (--fleet): the devices of the fleet, 1 to 1000; 0 without -f.
    int32_t fleet = 0;
    // -d FILE (--device): the device file of every device of the fleet, in place of the demo
    // device; null when not given.
    const char* fleet_file = nullptr;
    // -d ADDRESS=FILE: the device file of one address of the fleet, each address once.
    std::vector<std::pair<std::string, const char*>> fleet_files;
    // The values of -d as given, sorted into the two above once -f is known.
    std::vector<const char*> device_values;
    // With -f: the command to run (its words, from argv): the operands after "--", or every
    // operand when no "--" was given (an operand before "--", a DEVICE-FILE, is a usage error);
    // empty without -f.
    std::vector<char*> command;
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

// ADDRESS:PORT, PORT 1..65535 or a service name, ADDRESS [an IPv6 address] or a text without a
// colon (not checked further: host_listen tells an address it cannot use): "" with *address
// (without brackets) and *port set, or why not. In brackets anything but "]:" passes.
std::string parse_listen(const char* text, std::string* address, int32_t* port);

// The address of device index (from 0) of a fleet: 127.0.0.2 onwards (127.0.0.255, 127.0.1.0,
// ...; loopback answers every address of 127.0.0.0/8).
std::string fleet_address(int32_t index);

// Most devices in a fleet.
constexpr int32_t MOST_FLEET_DEVICES = 1000;

#endif
