#ifndef QUILDER_RUNNER_SESSION_H
#define QUILDER_RUNNER_SESSION_H

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "runner/line.h"

class BufferedSocket;
class CleanCopy;
class EventLog;
class Masker;

// Index into triggers of the trigger now awaited; trigger_count once the script is used up.
// 0 at start; raised by one at each firing and never lowered by the session.
extern int32_t next_trigger;
// When not 0, each received WILL, WONT, DO and DONT is printed as "IAC %-5s %03i\n" before any
// reply to it is sent. 0 at start; nothing in the program sets it.
extern int trace_negotiation;

// The number of a signal that asks the run to stop, stored by the entry procedure's handler; 0
// while none has come (at start). The session ends once it is set: a receive that it interrupts
// fails (the handler also shuts the connection down), and it is looked at again before every
// receive, so a stream that keeps coming or a send that it cut short end the session too. It is
// also looked at before every command and every reply: once it is set, nothing more is sent.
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
// bytes after it (a subnegotiation's included) are taken as data.
//
// Data: bytes 1..126, and the 255 of an IAC IAC, are echoed to standard_output (runner/output.h)
// and added to the line; 0 and 127..254 are not. A LF empties the line. After every data byte but
// the 255 of an IAC IAC (after which the pattern is next looked at with the following data byte),
// while skip_lines is 0 and the script is not used up, a line containing the awaited pattern
// (anywhere; an empty pattern always) fires that trigger: its command and CR LF go out together
// (BufferedSocket::send_line_within) at once, skip_lines takes the trigger's value and
// next_trigger moves on; at most one trigger fires at a byte. The firings are those of a substring
// search of line_buffer after each of those bytes, at a constant amount of work per byte on
// average, whatever the line's length.
//
// Output: before each receive and each send, standard_output.before_wait(): on a terminal
// everything received so far is shown before the session waits, and the byte that completes a
// pattern before its command goes out.
void run_session(BufferedSocket& host);

// How a session ended.
enum class SessionEnd {
    CLOSED,          // the host closed the connection; or, with a time-out, the script was used
                     // up and the host sent nothing for that long
    BROKEN,          // a receive, or the wait for one under a time-out, failed
                     // (SessionResult::error says why): the connection ended
    TIMED_OUT,       // the awaited pattern did not come within the time-out
    SEND_TIMED_OUT,  // with a time-out, the host took nothing of a send for that long
    STOPPED,         // stop_signal was set
    FAILED,          // a failure text was seen (SessionResult::failure_text tells which)
};

// What the session hands back. The pair awaited at the end is next_trigger.
struct SessionResult {
    SessionEnd end = SessionEnd::CLOSED;
    // BROKEN: the errno of the receive (or wait) that failed.
    int error = 0;
    // FAILED: the index into SessionLimits::failure_texts of the text seen.
    int32_t failure_text = -1;
    // SEND_TIMED_OUT: the send was of the awaited pair's command (true) or of a telnet answer or
    // a pager's space (false); a command that did not go out in full does not move the script on.
    bool sending_command = false;
    // What came last: the newest bytes added to the line, line ends included, as the line holds
    // them: at least SessionLimits::recent_bytes of them when as many came (the session keeps a
    // power of two); recent_cut when older ones came before them.
    std::string recent;
    bool recent_cut = false;
    // The bytes received in all, telnet commands included.
    int64_t received = 0;
    // The awaited pattern stands in the rest of the line after the last firing, which is not
    // searched (as far as the line keeps that rest).
    bool pattern_in_skipped_rest = false;
};

// What the command line asks of a session beyond the script, as plain values.
struct SessionLimits {
    // When above 0, the longest wait in milliseconds: for each awaited pattern, counted from the
    // moment it became awaited (the start of the session, or the firing of the one before),
    // whatever the host sends meanwhile; once the script is used up, for the host's next byte
    // (any byte, telnet commands included), after which the session ends as if the host had
    // closed; and for each send, for the host to take more of it, each wait from the last byte
    // it took (SEND_TIMED_OUT). The clock
    // stands still while the output waits for its reader (Output::time_writing()), so a slow
    // reader is never taken for a silent host. When the wait is over, whatever the connection
    // holds by then is still taken, without waiting, and worked through (a pattern in it fires
    // and the wait starts again); only then has it timed out.
    int32_t timeout_ms = 0;
    // Failure texts: at the first byte that completes one of them in the line (any data byte,
    // while lines are skipped and once the script is used up too), before the awaited pattern is
    // looked at for that byte, the session ends (FAILED): nothing more is echoed or sent, and
    // the trigger awaited does not fire, not even when that byte completes its pattern too.
    std::vector<const char*> failure_texts;
    // Pager prompts: at each byte that completes an occurrence of one of them in the line (any
    // data byte, for the whole session), one space goes out, no line end, before the awaited
    // pattern is looked at for that byte. No trigger moves on and no line is skipped; the wait
    // for the awaited pattern starts again. A text that is both is a failure text.
    std::vector<const char*> pager_prompts;
    // Each text is found as a substring of the line (runner/text_set.h); texts for which
    // TextSet::text_fault() is not null are never found. They stay as they are for the session.
    //
    // When not null, everything echoed (and the lines of "Command N" and the trace) goes through
    // this clean copy rather than straight to standard_output, and each pager prompt answered is
    // told to it; matching is the same either way. It stays the caller's, who finishes it.
    CleanCopy* clean_copy = nullptr;
    // When not null, what is echoed goes through this masker, which writes every secret's value
    // as ${NAME}; with a clean copy the session hands its bytes to the clean copy alone, and the
    // caller wires that one's output into the masker (CleanCopy::set_masker). It stays the
    // caller's.
    Masker* masker = nullptr;
    // When not null, the run's log (runner/event_log.h): every data byte, telnet command, answer,
    // firing, pager space and failure text is told to it, and it is written before each wait.
    // shown_commands, when not null, holds the commands as the log shows them (their secrets as
    // ${NAME}), by the triggers' index. Both stay the caller's.
    EventLog* log = nullptr;
    const std::vector<std::string>* shown_commands = nullptr;
    // How many of the newest bytes added to the line the session keeps at least, for
    // SessionResult::recent.
    int32_t recent_bytes = 128;
};

// run_session(host) with limits; tells how the session ended. A receive that fails (but for a
// signal's EINTR) ends the session as BROKEN; without limits that is as good as the host's close.
SessionResult run_session(BufferedSocket& host, const SessionLimits& limits);

#endif
