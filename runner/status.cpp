/*
 * Builds the exit-status part of the help text by formatting a constant table, row by row, into
 * one string.
 */
#include "runner/status.h"

#include <cstddef>

namespace {

struct StatusRow {
    const char* status;   // as the help shows it
    const char* meaning;  // "\n" between its lines
};

// Row order is precedence: the heading promises "the first that applies", so moving a row changes
// what the help says.
const StatusRow STATUS_TABLE[] = {
    {"killed",
     "by SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGUSR1 or SIGUSR2 (the shell shows 128 + its\n"
     "number); a second one while output waits for its reader gives up on the reader"},
    {"74", "standard output could not be written (a full disk, a reader gone)"},
    {"64", "usage error (unknown option, bad value, missing operand)"},
    {"255", "the script cannot be read, or the connection (or the proxy command) failed"},
    {"3", "a failure text (-a) was seen"},
    {"2", "time-out (-t): a pattern not seen in time, or a send the host took nothing of"},
    {"1", "the connection ended before every pattern was seen (-e); -n: warnings"},
    {"0", "otherwise"},
};

// The status column's width: a meaning's later lines start below its first.
constexpr size_t STATUS_COLUMN = 5;

}  // namespace

std::string status_help() {
    std::string help = "exit status, the first that applies:\n";
    const std::string indent(2 + STATUS_COLUMN, ' ');
    for (const StatusRow& row : STATUS_TABLE) {
        const std::string status = row.status;
        help += "  " + status;
        // "255" gets 5 - 3 = 2 spaces, so its meaning starts at column 7, the indent's width. The
        // size test also keeps the unsigned subtraction from wrapping for "killed" (6 characters),
        // which gets one space.
        help +=
            status.size() < STATUS_COLUMN ? std::string(STATUS_COLUMN - status.size(), ' ') : " ";
        for (const char* c = row.meaning; *c != '\0'; ++c) {
            help += *c;
            if (*c == '\n') help += indent;
        }
        // Ends the row, so a meaning carries no final "\n" of its own.
        help += '\n';
    }
    return help;
}
