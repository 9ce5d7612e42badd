#ifndef QUILDER_RUNNER_SESSION_H
#define QUILDER_RUNNER_SESSION_H

#include <csignal>
#include <cstdint>

#include "runner/line.h"

class BufferedSocket;

// Index into triggers of the trigger now awaited; trigger_count once the script is used up.
// 0 at start; raised by one at each firing and never lowered by the session.
extern int32_t next_trigger;
// When not 0, each received WILL, WONT, DO and DONT is printed as "IAC %-5s %03i\n" before any
// reply to it is sent. 0 at start; nothing in the program sets it.
extern int trace_negotiation;

// The number of a signal that asks the run to stop, stored by the entry procedure's handler; 0
// while none has come (at start). The session ends once it is set: a receive that it interrupts
// fails, and it is looked at again before every receive, so a stream that keeps coming or a send
// that it cut short end the session too. It is also looked at before every command and every
// reply: once it is set, nothing more is sent.
extern volatile std::sig_atomic_t stop_signal;

// Runs the telnet session on a connected host until the connection ends, a receive fails or
// stop_signal is set; never closes the connection and never ends because the script is used up.
// Starts with reset_line() and awaits the trigger at next_trigger (both 0 when the program starts).
//
// Receiving: each receive takes whatever has arrived, up to 4096 bytes (BufferedSocket::
// receive_some), and the block is worked through byte by byte, each byte completely (echo,
// line, matching, any command or reply sent) before the next is looked at; a command sequence
// split between two blocks is taken up again after the next receive. When stop_signal is found
// set in the middle of a block, the rest of the block is still echoed (and its commands printed),
// but nothing is sent and no trigger fires; no receive follows.
//
// Negotiation: IAC DO x is answered with IAC WONT x; IAC WILL x with IAC DONT x, except for
// ECHO (1) and SUPPRESS-GO-AHEAD (3), which stay unanswered so that the host goes on echoing;
// WONT and DONT are not answered. Each reply is one send of its three bytes; failed sends are
// ignored. IAC IAC is the data byte 255; any other command is printed as "Command %i\n" and the
// bytes after it are taken as data.
//
// Data: bytes 1..126 are echoed to standard_output (runner/output.h) and added to the line; 0 and
// 127..254 are not. A LF empties the line. After every data byte, while skip_lines is 0 and the
// script is not used up, a line containing the awaited pattern (anywhere; an empty pattern
// always) fires that trigger: its command and CR LF go out together with send_line at once,
// skip_lines takes the trigger's value and next_trigger moves on. Matching follows the line byte
// by byte (a constant amount of work per byte on average, whatever the line's length) with
// exactly the firings of a substring search of line_buffer after every data byte; the awaited
// trigger is brought up to date with the line when it becomes current.
//
// Output: before each receive and each send, standard_output.before_wait(): on a terminal
// everything received so far is shown before the session waits, and the byte that completes a
// pattern before its command goes out.
void run_session(BufferedSocket& host);

#endif
