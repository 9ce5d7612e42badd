/*
 * Turns the command line of quilder-device into a DeviceOptions, or into one line that says what
 * is wrong with it. parse_device_options builds getopt's short and long option lists from
 * DEVICE_OPTION_TABLE and hands each option it reads to the take function of its row, which stores
 * the value or returns a message that stops the parse. Rules that span several options are checked
 * after that loop, because options may come in any order. The stored texts of files and of the
 * command are pointers into argv's words, so those must outlive the result.
 */
#include "device/options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runner/escape.h"
#include "runner/options.h"

namespace {

// The last argument says what would have been accepted: -f 0 gives: bad count for -f: "0" (1 to
// 1000 devices).
std::string bad_value(const char* what, char letter, const char* value, const char* why) {
    return std::string("bad ") + what + " for -" + letter + ": \"" + escape_text(value) + "\" (" +
           why + ")";
}

std::string take_listen(const char* value, DeviceOptions& options) {
    options.listen_given = true;
    const std::string why = parse_listen(value, &options.address, &options.port);
    return why.empty() ? "" : bad_value("address", 'L', value, why.c_str());
}

std::string take_replay(const char* value, DeviceOptions& options) {
    // getopt passes an empty word on as a value, so it is refused here. From then on a replay_log
    // that is not null has some text.
    if (value[0] == '\0') return bad_value("log", 'r', value, "a path");
    options.replay_log = value;
    return "";
}

std::string take_timeout(const char* value, DeviceOptions& options) {
    const int64_t milliseconds = parse_timeout(value);
    if (milliseconds < 0)
        return bad_value("time-out", 't', value, "seconds, more than 0 and at most 86400");
    // At the limit the message states, 86400 s is 86400000 ms, which fits an int32_t.
    options.timeout_ms = static_cast<int32_t>(milliseconds);
    return "";
}

std::string take_fleet(const char* value, DeviceOptions& options) {
    char* end = nullptr;
    // strtol sets errno when the number overflows but does not clear it on success, so an older
    // error would make a good count fail.
    errno = 0;
    const long count = std::strtol(value, &end, 10);
    // strtol skips leading blanks and takes a sign, so the first character must be a digit: " 5",
    // "+5" and an empty value are refused. *end refuses "5x", and errno a number too large for a
    // long.
    if (value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0 || count < 1 ||
        count > MOST_FLEET_DEVICES)
        return bad_value("count", 'f', value, "1 to 1000 devices");
    options.fleet = static_cast<int32_t>(count);
    return "";
}

std::string take_device(const char* value, DeviceOptions& options) {
    if (value[0] == '\0') return bad_value("device", 'd', value, "FILE or ADDRESS=FILE");
    // Only collected here: -d may stand before -f, and an address cannot be checked until the size
    // of the fleet is known.
    options.device_values.push_back(value);
    return "";
}

// Sorts the values of -d into the file of every device and those of one address each: "" or the
// message of a usage error. A value is ADDRESS=FILE when what stands before its first "=" holds
// only digits and dots (and then it must be an address of the fleet), else a FILE.
std::string sort_devices(DeviceOptions& options) {
    for (const char* value : options.device_values) {
        const std::string given = value;
        const size_t equals = given.find('=');
        const std::string address = equals == std::string::npos ? "" : given.substr(0, equals);
        if (address.empty() || address.find_first_not_of("0123456789.") != std::string::npos) {
            if (options.fleet_file != nullptr)
                return bad_value("device", 'd', value, "one FILE for every device at most");
            options.fleet_file = value;
            continue;
        }
        bool known = false;
        for (int32_t i = 0; i < options.fleet && !known; ++i) known = fleet_address(i) == address;
        if (!known)
            return bad_value(
                "device", 'd', value,
                ("the fleet's addresses are 127.0.0.2 to " + fleet_address(options.fleet - 1))
                    .c_str());
        for (const auto& taken : options.fleet_files)
            if (taken.first == address)
                return bad_value("device", 'd', value, "one FILE for each address");
        if (given.size() == equals + 1) return bad_value("device", 'd', value, "a FILE after =");
        // Points into the word from argv and not into given, which is gone at the end of this
        // pass.
        options.fleet_files.emplace_back(address, value + equals + 1);
    }
    return "";
}

std::string take_check(const char*, DeviceOptions& options) {
    options.check_only = true;
    return "";
}

std::string take_help(const char*, DeviceOptions& options) {
    options.help = true;
    return "";
}

std::string take_version(const char*, DeviceOptions& options) {
    options.version = true;
    return "";
}

// Null for the ':' and '?' that getopt returns for its own errors, which parse_device_options
// relies on: no row may use these as its letter.
const DeviceOptionRow* row_of(int letter) {
    for (int32_t i = 0; i < DEVICE_OPTION_COUNT; ++i)
        if (DEVICE_OPTION_TABLE[i].letter == letter) return &DEVICE_OPTION_TABLE[i];
    return nullptr;
}

// With "--" ending the options, the first operand that was given before it (getopt has put
// those in front of the ones after it, from argv[optind] on), or null.
const char* operand_before_end(const std::vector<char*>& given, char** argv, int optind, int argc) {
    // When "--" ended the options, getopt leaves it just before argv[optind]. Otherwise there is
    // no end mark to compare with, and all operands belong to the command.
    if (optind < 1 || optind > argc || std::strcmp(argv[optind - 1], "--") != 0) return nullptr;
    // The search compares pointers, not texts, so an equal word elsewhere on the command line is
    // not mistaken for this one. For "x -f 2 -- ls", getopt leaves "-f 2 -- x ls"; x stands before
    // "--" in given, so x is returned.
    const auto end = std::find(given.begin(), given.end(), argv[optind - 1]);
    for (int i = optind; i < argc; ++i)
        if (std::find(given.begin(), end, argv[i]) != end) return argv[i];
    return nullptr;
}

// The help's left column: the option's names and value, padded to this width.
constexpr size_t HELP_COLUMN = 24;

}  // namespace

