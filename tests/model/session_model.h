#ifndef QUILDER_TESTS_MODEL_SESSION_MODEL_H
#define QUILDER_TESTS_MODEL_SESSION_MODEL_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A reference model of the session, for the randomized tests and the fuzz targets: the rules
// stated plainly, with the whole line searched after every data byte. It shares no code with the
// session it checks.

namespace session_model {

struct Entry {
    std::string pattern, command;
    int32_t skip_lines;
};
using Script = std::vector<Entry>;

// Failure texts and pager prompts.
struct Answers {
    std::vector<std::string> failures, prompts;
};

struct Outcome {
    std::string transcript;  // what is printed and what is sent, in the order it happens
    std::string printed;     // standard output alone
    std::string replies;     // the bytes sent to the host alone
    int32_t fired = 0;       // entries whose command went out
};

// The session on the whole stream from_host, awaiting script's entries from the first:
//   - IAC IAC is the data byte 255; IAC DO x is answered IAC WONT x; IAC WILL x is answered
//     IAC DONT x unless x is ECHO or SUPPRESS-GO-AHEAD; IAC WONT x and IAC DONT x pass unanswered;
//     IAC and any other byte prints "Command <byte>\n"; a sequence cut off by the end is dropped.
//   - data bytes 1 to 126 and the byte 255 of IAC IAC are printed and join the line, which keeps
//     its newest 4095 bytes; LF empties it and counts down the lines still to skip.
//   - at every byte joining the line: a line that now ends with a failure text ends the session;
//     one that ends with a pager prompt gets a space sent.
//   - after every data byte (not after IAC IAC), when no lines are left to skip: a line that
//     holds the awaited pattern has the command sent with CR LF, the entry's skip_lines to skip,
//     and the next entry awaited.
Outcome run(const Script& script, std::string_view from_host, const Answers& answers = {});

}  // namespace session_model

#endif
