#ifndef QUILDER_RUNNER_ESCAPE_H
#define QUILDER_RUNNER_ESCAPE_H

#include <cstddef>
#include <string>

// A text as the program's messages and listings show a pattern or a command, without the quotes
// around it: backslash and double quote as \\ and \", CR, LF and tab as \r, \n and \t, every
// other byte below 32 and every byte from 127 up as \xHH (two lower-case hex digits); all else as
// it is. Two texts differ exactly when their escaped forms do.
std::string escape_text(const char* text);

// As escape_text, for count bytes that may hold NULs, appended to escaped; with dollar, "$" is
// written \x24 as well (a log that shows ${NAME} for a secret, so that a "$" the host sent cannot
// be taken for one).
void escape_bytes(const char* bytes, size_t count, bool dollar, std::string& escaped);
// As escape_bytes, up to and including the first LF: the number of bytes taken.
size_t escape_line(const char* bytes, size_t count, bool dollar, std::string& escaped);

#endif
