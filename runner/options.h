#ifndef QUILDER_RUNNER_OPTIONS_H
#define QUILDER_RUNNER_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

// The command line's options. They are recognised only before the host argument and only as
// arguments that begin with '-' (a host name never does); "--" ends them. A command line whose
// first argument does not begin with '-' has no options and keeps its plain meaning: quilder
// hostname file, further arguments ignored.
struct Options {
    // The command line began with an option (or "--"): missing operands are a usage error.
    bool given = false;
    // -t SECONDS: the time-out in milliseconds (rounded up), 0 for none, and the value as typed.
    int64_t timeout_ms = 0;
    std::string timeout_text;
    // -e: the run succeeds only if every pattern was seen.
    bool every_pattern = false;
    // -p PORT: the port to connect to.
    int32_t port = 23;
    // -a TEXT (repeatable): failure texts; -P TEXT (repeatable): pager prompts; each in the order
    // given, none for which TextSet::text_fault() is not null.
    std::vector<std::string> failure_texts;
    std::vector<std::string> pager_prompts;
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

// Reads the options of argv (argc entries, argv[0] the program). Never prints.
Options parse_options(int argc, char** argv);

// DIGITS[.DIGITS], more than 0 and at most 86400 seconds: the milliseconds (rounded up, so any
// value above 0 waits at least 1 ms), or -1 for any other text.
int64_t parse_timeout(const char* text);

// A decimal number 1..65535, or the whole name of a service of the built-in table: the port, or
// -1 for any other text (the empty one included).
int32_t parse_port(const char* text);

#endif
