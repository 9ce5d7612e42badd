#ifndef QUILDER_RUNNER_LINE_H
#define QUILDER_RUNNER_LINE_H

#include <cstdint>

// The current received line and the search for the awaited pattern in it.
//
// The line holds the data bytes 1..126 but LF (and 255 from IAC IAC) added since it was last
// emptied, NUL-terminated: line_buffer points at its first byte, line_end at the NUL. A LF added
// empties it (reset_line), as does the session at its start.
//
// Overlong lines: the line keeps at most LINE_SIZE - 1 bytes, its newest. Each byte added to a
// full line pushes the oldest one out, and a match of the awaited pattern counts only while it
// lies wholly within the bytes kept, so the search answers exactly as a substring search of
// line_buffer would. Adding a byte takes a constant amount of work on average, whatever the
// line's length.
constexpr int32_t LINE_SIZE = 4096;

// Whether a data byte received is ever part of a line: 0 and 127..254 are never added to it
// (255, from IAC IAC, is). A LF is, as the end of the line.
constexpr bool joins_line(unsigned char byte) { return byte != 0 && (byte < 127 || byte == 255); }
extern char* line_buffer;
extern char* line_end;
// Line ends still to let pass before matching resumes; 0 means matching is active. 0 at start.
extern int32_t skip_lines;

// Empties the line, and lets one line end pass when skip_lines is not 0.
void reset_line();

// Adds byte at the end of the line and takes it into the search for the awaited pattern (while
// no lines are being skipped); a LF ends the line instead: reset_line().
void add_to_line(char byte);
// Adds count bytes (none for a count of 0 or less), as many calls of add_to_line(byte) would.
// Of the lines that end among them only the line ends count: they are neither stored nor
// searched.
void add_to_line(const char* bytes, int32_t count);
// Adds bytes one after another, as add_to_line(byte) does, until no lines are being skipped and
// the line holds the awaited pattern: the number added, up to and including the byte after which
// that is so (an empty pattern: 1 when no lines are skipped; else up to the LF that ends the
// skipping); count when it never is; 0 for a count of 0 or less. The lines that end among the
// bytes before that one are searched, but not stored.
int32_t add_to_line_until_found(const char* bytes, int32_t count);

// Makes pattern the awaited one (an empty pattern is always found; await "" when nothing is
// awaited, which costs nothing per byte). pattern must stay as it is while it is awaited. Unless
// lines are being skipped (the line is then emptied before the next search), the line as it
// stands is taken into the search at once. Allocates only when the pattern is longer than every
// one awaited before.
void await_pattern(const char* pattern);

// The line holds the awaited pattern, within the bytes it keeps.
bool line_holds_pattern();

#endif
