/*
 * Decodes a session log in two layers: read_log_lines cuts the whole log into time, mark and text
 * and checks the form of each, then read_log_text or read_log_telnet turns one line's text into
 * bytes. These three return an empty string on success and a message otherwise, and they refuse
 * most spellings that have another form. No state is kept between calls.
 */
#include "device/session_log.h"

#include <ctime>

#include "runner/telnet.h"

namespace {

const char* const MARKS[] = {"#", "<", ">", "!<", "!>"};

bool begins_with(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

// Upper-case digits give -1, so \x1b is read and \x1B is an error.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A number 0..limit in decimal, written as the log writes it (no sign, no leading zero); -1 for
// anything else.
int number_of(const std::string& text, int limit) {
    // At most three digits keeps value within 999, so the sum below cannot overflow. "0" passes,
    // "07" does not.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return -1;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value <= limit ? value : -1;
}

// Joins bytes to the last piece unless that one is a name, so a run of characters and escapes
// between two names ends up as one piece.
void add_bytes(std::vector<LogPiece>* pieces, const std::string& bytes) {
    if (pieces->empty() || !pieces->back().name.empty()) pieces->push_back({});
    pieces->back().bytes += bytes;
}

}  // namespace

int64_t log_time_ms(const std::string& text) {
    static const char SHAPE[] = "dddd-dd-ddTdd:dd:dd.dddZ";
    // The shape is checked in full first, so the std::stoi calls below get digits only and cannot
    // throw.
    if (text.size() != sizeof SHAPE - 1) return -1;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (SHAPE[i] == 'd' ? !digit : text[i] != SHAPE[i]) return -1;
    }
    const auto number = [&text](size_t at, size_t count) {
        return std::stoi(text.substr(at, count));
    };
    tm parts{};
    // tm counts years from 1900 and months from 0.
    parts.tm_year = number(0, 4) - 1900;
    parts.tm_mon = number(5, 2) - 1;
    parts.tm_mday = number(8, 2);
    parts.tm_hour = number(11, 2);
    parts.tm_min = number(14, 2);
    parts.tm_sec = number(17, 2);
    // Copied before the call because timegm rewrites its argument: 2023-02-30 comes back as 2
    // March and fails the comparison, as does a second of 60.
    const tm given = parts;
    const time_t seconds = timegm(&parts);
    // timegm moves fields that are out of range into the next ones: a date that does not exist
    // comes back changed.
    if (parts.tm_year != given.tm_year || parts.tm_mon != given.tm_mon ||
        parts.tm_mday != given.tm_mday || parts.tm_hour != given.tm_hour ||
        parts.tm_min != given.tm_min || parts.tm_sec != given.tm_sec)
        return -1;
    return static_cast<int64_t>(seconds) * 1000 + number(20, 3);
}

// Stops at the first bad line; *lines then holds the good ones before it, which is also why its
// size plus 1 is the current line's number.
std::string read_log_lines(const std::string& log, std::vector<LogLine>* lines) {
    lines->clear();
    size_t at = 0;
    while (at < log.size()) {
        const size_t lf = log.find('\n', at);
        if (lf == std::string::npos)
            return "the log ends in a part of a line: \"" + log.substr(at) + "\"";
        const std::string whole = log.substr(at, lf - at);
        const std::string where =
            "line " + std::to_string(lines->size() + 1) + " \"" + whole + "\"";
        at = lf + 1;
        const size_t time_end = whole.find(' ');
        const size_t mark_end =
            time_end == std::string::npos ? time_end : whole.find(' ', time_end + 1);
        // Only the first two blanks separate, so the text may hold blanks or be empty, but the
        // second blank must be there.
        if (mark_end == std::string::npos) return where + ": not TIME MARK TEXT";
        LogLine line{whole.substr(0, time_end), whole.substr(time_end + 1, mark_end - time_end - 1),
                     whole.substr(mark_end + 1)};
        if (log_time_ms(line.time) < 0) return where + ": not a time in UTC to the millisecond";
        bool known = false;
        for (const char* mark : MARKS) known = known || line.mark == mark;
        if (!known) return where + ": no such mark";
        for (const char c : line.text) {
            // Where char is signed, bytes from 128 up are negative and fall under the first test;
            // the cast below makes the message say 200, not -56.
            if (c < 32 || c > 126)
                return where + ": the byte " +
                       std::to_string(static_cast<int>(static_cast<unsigned char>(c))) +
                       " is not escaped";
        }
        lines->push_back(std::move(line));
    }
    return "";
}

