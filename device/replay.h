#ifndef QUILDER_DEVICE_REPLAY_H
#define QUILDER_DEVICE_REPLAY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/connection.h"

// The device's side of a session that quilder -l logged (device/session_log.h), played again:
// what the device sent ("<" and "!<" lines) goes out in order, and at each ">" and "!>" line the
// replay waits for what quilder sent there.

// A part of what quilder must send: bytes, or (any_line set) any bytes up to a CR or LF, for a
// ${NAME} of a command.
struct ReplayPart {
    std::string bytes;
    bool any_line = false;
};

// One step: bytes to send (the "<" and "!<" lines between two of quilder's, in one send), or
// what one ">" or "!>" line says quilder sent.
struct ReplayStep {
    bool send = false;
    std::string bytes;              // send
    std::vector<ReplayPart> parts;  // not send
    size_t line = 0;                // the log line (from 1) of an expected step
    std::string text;               // that line's text, as the log shows it
};

// The steps of the first run in log_text (up to the start line of a second run). "<" texts are
// sent as they are but for a data byte 255, sent as IAC IAC, and a masked value, sent as the text
// ${NAME}; a ${NAME} in a ">" text (of a run with -S) takes any line. "" and *steps set, or what
// is wrong: "LOG:LINE: why" (LOG the name given), or "LOG: line N ...: why" for a line that is
// no log line (read_log_lines).
std::string read_replay(const std::string& log_text, const std::string& log_name,
                        std::vector<ReplayStep>* steps);

// Plays steps on connection, whose record is received: "" when the client sent all that the log
// shows, and nothing more before it ended the connection (within limit_ms of the last step); else
// what went wrong, naming the log line: "LOG:LINE: expected \"...\", came \"...\"" (escaped as
// quilder's messages are; or the connection ended, or nothing came within limit_ms; "LOG: ..."
// when a send failed). A client that sends something else gets nothing more. limit_ms: how long
// the replay waits for the client at each step. Once every step has come, the connection is
// closed orderly (the client's end awaited up to limit_ms); on a fault it is left as it is.
std::string play_replay(const std::vector<ReplayStep>& steps, const std::string& log_name,
                        HostConnection& connection, const std::string& received, int32_t limit_ms);

#endif
