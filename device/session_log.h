#ifndef QUILDER_DEVICE_SESSION_LOG_H
#define QUILDER_DEVICE_SESSION_LOG_H

#include <cstdint>
#include <string>
#include <vector>

// Reading back the log that quilder -l writes (runner/event_log.h): its lines, the bytes of
// their texts and their times.

// One line of a log: "TIME MARK TEXT".
struct LogLine {
    std::string time;
    std::string mark;
    std::string text;
};

// Splits a log into its lines: each "TIME MARK TEXT" and a LF, TIME a UTC time to the
// millisecond, MARK one of #, <, >, !< and !>, TEXT printable bytes (32..126) only. "" and
// *lines set, or what is wrong: "line N \"TEXT\": why" (N from 1), or "the log ends in a part
// of a line: ..." when its last line has no LF.
std::string read_log_lines(const std::string& log, std::vector<LogLine>* lines);

// Milliseconds since the epoch of a time "YYYY-MM-DDTHH:MM:SS.mmmZ", or -1 when it is not one
// (a date or time of day out of range included).
int64_t log_time_ms(const std::string& text);

// A part of a data text: bytes, or (name not empty) a ${NAME} that stands for a secret.
struct LogPiece {
    std::string bytes;
    std::string name;
};

// How the "$" of a data text is read.
enum class LogDollars {
    RECEIVED,  // a "<" text: every "$" begins a ${NAME} (a "$" that came is written \x24)
    SECRETS,   // a ">" text of a run with secrets: ${NAME} is one, "$${" stands for "${"
    PLAIN,     // a ">" text of a run without: "$" is itself
};

// The pieces of a "<" or ">" text: escapes \\ \" \r \n \t and \xHH (lower-case digits, for a
// byte that has no other form; in "<" texts also for "$"), and ${NAME} as dollars says. "" and
// *pieces set (bytes and names in turn, a piece of bytes never empty), or what is wrong:
// "\"TEXT\" at I: why".
std::string read_log_text(const std::string& text, LogDollars dollars,
                          std::vector<LogPiece>* pieces);

// The bytes of a "!<" or "!>" text: "IAC WILL 1" (WILL, WONT, DO, DONT and an option), "IAC SE"
// ... "IAC SB" by name, "IAC N" for another byte N after IAC (0..239). "" and *bytes set, or
// what is wrong.
std::string read_log_telnet(const std::string& text, std::string* bytes);

// The first line of a run: "quilder VERSION HOST port PORT script FILE, M pairs, options" and
// the option words in double quotes. True when text is one.
bool is_log_start(const LogLine& line);
// The option words of a start line, with \\ and \" undone; another escape only loses its
// backslash (\n comes back as n), which is enough for the option letters that are looked at.
std::vector<std::string> log_start_words(const LogLine& line);

#endif
