#ifndef QUILDER_RUNNER_ESCAPE_H
#define QUILDER_RUNNER_ESCAPE_H

#include <string>

// A text as the program's messages and listings show a pattern or a command, without the quotes
// around it: backslash and double quote as \\ and \", CR, LF and tab as \r, \n and \t, every
// other byte below 32 and every byte from 127 up as \xHH (two lower-case hex digits); all else as
// it is. Two texts differ exactly when their escaped forms do.
std::string escape_text(const char* text);

#endif
