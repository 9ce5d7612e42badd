/*
 * Runs the script loader with an observer and turns what the loader reports about each piece into
 * warnings, followed by a listing of the pairs it added. The loader calls observe for a piece once
 * it has decided its use, so for a paired command the new pair is already in the trigger table. A
 * Reading carries the state between those calls, chiefly the line of a pattern still waiting for
 * its command, and check_script looks at it once more after the last piece.
 */
#include "runner/check.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "runner/escape.h"
#include "runner/line.h"
#include "runner/script.h"
#include "runner/telnet.h"

namespace {

// What the check keeps while the loader reads the script.
struct Reading {
    // Borrowed from the caller of check_script, not copied; the Reading does not outlive that
    // call.
    const char* path;
    std::string warnings;
    int32_t pending_line = 0;  // line of the pattern that waits for its command, 0 for none
    int32_t cut_line = 0;      // the latest line reported as cut into pieces
};

void warn(Reading& reading, int32_t line, const std::string& what) {
    reading.warnings += std::string(reading.path) + ":" + std::to_string(line) + ": " + what + "\n";
}

// The first byte that a received line never holds (see joins_line), or 0.
int unmatchable_byte(const char* pattern) {
    for (const char* p = pattern; *p != '\0'; ++p) {
        const unsigned char byte = static_cast<unsigned char>(*p);
        if (!joins_line(byte)) return byte;
    }
    // 0 cannot be mistaken for a byte found, since the loop stops at the NUL.
    return 0;
}

// The byte as the warnings name it: 0xHH.
std::string hex_byte(int byte) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", byte);
    return hex;
}

// The cast matters: where char is signed, a byte of 255 would read as -1 and never equal TN_IAC.
bool ends_with_iac(const char* text) {
    const size_t length = std::strlen(text);
    return length > 0 && static_cast<unsigned char>(text[length - 1]) == TN_IAC;
}

bool holds_iac(const char* text) { return std::strchr(text, TN_IAC) != nullptr; }

// Compares the first quote with the last: none at all, or both the same one, earns a warning,
// while two or more pass. For example, <"login has its only quote at index 1, found by both
// searches.
void check_quotes(Reading& reading, const ScriptPiece& piece) {
    const bool pattern = piece.text[0] == '<';
    const char* first = std::strchr(piece.text, '"');
    if (first == nullptr) {
        warn(reading, piece.line,
             pattern ? "pattern line without quotes: its whole text, \"<\" and line end "
                       "included, is the pattern, which never fires"
                     : "command line without quotes: its whole text, \">\" and line end "
                       "included, is sent as the command");
    } else if (first == std::strrchr(piece.text, '"')) {
        warn(reading, piece.line,
             pattern ? "pattern line with one quote only: the pattern is empty and fires at the "
                       "first byte received"
                     : "command line with one quote only: the command is empty (only CR LF is "
                       "sent)");
    }
}

void observe(const ScriptPiece& piece, void* context) {
    Reading& reading = *static_cast<Reading*>(context);
    // Pieces of one line share its number, so a line read in three pieces warns at the first
    // continuation and stays silent at the next.
    if (piece.continuation && reading.cut_line != piece.line) {
        reading.cut_line = piece.line;
        warn(reading, piece.line,
             "line longer than " + std::to_string(SCRIPT_PIECE_SIZE) +
                 " bytes: read in pieces of " + std::to_string(SCRIPT_PIECE_SIZE) +
                 ", each taken as a line of its own");
    }
    // strlen stops at the first NUL while length counts all bytes read: a piece of 10 bytes with a
    // NUL at index 4 gives 4 < 10.
    if (static_cast<int32_t>(std::strlen(piece.text)) < piece.length) {
        warn(reading, piece.line,
             "NUL byte: the rest of its " + std::to_string(SCRIPT_PIECE_SIZE) +
                 "-byte piece is dropped");
    }
    switch (piece.use) {
    case ScriptPiece::PATTERN:
        if (reading.pending_line != 0) {
            warn(reading, reading.pending_line,
                 "pattern replaced by the pattern line " + std::to_string(piece.line) +
                     " before any command line: dropped");
        }
        reading.pending_line = piece.line;
        check_quotes(reading, piece);
        break;
    case ScriptPiece::PAIRED_COMMAND: {
        // The pair just made is the table's last record.
        const Trigger& pair = triggers[trigger_count - 1];
        const int byte = unmatchable_byte(pair.pattern);
        if (byte != 0) {
            warn(reading, reading.pending_line,
                 "pattern holds the byte " + hex_byte(byte) +
                     ", which a received line never holds: it never fires");
        } else if (ends_with_iac(pair.pattern)) {
            // The session looks for the pattern again only at the data byte after an IAC IAC,
            // and a LF there has emptied the line first.
            warn(reading, reading.pending_line,
                 "pattern ends with the byte " + hex_byte(TN_IAC) +
                     ", which the host sends as IAC IAC: it fires only at the next byte "
                     "received before the line ends, if one comes");
        }
        if (std::strstr(pair.pattern, "${") != nullptr) {
            warn(reading, reading.pending_line,
                 "pattern holds ${: patterns are never substituted, it is awaited as written");
        }
        // Cleared only now, because the pattern's warnings above name this line. Left set, it
        // would make the next pattern, or the script's end, report a pattern that did get its
        // command.
        reading.pending_line = 0;
        check_quotes(reading, piece);
        if (holds_iac(pair.command)) {
            warn(reading, piece.line,
                 "command holds the byte " + hex_byte(TN_IAC) +
                     ", which is sent as it is: the host reads it as IAC, the start of a telnet "
                     "command");
        }
        break;
    }
    case ScriptPiece::DROPPED_COMMAND:
        warn(reading, piece.line, "command line without a pattern line before it: dropped");
        break;
    case ScriptPiece::IGNORED: {
        const size_t blanks = std::strspn(piece.text, " \t");
        // A line of blanks alone passes: the byte after them is then its line end or the closing
        // NUL.
        if (blanks > 0 && (piece.text[blanks] == '<' || piece.text[blanks] == '>'))
            warn(reading, piece.line, "line begins with a blank or a tab: ignored");
        break;
    }
    }
}

}  // namespace

ScriptCheck check_script(const char* path) {
    ScriptCheck check;
    Reading reading{path, "", 0, 0};
    // The loader appends to the table, so pairs already there are left out of the listing and its
    // numbering: with 5 present before, index 5 is listed as 1.
    const int32_t first_pair = trigger_count;
    if (load_script(path, observe, &reading) != 0) {
        check.status = -1;
        check.error = std::strerror(errno);
        return check;
    }
    if (reading.pending_line != 0) {
        warn(reading, reading.pending_line,
             "pattern line without a command line after it: dropped");
    }
    for (int32_t i = first_pair; i < trigger_count; ++i) {
        const Trigger& pair = triggers[i];
        check.listing += std::to_string(i - first_pair + 1) + ": \"" + escape_text(pair.pattern) +
                         "\" -> \"" + escape_text(pair.command) + "\"\n";
    }
    if (trigger_count == first_pair) {
        reading.warnings += std::string(path) + ": no pairs: the session only echoes\n";
    }
    check.warnings = reading.warnings;
    // Derived from the text, so anything added to the warnings makes the status 1.
    check.status = check.warnings.empty() ? 0 : 1;
    return check;
}
