#include "runner/options.h"

#include <getopt.h>
#include <strings.h>

#include <cstring>

#include "runner/escape.h"
#include "runner/text_set.h"
#include "sockfuncs/services.h"

namespace {

constexpr int64_t LONGEST_TIMEOUT_S = 86400;
constexpr int32_t LARGEST_PORT = 65535;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char SHORT_OPTIONS[] = "+:t:ep:a:P:nhV";
const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The message for a value that option -letter cannot take: what it is, the value as shown, and
// why (or what it must be).
std::string bad_value(const char* what, char letter, const std::string& shown, const char* why) {
    return std::string("bad ") + what + " for -" + letter + ": \"" + shown + "\" (" + why + ")";
}

// A text for -a or -P: added to texts when it can be found in a received line; else the message
// that names it.
std::string take_text(const char* what, char letter, const char* text,
                      std::vector<std::string>& texts) {
    const char* fault = TextSet::text_fault(text);
    if (fault != nullptr)
        return bad_value(what, letter, escape_text(text),
                         (std::string(fault) + ", so it would never be seen").c_str());
    texts.emplace_back(text);
    return "";
}

// The option as the user wrote it, for a message about it.
std::string option_name(int letter, int long_index) {
    if (long_index >= 0) return std::string("--") + LONG_OPTIONS[long_index].name;
    return std::string("-") + static_cast<char>(letter);
}

}  // namespace

int64_t parse_timeout(const char* text) {
    int64_t seconds = 0;
    const char* p = text;
    if (!is_digit(*p)) return -1;
    for (; is_digit(*p); ++p) {
        seconds = seconds * 10 + (*p - '0');
        if (seconds > LONGEST_TIMEOUT_S) return -1;
    }
    int64_t milliseconds = seconds * 1000;
    bool beyond_milliseconds = false;
    if (*p == '.') {
        ++p;
        if (!is_digit(*p)) return -1;
        int64_t scale = 100;
        for (; is_digit(*p); ++p) {
            if (scale > 0) {
                milliseconds += (*p - '0') * scale;
                scale /= 10;
            } else if (*p != '0') {
                beyond_milliseconds = true;
            }
        }
    }
    if (*p != '\0') return -1;
    if (beyond_milliseconds) ++milliseconds;
    if (milliseconds == 0 || milliseconds > LONGEST_TIMEOUT_S * 1000) return -1;
    return milliseconds;
}

int32_t parse_port(const char* text) {
    if (is_digit(*text)) {
        int32_t port = 0;
        for (const char* p = text; *p != '\0'; ++p) {
            if (!is_digit(*p)) return -1;
            port = port * 10 + (*p - '0');
            if (port > LARGEST_PORT) return -1;
        }
        return port >= 1 ? port : -1;
    }
    return service_port_exact(text);
}

Options parse_options(int argc, char** argv) {
    Options options;
    if (argc < 2 || argv[1][0] != '-') {
        options.operand_count = argc > 1 ? argc - 1 : 0;
        return options;
    }
    options.given = true;
    // getopt keeps its position in globals: start it afresh, and let it print nothing.
    optind = 0;
    opterr = 0;
    for (;;) {
        int long_index = -1;
        const int letter = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, &long_index);
        if (letter == -1) break;
        switch (letter) {
        case 't':
            options.timeout_ms = parse_timeout(optarg);
            options.timeout_text = optarg;
            if (options.timeout_ms < 0) {
                options.error = bad_value("time-out", 't', escape_text(optarg),
                                          "seconds, more than 0 and at most 86400");
                return options;
            }
            break;
        case 'p':
            options.port = parse_port(optarg);
            if (options.port < 0) {
                options.error =
                    bad_value("port", 'p', escape_text(optarg), "1 to 65535, or a service name");
                return options;
            }
            break;
        case 'a':
            options.error = take_text("failure text", 'a', optarg, options.failure_texts);
            if (!options.error.empty()) return options;
            break;
        case 'P':
            options.error = take_text("pager prompt", 'P', optarg, options.pager_prompts);
            if (!options.error.empty()) return options;
            break;
        case 'e': options.every_pattern = true; break;
        case 'n': options.check_only = true; break;
        case 'h': options.help = true; break;
        case 'V': options.version = true; break;
        case ':':
            options.error = "option " + option_name(optopt, -1) + " needs a value";
            return options;
        default:
            // An unknown short option is in optopt; an unknown or ambiguous long one only in the
            // argument getopt has just passed.
            if (optopt != 0)
                options.error = "unknown option " + option_name(optopt, -1);
            else
                options.error = std::string("unknown option ") + argv[optind - 1];
            return options;
        }
    }
    options.first_operand = optind;
    options.operand_count = argc - optind;
    return options;
}
