/*
 * Turns the command line into an Options value, with OPTION_TABLE as the one description of what
 * can be given. parse_options derives getopt's tables from it, and passes each option met to the
 * take function of its row, which stores the value and returns "" or the message of a usage error.
 * The first message ends the parsing; check_together runs last, since it compares options that may
 * come in either order. options_help and options_listing walk the same table, so a new option
 * needs a row and its functions, and no change to the loops. Texts are mostly kept as pointers to
 * the arguments themselves, so argv has to outlive the result.
 */
#include "runner/options.h"

#include <getopt.h>
#include <strings.h>

#include <cstring>
#include <vector>

#include "runner/escape.h"
#include "runner/proxy_command.h"
#include "runner/text_set.h"
#include "sockfuncs/services.h"

namespace {

constexpr int64_t LONGEST_TIMEOUT_S = 86400;
constexpr int32_t LARGEST_PORT = 65535;

// Unlike isdigit, this depends on no locale and takes a negative char without undefined behaviour.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The message for a value that option -letter cannot take: what it is, the value as shown, and
// why (or what it must be).
std::string bad_value(const char* what, char letter, const std::string& shown, const char* why) {
    // shown goes into the message as it is, so callers pass it through escape_text first.
    return std::string("bad ") + what + " for -" + letter + ": \"" + shown + "\" (" + why + ")";
}

// A text for -a or -P: added to texts when it can be found in a received line; else the message
// that names it.
std::string take_text(const char* what, char letter, const char* text,
                      std::vector<const char*>& texts) {
    // Null means the text can be used; otherwise this is the reason, which becomes part of the
    // message.
    const char* fault = TextSet::text_fault(text);
    if (fault != nullptr)
        return bad_value(what, letter, escape_text(text),
                         (std::string(fault) + ", so it would never be seen").c_str());
    // Only the pointer is stored: text must stay alive and unchanged as long as the options are
    // used.
    texts.push_back(text);
    return "";
}

std::string take_timeout(const char* value, Options& options) {
    const int64_t milliseconds = parse_timeout(value);
    if (milliseconds < 0)
        return bad_value("time-out", 't', escape_text(value),
                         "seconds, more than 0 and at most 86400");
    // The cast loses nothing: parse_timeout returns at most 86400000, well within 32 bits.
    options.limits.timeout_ms = static_cast<int32_t>(milliseconds);
    options.timeout_text = value;
    return "";
}

// The value parameter has no name because an option without a value gets a null optarg; it is
// there so that every take function fits the same table column.
std::string take_every_pattern(const char*, Options& options) {
    options.every_pattern = true;
    return "";
}

std::string take_port(const char* value, Options& options) {
    // The result is stored before it is checked, so after a failure options.port is negative;
    // parse_options returns at once with the message.
    options.port = parse_port(value);
    options.port_given = true;
    if (options.port < 0)
        return bad_value("port", 'p', escape_text(value), "1 to 65535, or a service name");
    return "";
}

// -4 or -6: the family. Given both, the command line asks for nothing that can connect.
std::string take_family(IpFamily family, Options& options) {
    // Repeating the same family is accepted; only two different ones clash.
    if (options.family != IpFamily::ANY && options.family != family)
        return "-4 and -6 cannot be given together";
    options.family = family;
    return "";
}

std::string take_ipv4(const char*, Options& options) { return take_family(IpFamily::V4, options); }

std::string take_ipv6(const char*, Options& options) { return take_family(IpFamily::V6, options); }

std::string take_failure_text(const char* value, Options& options) {
    return take_text("failure text", 'a', value, options.limits.failure_texts);
}

std::string take_pager_prompt(const char* value, Options& options) {
    return take_text("pager prompt", 'P', value, options.limits.pager_prompts);
}

std::string take_output(const char* value, Options& options) {
    if (value[0] == '\0') return bad_value("file", 'o', "", "a path");
    options.output_file = value;
    // A run that ended before every pattern was seen is not a transcript to keep.
    options.every_pattern = true;
    return "";
}

std::string take_clean_copy(const char*, Options& options) {
    options.clean_copy = true;
    return "";
}

std::string take_secret(const char* value, Options& options) {
    SecretSource source;
    const std::string why = parse_secret_source(value, &source);
    if (!why.empty()) return bad_value("secret", 'S', escape_text(value), why.c_str());
    // Names must be unique, since a command refers to a secret by name alone. Two names may share
    // one source.
    for (const SecretSource& given : options.secrets)
        if (given.name == source.name)
            return bad_value("secret", 'S', escape_text(value), "a name given twice");
    options.secrets.push_back(source);
    return "";
}

// The secrets' names and sources, never a value: quilder -n reads no source.
std::string list_secrets(const Options& options) {
    std::string listing;
    for (const SecretSource& secret : options.secrets)
        listing += "secret: ${" + secret.name + "} <- " + escape_text(secret.source.c_str()) + "\n";
    return listing;
}

std::string take_proxy_command(const char* value, Options& options) {
    const std::string why = expand_proxy_command(value, &options.proxy_text);
    if (!why.empty()) return bad_value("proxy command", 'X', escape_text(value), why.c_str());
    options.proxy_command = value;
    return "";
}

std::string list_proxy_command(const Options& options) {
    // A null proxy_command is the sign that -X was not given; check_together relies on it too.
    if (options.proxy_command == nullptr) return "";
    return "proxy command: /bin/sh -c \"" + escape_text(options.proxy_text.c_str()) +
           "\" quilder HOST PORT\n";
}

// What the command line asks for as a whole, once every option is taken: "" or the message of a
// usage error.
std::string check_together(const Options& options, char** argv) {
    // Every rule below concerns -X, so without it there is nothing to compare.
    if (options.proxy_command == nullptr) return "";
    if (options.family != IpFamily::ANY)
        return std::string("-X and -") + (options.family == IpFamily::V4 ? '4' : '6') +
               " cannot be given together: the proxy command resolves the host";
    // The host as -n takes it too, when the command line has one.
    if (options.operand_count >= 2) {
        // With two or more operands the first is the host. A single operand, as in "quilder -n
        // file", is not one and must not be held to the host's rules.
        const char* host = argv[options.first_operand];
        if (!proxy_host_allowed(host))
            return bad_value("host", 'X', escape_text(host),
                             "with -X only letters, digits and ._:%[]-, not first a -");
    }
    return "";
}

std::string take_log(const char* value, Options& options) {
    if (value[0] == '\0') return bad_value("log file", 'l', "", "a path");
    options.log_file = value;
    return "";
}

std::string take_check_only(const char*, Options& options) {
    options.check_only = true;
    return "";
}

std::string take_help(const char*, Options& options) {
    options.help = true;
    return "";
}

std::string take_version(const char*, Options& options) {
    options.version = true;
    return "";
}

// The texts of -a and -P as quilder -n lists them after the pairs, escaped as the pairs are.
std::string list_failure_texts(const Options& options) {
    std::string listing;
    for (const char* text : options.limits.failure_texts)
        listing += "failure text: \"" + escape_text(text) + "\" -> status 3\n";
    return listing;
}

std::string list_pager_prompts(const Options& options) {
    std::string listing;
    for (const char* text : options.limits.pager_prompts)
        listing += "pager prompt: \"" + escape_text(text) + "\" -> \" \"\n";
    return listing;
}

// getopt's description of the table: the short options (after "+:", which stops at the first
// operand and tells a missing value apart) and the long ones.
struct GetoptTable {
    std::string short_options = "+:";
    std::vector<option> long_options;
    GetoptTable() {
        // Each row adds its letter, with a ":" when it takes a value. The table below gives
        // "+:t:ep:46a:P:o:cS:l:X:nhV".
        for (int32_t i = 0; i < OPTION_COUNT; ++i) {
            const OptionRow& row = OPTION_TABLE[i];
            short_options += row.letter;
            if (row.value_name != nullptr) short_options += ':';
            // With a null flag, getopt_long returns the row's letter for the long name, so -h and
            // --help reach the same take function.
            if (row.long_name != nullptr)
                long_options.push_back({row.long_name,
                                        row.value_name != nullptr ? required_argument : no_argument,
                                        nullptr, row.letter});
        }
        // getopt_long finds the end of the array by this all-zero entry.
        long_options.push_back({nullptr, 0, nullptr, 0});
    }
};

// The option as the user wrote it, for a message about it.
std::string option_name(int letter, const GetoptTable& table, int long_index) {
    if (long_index >= 0)
        return std::string("--") + table.long_options[static_cast<size_t>(long_index)].name;
    return std::string("-") + static_cast<char>(letter);
}

// The help's left column: the option's names and value, and the width it is padded to.
constexpr size_t HELP_COLUMN = 12;

}  // namespace

