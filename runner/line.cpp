#include "runner/line.h"

#include <string.h>  // memmem

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
// Room for two windows of the line: an overlong line slides line_buffer forward one byte at a
// time and is moved back to the front only when the room runs out.
char line_store[2 * LINE_SIZE];
}  // namespace
char* line_buffer = line_store;
char* line_end = line_store;
int32_t skip_lines = 0;

namespace {

constexpr int32_t LINE_CAPACITY = LINE_SIZE - 1;
constexpr char LINE_FEED = '\n';
// Spans shorter than this are searched byte by byte rather than with memmem.
constexpr int32_t SHORT_SPAN = 64;

// The index after the last LF in bytes[from, to), or from when there is none.
int32_t after_last_line_feed(const char* bytes, int32_t from, int32_t to) {
    int32_t start = from;
    for (const char* at = bytes + from;;) {
        at = static_cast<const char*>(
            std::memchr(at, LINE_FEED, static_cast<size_t>(bytes + to - at)));
        if (at == nullptr) return start;
        start = static_cast<int32_t>(++at - bytes);
    }
}

// Finds the awaited pattern in the line with the prefix function of the pattern, one step per
// byte added, so the line is never searched again from its start.
class LineMatcher {
public:
    void await(const char* text) {
        pattern = text;
        length = static_cast<int32_t>(std::strlen(text));
        // A line never holds a LF, so a pattern with one is never found; the search across line
        // ends below relies on patterns without one.
        findable = std::strchr(text, LINE_FEED) == nullptr;
        border.assign(static_cast<size_t>(length), 0);
        for (int32_t i = 1, k = 0; i < length; ++i) {
            while (k > 0 && pattern[i] != pattern[k]) k = border[static_cast<size_t>(k - 1)];
            if (pattern[i] == pattern[k]) ++k;
            border[static_cast<size_t>(i)] = k;
        }
        clear();
    }

    void clear() {
        matched = 0;
        added = 0;
        last_match_end = -1;
    }

    void add(char byte) {
        ++added;
        if (length == 0 || !findable) return;
        matched = next_matched(matched, byte);
        if (matched == length) last_match_end = added;
    }

    // Takes bytes[from, count) in, LF included, as add() would one by one and clear() at each
    // LF, and stops right after a byte that completes a match: the index after it, or count.
    // line_start is set to where the line taken last begins: after the last LF taken, or from.
    // Used while found() does not hold.
    int32_t walk(const char* bytes, int32_t from, int32_t count, int32_t& line_start) {
        int32_t at = from;
        int32_t prefix = matched;
        bool completed = false;
        if (length == 0 || !findable) {
            at = count;
        } else {
            // A match under way is followed byte by byte until it completes or falls apart (a
            // LF always ends it).
            while (at < count && prefix != 0 && !completed) {
                prefix = next_matched(prefix, bytes[at++]);
                completed = prefix == length;
            }
            if (!completed && at < count) at = find_next(bytes, at, count, prefix, completed);
        }
        // The line is what follows the last LF taken.
        line_start = after_last_line_feed(bytes, from, at);
        if (line_start > from) {
            added = at - line_start;
            last_match_end = -1;
        } else {
            added += at - from;
        }
        if (completed) last_match_end = added;
        matched = prefix;
        return at;
    }

    // Takes bytes[0, count) in, LF included, as walk() does, to the end.
    void add_all(const char* bytes, int32_t count) {
        int32_t line_start = 0;
        for (int32_t taken = 0; taken < count;) taken = walk(bytes, taken, count, line_start);
    }

    // Counts bytes that no search will see: the line is emptied before the next one.
    void pass(int32_t count) { added += count; }

    bool found() const {
        if (length == 0) return true;
        return last_match_end >= 0 && last_match_end - length >= added - LINE_CAPACITY;
    }

private:
    // With no match under way at bytes[at], the next match is the first occurrence of the
    // pattern from there on, which lies within one line since the pattern holds no LF: the
    // index after it (completed set, prefix the whole pattern). Without one, the match under way
    // at count began within its last length - 1 bytes (prefix set for it), and count is
    // returned.
    int32_t find_next(const char* bytes, int32_t at, int32_t count, int32_t& prefix,
                      bool& completed) const {
        if (count - at < SHORT_SPAN) return step_to_next(bytes, at, count, prefix, completed);
        const void* hit = memmem(bytes + at, static_cast<size_t>(count - at), pattern,
                                 static_cast<size_t>(length));
        if (hit != nullptr) {
            prefix = length;
            completed = true;
            return static_cast<int32_t>(static_cast<const char*>(hit) - bytes) + length;
        }
        prefix = 0;
        for (int32_t tail = std::max(at, count - length + 1); tail < count; ++tail)
            prefix = next_matched(prefix, bytes[tail]);
        return count;
    }

    // find_next() for a short span, where setting up memmem costs more than it saves: from
    // each occurrence of the pattern's first byte, byte by byte.
    int32_t step_to_next(const char* bytes, int32_t at, int32_t count, int32_t& prefix,
                         bool& completed) const {
        while (at < count && !completed) {
            if (prefix == 0) {
                const void* first =
                    std::memchr(bytes + at, pattern[0], static_cast<size_t>(count - at));
                if (first == nullptr) return count;
                at = static_cast<int32_t>(static_cast<const char*>(first) - bytes);
            }
            prefix = next_matched(prefix, bytes[at++]);
            completed = prefix == length;
        }
        return at;
    }