std::string read_log_text(const std::string& text, LogDollars dollars,
                          std::vector<LogPiece>* pieces) {
    pieces->clear();
    const bool received = dollars == LogDollars::RECEIVED;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const std::string where = "\"" + text + "\" at " + std::to_string(i);
        if (c == '"') return where + ": a bare double quote";
        if (c == '$' && dollars != LogDollars::PLAIN) {
            // "$${A}" gives the bytes "${A}": three characters are passed here (two, and one by
            // the loop), and the rest is read as plain text.
            if (!received && text.compare(i, 3, "$${") == 0) {
                add_bytes(pieces, "${");
                i += 2;
                continue;
            }
            const size_t close = text.find('}', i);
            // No closing brace, no "{" right after the "$", or the empty name "${}": an error in
            // received text, a plain "$" otherwise.
            if (close == std::string::npos || text.compare(i, 2, "${") != 0 || close == i + 2) {
                if (received) return where + ": a \"$\" without a secret";
                add_bytes(pieces, "$");
                continue;
            }
            pieces->push_back({"", text.substr(i + 2, close - i - 2)});
            i = close;
            continue;
        }
        if (c != '\\') {
            add_bytes(pieces, std::string(1, c));
            continue;
        }
        if (i + 1 >= text.size()) return where + ": a lone \\";
        // i moves on to the escape's letter, while where still names the backslash's place.
        const char kind = text[++i];
        switch (kind) {
        case '\\': add_bytes(pieces, "\\"); break;
        case '"': add_bytes(pieces, "\""); break;
        case 'r': add_bytes(pieces, "\r"); break;
        case 'n': add_bytes(pieces, "\n"); break;
        case 't': add_bytes(pieces, "\t"); break;
        case 'x': {
            const int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
            if (high < 0 || low < 0) return where + ": a bad \\x";
            const int byte = high * 16 + low;
            // Keeps one spelling for each byte: \x41 is refused because "A" stands for itself, and
            // \x0a because \n exists.
            const bool needs_it = byte < 32 || byte > 126 || (received && byte == '$');
            if (!needs_it || byte == '\r' || byte == '\n' || byte == '\t')
                return where + ": \\x for a byte of another form";
            add_bytes(pieces, std::string(1, static_cast<char>(byte)));
            i += 2;
            break;
        }
        default: return where + ": no such escape";
        }
    }
    return "";
}

std::string read_log_telnet(const std::string& text, std::string* bytes) {
    // In the order of the command codes from TN_SE to TN_DONT, since the loop indexes it by
    // command - TN_SE.
    static const char* const NAMES[] = {"SE", "NOP", "DM", "BRK",  "IP",   "AO", "AYT", "EC",
                                        "EL", "GA",  "SB", "WILL", "WONT", "DO", "DONT"};
    const std::string bad = "\"" + text + "\": not a telnet command";
    if (!begins_with(text, "IAC ")) return "\"" + text + "\": not IAC ...";
    const std::string rest = text.substr(4);
    const size_t blank = rest.find(' ');
    const std::string word = rest.substr(0, blank);
    for (int command = TN_SE; command <= TN_DONT; ++command) {
        if (word != NAMES[command - TN_SE]) continue;
        const bool verb = command >= TN_WILL;
        const int option =
            verb && blank != std::string::npos ? number_of(rest.substr(blank + 1), 255) : -1;
        // A verb needs an option of 0..255 and the other commands take nothing after them, so "IAC
        // WILL" and "IAC NOP 1" are both refused.
        if (verb ? option < 0 : blank != std::string::npos) return bad;
        *bytes = {static_cast<char>(TN_IAC), static_cast<char>(command)};
        if (verb) *bytes += static_cast<char>(option);
        return "";
    }
    // Codes from TN_SE up are not taken as numbers, so a named command has only its name. *bytes
    // is untouched on failure.
    const int other = number_of(rest, TN_SE - 1);
    if (other < 0) return bad;
    *bytes = {static_cast<char>(TN_IAC), static_cast<char>(other)};
    return "";
}

bool is_log_start(const LogLine& line) {
    return line.mark == "#" && begins_with(line.text, "quilder ") &&
           line.text.find(" pairs, options") != std::string::npos;
}

std::vector<std::string> log_start_words(const LogLine& line) {
    std::vector<std::string> words;
    const std::string& text = line.text;
    // The search for words starts after this phrase, so quotes earlier in the line are not taken
    // for options.
    size_t at = text.find(" pairs, options");
    if (at == std::string::npos) return words;
    at += sizeof " pairs, options" - 1;
    while ((at = text.find(" \"", at)) != std::string::npos) {
        std::string word;
        for (at += 2; at < text.size() && text[at] != '"'; ++at) {
            // Steps over the backslash and takes the next character as it is, so \" does not end
            // the word.
            if (text[at] == '\\' && at + 1 < text.size()) ++at;
            word += text[at];
        }
        words.push_back(word);
        // Passes the closing quote. After an unclosed word, at is one past the text's size, where
        // find returns npos and the loop ends.
        ++at;
    }
    return words;
}