// Null for a letter in no row. parse_options counts on that for getopt's own results '?' and ':',
// so neither can become an option's letter.
const OptionRow* option_row(int letter) {
    for (int32_t i = 0; i < OPTION_COUNT; ++i)
        if (OPTION_TABLE[i].letter == letter) return &OPTION_TABLE[i];
    return nullptr;
}

// Reads DIGITS[.DIGITS] as seconds and returns whole milliseconds, rounded up, or -1 when the text
// is malformed, zero or over the limit. "1.5" gives 1500, "0.0001" gives 1, and "2.0010" gives
// 2001.
int64_t parse_timeout(const char* text) {
    int64_t seconds = 0;
    const char* p = text;
    // Refuses an empty text, a sign, a leading blank and a bare fraction such as ".5".
    if (!is_digit(*p)) return -1;
    for (; is_digit(*p); ++p) {
        seconds = seconds * 10 + (*p - '0');
        // Checked after every digit, so a long run of digits is refused long before seconds could
        // overflow.
        if (seconds > LONGEST_TIMEOUT_S) return -1;
    }
    int64_t milliseconds = seconds * 1000;
    bool beyond_milliseconds = false;
    if (*p == '.') {
        ++p;
        // A point needs a digit after it: "5." is refused.
        if (!is_digit(*p)) return -1;
        // The weight of the next digit in milliseconds: 100, 10, 1, then 0 by integer division.
        // "0.25" adds 200 and 50.
        int64_t scale = 100;
        for (; is_digit(*p); ++p) {
            if (scale > 0) {
                milliseconds += (*p - '0') * scale;
                scale /= 10;
            } else if (*p != '0') {
                // A digit finer than a millisecond is only remembered, not added; zeros there
                // change nothing.
                beyond_milliseconds = true;
            }
        }
    }
    // Anything left over, as in "5s" or "1.2.3", makes the whole text invalid.
    if (*p != '\0') return -1;
    // Rounding up keeps a tiny but positive time from turning into 0, which the next line refuses.
    if (beyond_milliseconds) ++milliseconds;
    // The limit is tested again because the loop above saw only whole seconds: "86400" passes,
    // while "86400.0001" has become 86400001 and fails.
    if (milliseconds == 0 || milliseconds > LONGEST_TIMEOUT_S * 1000) return -1;
    return milliseconds;
}

