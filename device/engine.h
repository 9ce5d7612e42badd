#ifndef QUILDER_DEVICE_ENGINE_H
#define QUILDER_DEVICE_ENGINE_H

#include <cstdint>
#include <string>
#include <vector>

#include "device/clock.h"
#include "device/connection.h"
#include "device/description.h"

// The session of a simulated device on an accepted connection, from the telnet offers to the
// close, as a DeviceDescription says:
//
//   - the offers go out in one send, then the banner; the client's answers are read like any
//     other input (they change nothing);
//   - with users, the login: login_prompt and password_prompt without line ends, the user's name
//     echoed when the device offers WILL ECHO (IAC WILL 1), the password never, each line end
//     answered with CR LF; a wrong login gets login_failed and a new try, and after login_tries
//     of them the session ends. With users that have no name, only the password is asked. With
//     close_after_password the session ends once a password has come, right or wrong;
//   - then welcome, and the prompt (enable_prompt once enabled), first and after each line typed
//     (after prompt_delay_ms; never with never_prompt); the lines typed are echoed as the name
//     is. A line's words name an exit command (the session ends), a command (its output is
//     sent; a privileged one's only once enabled), enable_command (enable_password asked for
//     with password_prompt, when there is one; enable_failed for a wrong one), length_command
//     and a number (the page length, without an answer) or nothing (a new prompt); anything
//     else gets unknown;
//   - output goes in pages of page_lines lines (0: whole, in one send): after each page that has
//     more behind it, the pager's prompt, no line end, and a wait for a key. A space gives the
//     next page; any other key ends the output (a CR with the LF or NUL behind it). Either way
//     the pager's prompt is erased first, in the description's way;
//   - no input for idle_ms sends idle_message and ends the session.
//
// Input lines end at CR (with an LF or NUL behind it), or at a lone LF. Telnet commands in the
// input (IAC and the bytes of a negotiation or subnegotiation) are not taken as text; IAC IAC is
// the byte 255. Only the bytes 32..126 of a line are kept (and echoed); the others are dropped. A
// command's words may be separated by any number of blanks. Longer lines than 1024 bytes are cut:
// the bytes beyond are neither kept nor echoed.

struct DeviceOutcome {
    bool accepted = false;              // a client connected
    bool logged_in = false;             // a login succeeded
    int32_t failed_logins = 0;          // wrong username or password given
    std::vector<std::string> commands;  // lines taken at the prompt, in order, as kept
    bool said_exit = false;             // the session ended with an exit command
    std::string paging_keys;            // the keys typed at the pager's prompt, in order
    bool timed_out = false;             // the session ended at the idle time-out
    std::string received;               // every byte received from the client, in order
    std::string sent;                   // every byte sent to the client, in order
};

// Runs the session of device on connection (whose record is outcome.received) until the client
// leaves, says an exit command, runs out of login tries, gives a password to a device that
// closes after it or stays idle too long; started is when the device started, for "$(uptime)".
// The connection is left open.
void run_device_session(const DeviceDescription& device, HostConnection& connection,
                        HostClock::time_point started, DeviceOutcome& outcome);

// output with "$(uptime)" and "$(clock)" filled in: the whole minutes from started to now, and
// now as "HH:MM:SS.mmm UTC Www Mmm DD YYYY".
std::string fill_in_output(const std::string& output, HostClock::time_point started);

#endif