    // The longest prefix of the pattern that ends the line once byte is added, from the one
    // before (prefix).
    int32_t next_matched(int32_t prefix, char byte) const {
        // After a whole match, carry on from its longest border, so overlapping matches count.
        if (prefix == length) prefix = border[static_cast<size_t>(prefix - 1)];
        while (prefix > 0 && pattern[prefix] != byte)
            prefix = border[static_cast<size_t>(prefix - 1)];
        return pattern[prefix] == byte ? prefix + 1 : prefix;
    }

    const char* pattern = "";
    int32_t length = 0;
    bool findable = true;         // the pattern holds no LF
    std::vector<int32_t> border;  // border[i]: longest proper border of the first i + 1 bytes
    int32_t matched = 0;          // longest prefix of the pattern that ends the line
    int64_t added = 0;            // bytes added since the line was emptied
    int64_t last_match_end = -1;  // value of added when the latest match was completed
};

LineMatcher matcher;

}  // namespace

namespace {

void empty_store() {
    line_buffer = line_store;
    line_end = line_buffer;
    *line_end = '\0';
}

}  // namespace

void reset_line() {
    empty_store();
    matcher.clear();
    if (skip_lines != 0) --skip_lines;
}

namespace {

// Stores count bytes behind the line; of an overlong line only the newest LINE_CAPACITY bytes
// stay. The window moves forward over the store and back to its front when the room runs out.
void store_in_line(const char* bytes, int32_t count) {
    if (line_end - line_buffer + count <= LINE_CAPACITY &&
        line_end + count < line_store + sizeof line_store) {
        std::memcpy(line_end, bytes, static_cast<size_t>(count));
        line_end += count;
        *line_end = '\0';
        return;
    }
    if (count > LINE_CAPACITY) {
        bytes += count - LINE_CAPACITY;
        count = LINE_CAPACITY;
    }
    const auto kept = std::min(static_cast<int32_t>(line_end - line_buffer), LINE_CAPACITY - count);
    line_buffer = line_end - kept;
    if (line_end + count > line_store + sizeof line_store - 1) {
        std::memmove(line_store, line_buffer, static_cast<size_t>(kept));
        line_buffer = line_store;
        line_end = line_store + kept;
    }
    std::memcpy(line_end, bytes, static_cast<size_t>(count));
    line_end += count;
    *line_end = '\0';
}

}  // namespace

void add_to_line(char byte) {
    if (byte == LINE_FEED) {
        reset_line();
        return;
    }
    store_in_line(&byte, 1);
    // While lines are skipped, the line is emptied before the next search.
    if (skip_lines != 0)
        matcher.pass(1);
    else
        matcher.add(byte);
}

void add_to_line(const char* bytes, int32_t count) {
    int32_t from = 0;
    // Up to the line end that ends the skipping, only the line ends count.
    while (skip_lines != 0 && from < count) {
        const void* line_feed =
            std::memchr(bytes + from, LINE_FEED, static_cast<size_t>(count - from));
        if (line_feed == nullptr) {
            store_in_line(bytes + from, count - from);
            matcher.pass(count - from);
            return;
        }
        from = static_cast<int32_t>(static_cast<const char*>(line_feed) - bytes) + 1;
        reset_line();
    }
    if (from >= count) return;
    // Of the lines that end among the bytes, nothing stays: the line is what follows the last LF.
    const int32_t line_start = after_last_line_feed(bytes, from, count);
    if (line_start > from) reset_line();
    store_in_line(bytes + line_start, count - line_start);
    matcher.add_all(bytes + line_start, count - line_start);
}

int32_t add_to_line_until_found(const char* bytes, int32_t count) {
    int32_t taken = 0;
    while (taken < count) {
        if (skip_lines != 0) {
            // A line being skipped is not searched: on to its end.
            const void* line_feed =
                std::memchr(bytes + taken, LINE_FEED, static_cast<size_t>(count - taken));
            const int32_t end =
                line_feed == nullptr
                    ? count
                    : static_cast<int32_t>(static_cast<const char*>(line_feed) - bytes) + 1;
            add_to_line(bytes + taken, end - taken);
            taken = end;
        } else if (matcher.found()) {
            // A match found before may still be in the line after the next byte (or be pushed
            // out by it, or end with the line); the empty pattern is found after every byte.
            add_to_line(bytes[taken++]);
        } else {
            // Only a match completed from now on can be found. Lines that end before it are
            // searched but not stored: the line is what follows the last LF taken.
            int32_t line_start = taken;
            const int32_t stop = matcher.walk(bytes, taken, count, line_start);
            if (line_start > taken) empty_store();
            store_in_line(bytes + line_start, stop - line_start);
            taken = stop;
        }
        if (skip_lines == 0 && matcher.found()) return taken;
    }
    return std::max(count, 0);
}

void await_pattern(const char* pattern) {
    matcher.await(pattern);
    if (skip_lines != 0) return;
    for (const char* p = line_buffer; p < line_end; ++p) matcher.add(*p);
}

bool line_holds_pattern() { return matcher.found(); }