// The first character decides: a digit means a number to the very end, so "80a" is refused rather
// than looked up as a service; anything else is taken for a service name. Returns a negative
// number on failure.
int32_t parse_port(const char* text) {
    if (is_digit(*text)) {
        int32_t port = 0;
        for (const char* p = text; *p != '\0'; ++p) {
            if (!is_digit(*p)) return -1;
            port = port * 10 + (*p - '0');
            // Tested at each digit, so port is at most 65535 before the next multiplication and
            // cannot overflow.
            if (port > LARGEST_PORT) return -1;
        }
        // Zero passes the loop, as in "0" or "000", but is no port to connect to.
        return port >= 1 ? port : -1;
    }
    return service_port_exact(text);
}

// The order of the rows is the order of the help and of the listing. A null value name means that
// the option takes no value, a null long name that it has only its letter, and a null last column
// that options_listing has nothing to say about it. A line feed in a help text needs no blanks
// after it: options_help indents what follows.
const OptionRow OPTION_TABLE[] = {
    {'t', nullptr, "SECONDS",
     "time-out: for the connection attempt, for each awaited pattern (from the\n"
     "firing before it), once the script is used up for the host to close (from\n"
     "the last byte received), and for the host to take any of a send;\n"
     "DIGITS[.DIGITS], at most 86400",
     take_timeout, nullptr},
    {'e', nullptr, nullptr, "succeed only if every pattern was seen before the connection ended",
     take_every_pattern, nullptr},
    {'p', nullptr, "PORT",
     "connect to PORT (1 to 65535, or a service name: telnet, http, ...); default 23", take_port,
     nullptr},
    {'4', nullptr, nullptr, "connect over IPv4 only (the host's IPv4 addresses)", take_ipv4,
     nullptr},
    {'6', nullptr, nullptr, "connect over IPv6 only (the host's IPv6 addresses)", take_ipv6,
     nullptr},
    {'a', nullptr, "TEXT",
     "failure text (repeatable): when the received line holds it, end at once\n"
     "with status 3, whatever is awaited",
     take_failure_text, list_failure_texts},
    {'P', nullptr, "TEXT",
     "pager prompt (repeatable): each time it appears in the received line,\n"
     "send one space (no line end) and go on; no pair moves on",
     take_pager_prompt, list_pager_prompts},
    {'o', nullptr, "FILE",
     "write the transcript into FILE, which only a complete run replaces (implies\n"
     "-e); a failed run leaves FILE as it was and its transcript in FILE.failed",
     take_output, nullptr},
    {'c', nullptr, nullptr,
     "write the transcript as a terminal would have shown it, line by line: the\n"
     "pager's debris, control sequences and trailing blanks gone, LF line ends",
     take_clean_copy, nullptr},
    {'S', nullptr, "NAME=SOURCE",
     "a secret (repeatable), sent where a command says ${NAME} and written as\n"
     "${NAME} wherever it would show; SOURCE: env:VAR, file:PATH (%h: the host)\n"
     "or ask",
     take_secret, list_secrets},
    {'l', nullptr, "FILE",
     "append a log of the run to FILE: what came and what was sent, when, one\n"
     "event a line, no secret in it",
     take_log, nullptr},
    {'X', nullptr, "COMMAND",
     "speak telnet over COMMAND's standard input and output, run as\n"
     "/bin/sh -c COMMAND quilder HOST PORT (%h: the host, %p: the port, %%: %),\n"
     "for a jump host, TLS or a proxy; the host then holds only letters,\n"
     "digits and ._:%[]-",
     take_proxy_command, list_proxy_command},
    {'n', nullptr, nullptr,
     "check the script and contact nobody: quilder -n file lists the pairs (and\n"
     "the texts of -a and -P) on standard output and warns on standard error",
     take_check_only, nullptr},
    {'h', "help", nullptr, "this text", take_help, nullptr},
    {'V', "version", nullptr, "", take_version, nullptr},
};
// Taken from the array itself, so a new row is counted without further change.
const int32_t OPTION_COUNT = static_cast<int32_t>(sizeof OPTION_TABLE / sizeof OPTION_TABLE[0]);

