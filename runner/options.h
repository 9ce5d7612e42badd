#ifndef QUILDER_RUNNER_OPTIONS_H
#define QUILDER_RUNNER_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "runner/secrets.h"
#include "runner/session.h"
#include "sockfuncs/address.h"

// The command line's options. They are recognised only before the host argument and only as
// arguments that begin with '-' (a host name never does); "--" ends them. A command line whose
// first argument does not begin with '-' has no options and keeps its plain meaning: quilder
// hostname file, further arguments ignored. The defaults are that plain command line: no
// time-out, no texts, port 23, -e off.
struct Options {
    // The command line began with an option (or "--"): missing operands are a usage error and the
    // failure messages go to standard error with their reasons.
    bool given = false;
    // What the session is asked to hold to: -t (timeout_ms), -a and -P (the texts, which point
    // into argv and live as long as the process).
    SessionLimits limits;
    // -t SECONDS as typed, for the messages.
    std::string timeout_text;
    // -e: the run succeeds only if every pattern was seen.
    bool every_pattern = false;
    // -p PORT: the port to connect to; port_given tells that one was asked for.
    int32_t port = 23;
    bool port_given = false;
    // -4, -6: the one family to connect with; ANY (both) unless one is given.
    IpFamily family = IpFamily::ANY;
    // -o FILE: the transcript into FILE, which only a complete run replaces (implies -e); null
    // for standard output.
    const char* output_file = nullptr;
    // -c: the transcript as a terminal would have shown it, line by line (runner/clean_copy.h).
    bool clean_copy = false;
    // -S NAME=SOURCE (repeatable): the secrets that commands name as ${NAME}, in the order given.
    std::vector<SecretSource> secrets;
    // -X COMMAND: telnet over COMMAND's standard input and output (runner/proxy_command.h); null
    // for a connection of our own. proxy_text: the shell text it runs, %h, %p and %% replaced.
    const char* proxy_command = nullptr;
    std::string proxy_text;
    // -l FILE: the log of the run (runner/event_log.h); null for none.
    const char* log_file = nullptr;
    // The options as given, for the log's first line.
    std::vector<std::string> words;
    // -n: check the script, contact nobody.
    bool check_only = false;
    // -h/--help, -V/--version.
    bool help = false;
    bool version = false;
    // argv index of the first operand, and how many operands follow it.
    int first_operand = 1;
    int operand_count = 0;
    // Not empty after a usage error: one line naming the bad option or value (no line end).
    std::string error;
};

// One option: everything about it in one row. Parsing, the help text and the listing of quilder
// -n come from the table of these rows (OPTION_TABLE), so an option is added as one row and its
// behaviour.
struct OptionRow {
    char letter;
    const char* long_name;  // null when it has none
    // The value's name in the help ("SECONDS"); null for an option without a value.
    const char* value_name;
    // The help text, "\n" between its lines; empty for none.
    const char* help;
    // Takes the option (value: its value, null for an option without one) into options: "" when
    // taken, else the message of a usage error.
    std::string (*take)(const char* value, Options& options);
    // What quilder -n lists for it after the pairs (lines with their line ends); null for nothing.
    std::string (*list)(const Options& options);
};
extern const OptionRow OPTION_TABLE[];
extern const int32_t OPTION_COUNT;

// The row of OPTION_TABLE with this letter, or null.
const OptionRow* option_row(int letter);

// Reads the options of argv (argc entries, argv[0] the program). Never prints.
Options parse_options(int argc, char** argv);

// The options' part of the help text, drawn from OPTION_TABLE, and "--" last.
std::string options_help();

// What quilder -n lists after the pairs for the options given.
std::string options_listing(const Options& options);

// DIGITS[.DIGITS], more than 0 and at most 86400 seconds: the milliseconds (rounded up, so any
// value above 0 waits at least 1 ms), or -1 for any other text.
int64_t parse_timeout(const char* text);

// A decimal number 1..65535, or the whole name of a service of the built-in table: the port, or
// -1 for any other text (the empty one included).
int32_t parse_port(const char* text);

#endif
