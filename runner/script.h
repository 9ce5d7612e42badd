#ifndef QUILDER_RUNNER_SCRIPT_H
#define QUILDER_RUNNER_SCRIPT_H

#include <cstdint>

// One script entry: the text awaited and the text sent (each a copy of its script line that the
// table keeps, cut down to what lay between the line's first and last double quote; a text equal
// to the record before's is that one's), and how many received line ends to let pass after the
// firing before matching resumes (1 for every loaded entry).
struct Trigger {
    char* pattern;
    char* command;
    int32_t skip_lines;
};

// The trigger table: trigger_count records, in the order of the command lines that completed
// them. It lives until the process ends; nothing removes or changes a record.
extern Trigger* triggers;
extern int32_t trigger_count;

// Appends one record with copies of pattern and command (both not null), each run through
// strip_quotes; a copy equal to the same text of the record before is that record's text (no
// record's text is ever changed, so sharing is never seen). Earlier records may move as the
// array grows; the texts never move. A pair costs its record and its two cut-down texts (none
// for a text repeated from the pair before), and no allocation of its own: the texts are kept,
// NUL-terminated, in blocks of TEXT_BLOCK_SIZE bytes (a longer text in a block of its size).
// Aborts the process when memory runs out: a session must not run on a partial script.
void add_trigger(const char* pattern, const char* command, int32_t skip_lines);
constexpr int32_t TEXT_BLOCK_SIZE = 1 << 17;

// The blocks that hold the texts, for a process that loads table after table (tests, fuzzing)
// and frees each once nothing uses it: take_trigger_texts() hands over every block filled so far
// (texts stored later go into new blocks) and free_trigger_texts() frees what it handed over
// (nullptr: nothing). The program itself never frees its texts.
struct TriggerTexts;
TriggerTexts* take_trigger_texts();
void free_trigger_texts(TriggerTexts* texts);

// The number of the script line (from 1) that gave the pattern of the record at index, as
// load_script read it; 0 for a record that it did not make.
int32_t trigger_pattern_line(int32_t index);
// The same for its command.
int32_t trigger_command_line(int32_t index);

// Cuts text down in place to what lies between its first and last double quote; empty when it
// holds exactly one quote; unchanged when it holds none (marker and line end included).
void strip_quotes(char* text);

// The longest piece of a script line that load_script reads at once (below).
constexpr int32_t SCRIPT_PIECE_SIZE = 255;

// Reads the script at path into the trigger table, appending to it: "<" lines give patterns and
// ">" lines commands; a command line pairs with the last pattern line read since the previous
// pair, and every other line (first byte anything else) is ignored. Texts are plain bytes.
//
// Lines are read as text: CR LF reads as LF before anything else, so a script written with CR LF
// loads exactly like the same script written with LF, wherever its lines break; a lone CR is an
// ordinary byte. A line is read in pieces of at most SCRIPT_PIECE_SIZE bytes, each ending at the
// LF or where they run out; every piece is judged by its own first byte, so the rest of a longer
// line counts as a line of its own. A NUL ends the text of the piece it is in; the bytes after it
// up to the piece's end are dropped and do not start a new line.
//
// 0 when the file was read, whatever it held (a read error ends the reading like the end of the
// file). -1 when it cannot be opened (errno as fopen left it) or is a directory (errno EISDIR);
// the table is then untouched. Anything else that opens is read, a FIFO or a terminal included.
// Aborts the process when memory runs out.
int load_script(const char* path);

// What the loader did with one piece of a script line (see load_script), as a check of the
// script sees it.
struct ScriptPiece {
    enum Use { IGNORED, PATTERN, PAIRED_COMMAND, DROPPED_COMMAND };
    int32_t line;       // number of the file line the piece is part of, from 1
    bool continuation;  // a later piece of a line longer than one piece
    bool continued;     // the line goes on in a further piece
    int32_t length;     // bytes read into the piece, NULs and the LF included
    const char* text;   // the piece up to its first NUL
    Use use;            // PATTERN: now the pending pattern line (replacing any before it)
};
using PieceObserver = void (*)(const ScriptPiece& piece, void* context);

// load_script, telling observer (with context) about every piece in file order, after the piece
// has been taken.
int load_script(const char* path, PieceObserver observer, void* context);

#endif
