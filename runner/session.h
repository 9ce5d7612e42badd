#ifndef QUILDER_RUNNER_SESSION_H
#define QUILDER_RUNNER_SESSION_H

#include <csignal>
#include <cstdint>

class BufferedSocket;

// The current received line: the data bytes 1..126 (and 255 from IAC IAC) since the last LF,
// NUL-terminated; line_end points at the NUL. A line longer than LINE_SIZE - 1 bytes keeps its
// most recent LINE_SIZE - 1 bytes: each further byte pushes the oldest out, so the line never
// overflows and the pattern search always covers the newest bytes. Every byte is still echoed.
// line_buffer points at the line's first byte: within a store of twice LINE_SIZE bytes, an
// overlong line moves its window forward one byte at a time and back to the front of the store
// only when the room runs out, so the work per byte stays constant.
constexpr int32_t LINE_SIZE = 4096;
extern char* line_buffer;
extern char* line_end;
// Line ends still to let pass before matching resumes; 0 means matching is active. 0 at start.
extern int32_t skip_lines;
// Index into triggers of the trigger now awaited; trigger_count once the script is used up.
// 0 at start; raised by one at each firing and never lowered by the session.
extern int32_t next_trigger;
// When not 0, each received WILL, WONT, DO and DONT is printed as "IAC %-5s %03i\n" before any
// reply to it is sent. 0 at start; nothing in the program sets it.
extern int trace_negotiation;

// The number of a signal that asks the run to stop, stored by the entry procedure's handler; 0
// while none has come (at start). The session ends once it is set: a receive that it interrupts
// fails, and it is looked at again before every receive, so a stream that keeps coming or a send
// that it cut short end the session too.
extern volatile std::sig_atomic_t stop_signal;

// Empties the line, and lets one line end pass when skip_lines is not 0.
void reset_line();

// Runs the telnet session on a connected host until the connection ends, a receive fails or
// stop_signal is set; never closes the connection and never ends because the script is used up.
// Starts with reset_line() and awaits the trigger at next_trigger (both 0 when the program starts).
//
// Negotiation: IAC DO x is answered with IAC WONT x; IAC WILL x with IAC DONT x, except for
// ECHO (1) and SUPPRESS-GO-AHEAD (3), which stay unanswered so that the host goes on echoing;
// WONT and DONT are not answered. Each reply is one send of its three bytes; failed sends are
// ignored. IAC IAC is the data byte 255; any other command is printed as "Command %i\n" and the
// bytes after it are taken as data.
//
// Data: bytes 1..126 are echoed to standard output, one printf("%c") each, and added to the line;
// 0 and 127..254 are not. A LF empties the line. After every data byte, while skip_lines is 0 and
// the script is not used up, a line containing the awaited pattern (anywhere; an empty pattern
// always) fires that trigger: its command goes out with send_line at once, skip_lines takes the
// trigger's value and next_trigger moves on. Matching follows the line byte by byte (a constant
// amount of work per byte on average, whatever the line's length) with exactly the firings of a
// substring search of line_buffer after every data byte; the awaited trigger is brought up to
// date with the line when it becomes current.
void run_session(BufferedSocket& host);

#endif
