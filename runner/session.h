#ifndef QUILDER_RUNNER_SESSION_H
#define QUILDER_RUNNER_SESSION_H

#include <cstdint>

class BufferedSocket;

// The current received line: the data bytes 1..126 (and 255 from IAC IAC) since the last LF,
// NUL-terminated; line_end points at the NUL.
constexpr int32_t LINE_SIZE = 4096;
extern char line_buffer[LINE_SIZE];
extern char* line_end;
// Line ends still to let pass before matching resumes; 0 means matching is active.
extern int32_t skip_lines;
// Index into triggers of the trigger now awaited; trigger_count once the script is used up.
extern int32_t next_trigger;
// When not 0, each received WILL, WONT, DO and DONT is printed as "IAC %-5s %03i\n".
extern int trace_negotiation;

// Empties the line, and lets one line end pass when skip_lines is not 0.
void reset_line();

// Runs the telnet session on a connected host until the connection ends or a receive fails:
// refuses options, echoes text bytes to standard output, and sends each trigger's command with
// CR LF the moment the current line contains its pattern.
void run_session(BufferedSocket& host);

#endif
