#ifndef QUILDER_RUNNER_TEXT_SET_H
#define QUILDER_RUNNER_TEXT_SET_H

#include <cstddef>
#include <cstdint>
#include <vector>

// A set of texts looked for in the current received line all at once, one step per byte added to
// the line: the answer for each byte is whether it completes an occurrence of one of the texts,
// that is, whether the line now ends with one. Each occurrence is reported once, at its last
// byte; overlapping occurrences each at their own.
//
// The set follows the line as it is built: it is fed exactly the bytes added to the line (the
// data bytes 1..126 and 255), a LF empties it as it empties the line, and reset() is called
// wherever else the line is emptied. An overlong line keeps its newest LINE_SIZE - 1 bytes; a
// text that fits in them (text_fault() allows no other) always lies wholly within them when it
// is completed, so the answers are those of a search of the line after every byte.
//
// Memory stays in proportion to the texts' total length however many and long they are; a row
// budget of table entries buys speed for the states nearest the start.
class TextSet {
public:
    // The number of table entries kept in full rows (4 bytes each).
    static constexpr int32_t DEFAULT_ROW_BUDGET = 16384;
    // The answer for a byte that completes no text.
    static constexpr int32_t NONE = -1;

    // texts: NUL-terminated; those for which text_fault() is not null are never found. A text's
    // index is its place in texts; the texts need not outlive the set. An empty set finds
    // nothing. row_budget: at least one row is always full.
    explicit TextSet(const std::vector<const char*>& texts,
                     int32_t row_budget = DEFAULT_ROW_BUDGET);

    // Why text can never be found in a received line, or null when it can: it is empty, it holds
    // a byte that the line never holds (0, LF, 127..254), or it is longer than the line keeps.
    static const char* text_fault(const char* text);

    bool empty() const { return text_count == 0; }

    // The line has been emptied.
    void reset() { walk_code = 0; }

    // Takes one byte added to the line (a LF empties the line, as reset()). Returns the lowest
    // index of the texts whose occurrence it completes, or NONE.
    int32_t step(char byte) {
        walk_code = next_code(walk_code & ~FINAL, classes[static_cast<unsigned char>(byte)]);
        return (walk_code & FINAL) != 0 ? first_text[static_cast<size_t>(state_of(walk_code))]
                                        : NONE;
    }

    // Where a walk over bytes stopped.
    struct Walk {
        int32_t taken;  // bytes taken
        int32_t text;   // what step() answered for the last byte taken: a text's index or NONE
    };
    // Takes bytes[0, count) on, as step() would one by one, and stops right after the first
    // byte that completes an occurrence: {its index + 1, the text}, or {count, NONE} when none
    // does ({0, NONE} for a count of 0 or less).
    Walk walk(const char* bytes, int32_t count);

    // Whether a text can hold the bytes a b at one of its first stride places (an a at the
    // place, b behind it; a text that ends at a: any b).
    bool may_hold(unsigned char a, unsigned char b) const {
        const unsigned pair = (a & 127U) << 7 | (b & 127U);
        return ((sample_pairs[pair >> 6] >> (pair & 63)) & 1) != 0;
    }

private:
    // A state as the walk holds it: the offset of its row (state * class_count), with FINAL set
    // when a text ends there. A state beyond the full rows has the offset it would have.
    static constexpr uint32_t FINAL = 1U << 31;
    uint32_t code_of(int32_t state) const {
        return static_cast<uint32_t>(state * class_count) |
               (first_text[static_cast<size_t>(state)] != NONE ? FINAL : 0);
    }
    int32_t state_of(uint32_t code) const {
        return static_cast<int32_t>((code & ~FINAL) / static_cast<uint32_t>(class_count));
    }
    // The successor of a state (its code without FINAL) for a byte class.
    uint32_t next_code(uint32_t code, int32_t byte_class) const {
        if (code < full_end) return rows[code + static_cast<uint32_t>(byte_class)];
        return next_code_sparse(state_of(code), byte_class);
    }
    uint32_t next_code_sparse(int32_t state, int32_t byte_class) const;
    int32_t edge_target(int32_t state, int32_t byte_class) const;

    int32_t text_count = 0;
    int32_t class_count = 1;
    uint8_t classes[256] = {};  // byte -> class; 0 for bytes in no text
    // A walk with no match under way looks at one pair of bytes in every stride: each text is
    // at least stride + 1 bytes long (stride at most MAX_STRIDE, at least 1), so one of its
    // first stride places holds a pair that is looked at, and where that pair is in no text's
    // first stride places no text can begin at any of the stride places before it.
    static constexpr int32_t MAX_STRIDE = 4;
    int32_t stride = 1;
    // Bit ((a & 127) << 7 | (b & 127)) is set when some text holds the bytes a b at one of its
    // first stride places (or ends at a there); the bytes of a line keep their values apart in 7
    // bits, since 127 is never one.
    uint64_t sample_pairs[128 * 128 / 64] = {};
    int32_t full_row_count = 0;
    uint32_t full_end = 0;              // full_row_count * class_count
    std::vector<uint32_t> rows;         // rows[state * class_count + class]: the next code
    std::vector<int32_t> first_text;    // per state: lowest index of a text that ends there
    std::vector<int32_t> fall_backs;    // per state: the state of its longest proper suffix
    std::vector<int32_t> edges_begin;   // per state + 1: its edges in edge_classes/edge_targets
    std::vector<uint8_t> edge_classes;  // sorted by class within a state
    std::vector<int32_t> edge_targets;
    uint32_t walk_code = 0;
};

#endif
