#ifndef QUILDER_RUNNER_CHECK_H
#define QUILDER_RUNNER_CHECK_H

#include <string>

// What a check of a script found (quilder -n).
struct ScriptCheck {
    // 0 without warnings, 1 with any, -1 when the file cannot be read (error then says why).
    int status = 0;
    // The pairs as a session plays them, one line each: "N: \"PATTERN\" -> \"COMMAND\"\n",
    // numbered from 1, both texts escaped (escape_text).
    std::string listing;
    // One line for every piece of the script that the loader drops or takes in a way a writer
    // rarely means, "FILE:LINE: what happens\n" (FILE as named), in the order the lines are read
    // (what a pattern holds is told when its command line is read, a replaced pattern when the
    // line that replaces it is, a pattern left at the end after the last line); and
    // "FILE: no pairs ...\n" last for a script that makes no pair.
    std::string warnings;
    std::string error;
};

// Loads the script at path into the trigger table, as a run does, and checks it. Contacts
// nobody and prints nothing.
ScriptCheck check_script(const char* path);

#endif