// The rows appear in the help in this order. A null value_name also tells getopt that the option
// takes no value, so its take function gets null; the functions of the other rows read their value
// without a null check. Letters must differ, as row_of returns the first match.
const DeviceOptionRow DEVICE_OPTION_TABLE[] = {
    {'L', "listen", "ADDRESS:PORT",
     "listen there: an IPv4 address, or an IPv6 one in\n"
     "brackets ([::1]:2323), and a port (1 to 65535, or a\n"
     "service name); default 127.0.0.1:2323",
     take_listen},
    {'r', "replay", "LOG",
     "play the device's side of the session that quilder -l\n"
     "logged in LOG to one client: status 0 when it sent\n"
     "what the log shows, 1 when not",
     take_replay},
    {'t', "timeout", "SECONDS",
     "how long a session waits for the client's input\n"
     "before it ends; default the device's idle-timeout,\n"
     "60 for a replay",
     take_timeout},
    {'f', "fleet", "N",
     "run the command after \"--\" in a private network where\n"
     "N devices (1 to 1000) listen on port 23 of 127.0.0.2\n"
     "onwards; $QUILDER_FLEET_HOSTS names a file of their\n"
     "addresses, one a line, and $QUILDER_FLEET_SECRETS a\n"
     "folder of ADDRESS.pw files with their passwords; the\n"
     "status is the command's",
     take_fleet},
    {'d', "device", "[ADDRESS=]FILE",
     "with -f: every device of the fleet is the one that\n"
     "FILE describes, in place of the demo device; with\n"
     "ADDRESS=, only the one at that address (repeatable)",
     take_device},
    {'n', "check", nullptr,
     "read the device file (or the log of -r), say what it\n"
     "holds and serve nothing: status 0 when it is good",
     take_check},
    {'h', "help", nullptr, "this text", take_help},
    {'V', "version", nullptr, "the version", take_version},
};
// Counted here because the header declares the table without its size, so sizeof works only where
// the rows are.
const int32_t DEVICE_OPTION_COUNT =
    static_cast<int32_t>(sizeof DEVICE_OPTION_TABLE / sizeof DEVICE_OPTION_TABLE[0]);

// *address and *port are written only after every check has passed, so a refused text leaves the
// caller's values as they were.
std::string parse_listen(const char* text, std::string* address, int32_t* port) {
    const std::string given = text;
    std::string host;
    std::string port_text;
    if (!given.empty() && given[0] == '[') {
        const size_t close = given.find("]:");
        if (close == std::string::npos) return "[IPv6 ADDRESS]:PORT";
        // For "[::1]:2323" close is 4: the host is the 3 characters from 1 on, "::1", and the port
        // starts at 6.
        host = given.substr(1, close - 1);
        port_text = given.substr(close + 2);
    } else {
        // Splitting at the last colon leaves "::1" as the host of "::1:2323". The colon still in
        // it shows an IPv6 address without brackets, where the port would be ambiguous.
        const size_t colon = given.rfind(':');
        if (colon == std::string::npos) return "ADDRESS:PORT";
        host = given.substr(0, colon);
        port_text = given.substr(colon + 1);
        if (host.find(':') != std::string::npos) return "an IPv6 address goes in brackets";
    }
    if (host.empty()) return "an address before the port";
    const int32_t number = parse_port(port_text.c_str());
    if (number < 0) return "the port is 1 to 65535, or a service name";
    *address = host;
    *port = number;
    return "";
}