std::string options_help() {
    std::string help;
    for (int32_t i = 0; i < OPTION_COUNT; ++i) {
        const OptionRow& row = OPTION_TABLE[i];
        std::string names = std::string("-") + row.letter;
        if (row.value_name != nullptr) names += std::string(" ") + row.value_name;
        if (row.long_name != nullptr) names += std::string(", --") + row.long_name;
        help += "  " + names;
        // A help text that does not fit beside the names starts on a line of its own.
        std::string indent(2 + HELP_COLUMN, ' ');
        // A row with an empty help text, as -V has, shows its names only.
        if (row.help[0] == '\0') {
            help += "\n";
            continue;
        }
        // "-t SECONDS" is 10 characters and gets 2 blanks; "-S NAME=SOURCE" is 14, so its text
        // starts on the next line. Names of exactly 12 also move on, or they would touch the text.
        help += names.size() < HELP_COLUMN ? std::string(HELP_COLUMN - names.size(), ' ')
                                           : "\n" + indent;
        for (const char* c = row.help; *c != '\0'; ++c) {
            help += *c;
            if (*c == '\n') help += indent;
        }
        help += "\n";
    }
    help += "  --          end of the options\n";
    return help;
}

// Entries come out grouped by option in table order, not in the order of the command line: failure
// texts, pager prompts, secrets, then the proxy command.
std::string options_listing(const Options& options) {
    std::string listing;
    for (int32_t i = 0; i < OPTION_COUNT; ++i)
        if (OPTION_TABLE[i].list != nullptr) listing += OPTION_TABLE[i].list(options);
    return listing;
}

// On a usage error the result holds the message in error and whatever was taken before it; the
// operand fields and words are then not filled in, so error has to be looked at first. The
// exception is an error from check_together, which comes after they are set.
Options parse_options(int argc, char** argv) {
    Options options;
    // Without a leading "-" in the first argument getopt is not run at all: everything is an
    // operand, even a later argument that starts with "-", and given keeps its initial value.
    if (argc < 2 || argv[1][0] != '-') {
        options.operand_count = argc > 1 ? argc - 1 : 0;
        return options;
    }
    options.given = true;
    // Built on the first call that needs it and kept, since getopt_long uses pointers into its
    // strings and vector.
    static const GetoptTable table;
    // getopt keeps its position in globals: start it afresh, and let it print nothing.
    optind = 0;
    opterr = 0;
    for (;;) {
        int long_index = -1;
        const int letter = getopt_long(argc, argv, table.short_options.c_str(),
                                       table.long_options.data(), &long_index);
        // The end of the options: the first operand, a "--", or no arguments left.
        if (letter == -1) break;
        const OptionRow* row = option_row(letter);
        if (row != nullptr) {
            options.error = row->take(optarg, options);
            if (!options.error.empty()) return options;
            continue;
        }
        // The ":" at the head of the short options makes getopt return ':' for a missing value,
        // with the option's letter in optopt; otherwise it would be '?', as for an unknown option.
        if (letter == ':') {
            options.error = "option " + option_name(optopt, table, -1) + " needs a value";
        } else if (optopt != 0) {
            // An unknown short option is in optopt; an unknown or ambiguous long one only in the
            // argument getopt has just passed.
            options.error = "unknown option " + option_name(optopt, table, -1);
        } else {
            options.error = std::string("unknown option ") + argv[optind - 1];
        }
        return options;
    }
    // getopt leaves optind at the first operand, past a "--" if there was one.
    options.first_operand = optind;
    options.operand_count = argc - optind;
    // Copies of the arguments before the operands, without the program's name: the options, their
    // values and a "--".
    for (int i = 1; i < optind; ++i) options.words.emplace_back(argv[i]);
    options.error = check_together(options, argv);
    return options;
}
