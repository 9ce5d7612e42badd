#ifndef QUILDER_RUNNER_SCRIPT_H
#define QUILDER_RUNNER_SCRIPT_H

#include <cstdint>

// One script entry: the text awaited and the text sent (each an owned copy of its script line,
// cut down to what lay between the line's first and last double quote), and how many received
// line ends to let pass after the firing before matching resumes (1 for every loaded entry).
struct Trigger {
    char* pattern;
    char* command;
    int32_t skip_lines;
};

// The trigger table: trigger_count records, in the order of the command lines that completed
// them. It lives until the process ends; nothing removes or changes a record.
extern Trigger* triggers;
extern int32_t trigger_count;

// Appends one record with private copies of pattern and command (both not null), each run through
// strip_quotes. Aborts the process when memory runs out.
void add_trigger(const char* pattern, const char* command, int32_t skip_lines);

// Cuts text down in place to what lies between its first and last double quote; empty when it
// holds exactly one quote; unchanged when it holds none.
void strip_quotes(char* text);

// Reads the script at path into the trigger table: "<" lines give patterns and ">" lines commands,
// paired in order; every other line is ignored. Lines are read 255 bytes at a time, and CR LF reads
// as LF. 0 when the file was read, whatever it held; -1 when it cannot be opened or is not a file
// that can be read (a directory).
int load_script(const char* path);

#endif
