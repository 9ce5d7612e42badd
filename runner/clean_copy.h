#ifndef QUILDER_RUNNER_CLEAN_COPY_H
#define QUILDER_RUNNER_CLEAN_COPY_H

#include <cstdint>
#include <string>
#include <vector>

class Masker;
class Output;

// The transcript as a terminal would have shown it, line by line (quilder -c): the echoed bytes
// are drawn into the current line, and each line is written to the output when it ends, with a
// LF and without trailing blanks.
//
// In a line: a backspace moves back one column (never before the line's start); a CR that no LF
// follows returns to the line's start; text overwrites from the cursor (a column beyond the line's
// end is reached through blanks); ESC [ n D and ESC [ n C move left and right (n 1 when left out);
// ESC [ K and ESC [ 0 K erase from the cursor to the end, ESC [ 1 K from the start to the cursor,
// ESC [ 2 K the whole line. Every other control sequence (ESC [, parameters, intermediates and a
// final byte; ESC and one other byte) is dropped, and so are the control bytes below 32 but TAB,
// which is kept as a column of its own, and the bytes 127..254. The byte 255 is a column like any
// text. A CR LF ends a line as a LF does. Inside ESC [ a byte that is no parameter, intermediate
// or final byte ends the sequence and is taken as it is.
//
// A pager prompt answered where it was drawn (prompt_answered) leaves nothing behind: when its
// line is written, its columns are removed if they still hold the prompt, so that text drawn over
// it, or before it, stays.
//
// A line is held up to LINE_LIMIT bytes: past that, what is held is written out as it is (no
// blanks taken off, no LF) and the line goes on from there, so memory stays flat for a stream
// without line ends.
class CleanCopy {
public:
    static constexpr size_t LINE_LIMIT = 64 * 1024;

    // Writes into output, which stays the caller's; through masker when one is set.
    explicit CleanCopy(Output& output);
    void set_masker(Masker* masking) { masker = masking; }
    CleanCopy(const CleanCopy&) = delete;
    CleanCopy& operator=(const CleanCopy&) = delete;

    // Takes count echoed bytes.
    void take(const char* bytes, int32_t count);
    // The pager prompt text has just been drawn: its last byte was the last one taken.
    void prompt_answered(const char* text);
    // Writes what is left of the current line as a line (the end of the run): without its
    // trailing blanks and with a LF, also when the host did not end it; nothing when it is
    // empty and no pager prompt was drawn in it.
    void finish();

private:
    // Where the bytes stand between calls: in text, after a CR, or inside an escape sequence.
    enum class State { TEXT, CR, ESCAPE, CSI };

    void take_byte(unsigned char byte);
    void draw(const char* text, size_t count);
    void control_sequence(unsigned char final_byte);
    void end_line(bool line_end);
    // Writes a line that has ended, without its trailing blanks, and its LF.
    void write_line(const char* text, size_t count);

    void emit(const char* text, size_t count);

    Output& out;
    Masker* masker = nullptr;
    State state = State::TEXT;
    std::string line;
    size_t cursor = 0;
    // The parameter of the control sequence under way, and whether it has other bytes than digits.
    uint32_t parameter = 0;
    bool parameter_given = false;
    bool plain_parameter = true;
    // The pager prompts drawn in this line: where they started and what they were.
    struct Prompt {
        size_t start;
        std::string text;
    };
    std::vector<Prompt> prompts;
};

#endif