std::string fleet_address(int32_t index) {
    const int32_t host = index + 2;
    return "127.0." + std::to_string(host / 256) + "." + std::to_string(host % 256);
}

std::string device_options_help() {
    std::string help;
    for (int32_t i = 0; i < DEVICE_OPTION_COUNT; ++i) {
        const DeviceOptionRow& row = DEVICE_OPTION_TABLE[i];
        std::string names = std::string("-") + row.letter + ", --" + row.long_name;
        if (row.value_name != nullptr) names += std::string(" ") + row.value_name;
        // The two spaces before the names plus the column, so that later lines start below the
        // first. "-t, --timeout SECONDS" has 21 characters and gets 3 spaces; "-L, --listen
        // ADDRESS:PORT" has 25, so its text starts on the next line.
        const std::string indent(2 + HELP_COLUMN, ' ');
        help += "  " + names +
                (names.size() < HELP_COLUMN ? std::string(HELP_COLUMN - names.size(), ' ')
                                            : "\n" + indent);
        for (const char* c = row.help; *c != '\0'; ++c)
            help += *c == '\n' ? "\n" + indent : std::string(1, *c);
        help += "\n";
    }
    return help;
}

DeviceOptions parse_device_options(int argc, char** argv) {
    DeviceOptions options;
    // The words in the order given: getopt moves the operands in argv.
    const std::vector<char*> given(argv, argv + argc);
    // The leading colon makes getopt return ':' for a missing value, apart from the '?' of an
    // unknown option.
    std::string short_options = ":";
    std::vector<option> long_options;
    for (int32_t i = 0; i < DEVICE_OPTION_COUNT; ++i) {
        const DeviceOptionRow& row = DEVICE_OPTION_TABLE[i];
        short_options += row.letter;
        if (row.value_name != nullptr) short_options += ':';
        // With a null flag, getopt_long returns the row's letter for the long name too, so both
        // spellings reach the same row.
        long_options.push_back({row.long_name,
                                row.value_name != nullptr ? required_argument : no_argument,
                                nullptr, row.letter});
    }
    // getopt_long finds the end of the list by this row of zeros.
    long_options.push_back({nullptr, 0, nullptr, 0});
    // getopt keeps its position in globals: start it afresh, and let it print nothing.
    optind = 0;
    opterr = 0;
    for (;;) {
        const int letter =
            getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr);
        if (letter == -1) break;
        const DeviceOptionRow* row = row_of(letter);
        if (row != nullptr) {
            options.error = row->take(optarg, options);
            if (!options.error.empty()) return options;
        } else if (letter == ':') {
            options.error = std::string("option ") + argv[optind - 1] + " needs a value";
            return options;
        } else {
            // optopt is 0 after an unknown long option, so the whole word is shown instead of a
            // letter.
            options.error = optopt != 0
                                ? std::string("unknown option -") + static_cast<char>(optopt)
                                : std::string("unknown option ") + argv[optind - 1];
            return options;
        }
    }
    if (options.fleet > 0) {
        // Operands from before "--" have been moved in here as well, which is why
        // operand_before_end looks for one next.
        options.command.assign(argv + optind, argv + argc);
        const char* stray = operand_before_end(given, argv, optind, argc);
        if (stray != nullptr) {
            options.error = "-f cannot be given with a device file (\"" + escape_text(stray) +
                            "\"): the command goes after \"--\"";
        } else if (options.command.empty()) {
            options.error = "-f needs a command to run, after \"--\"";
        } else if (options.replay_log != nullptr || options.listen_given || options.check_only) {
            options.error = "-f cannot be given with -r, -L or -n";
        } else {
            // The fleet's size is final only now: a later -f replaces an earlier one.
            options.error = sort_devices(options);
        }
        return options;
    }
    if (!options.device_values.empty()) {
        options.error = "-d is for the devices of -f";
        return options;
    }
    // Without -f, what getopt left from optind on are operands, and only one device file can be
    // served.
    if (argc - optind > 1) {
        options.error = std::string("one device file at most, not also \"") +
                        escape_text(argv[optind + 1]) + "\"";
        return options;
    }
    if (optind < argc) options.device_file = argv[optind];
    if (options.device_file != nullptr && options.replay_log != nullptr)
        options.error = "a device file and -r cannot be given together";
    return options;
}
