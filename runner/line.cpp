#include "runner/line.h"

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

// Finds the awaited pattern in the line with the prefix function of the pattern, one step per
// byte added, so the line is never searched again from its start.
class LineMatcher {
public:
    void await(const char* text) {
        pattern = text;
        length = static_cast<int32_t>(std::strlen(text));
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
        if (length == 0) return;
        matched = next_matched(matched, byte);
        if (matched == length) last_match_end = added;
    }

    // Takes bytes in until found() holds: the number taken, count when it never does.
    int32_t add_until_found(const char* bytes, int32_t count) {
        int32_t taken = 0;
        while (taken < count) {
            // A match found before may still be in the line after the next byte (or be pushed
            // out by it); otherwise only a match completed from now on can be found.
            if (found())
                add(bytes[taken++]);
            else
                taken = walk(bytes, taken, count);
            if (found()) return taken;
        }
        return count;
    }

    void add_all(const char* bytes, int32_t count) {
        for (int32_t taken = 0; taken < count;) taken = walk(bytes, taken, count);
    }

    // Counts bytes that no search will see: the line is emptied before the next one.
    void pass(int32_t count) { added += count; }

    bool found() const {
        if (length == 0) return true;
        return last_match_end >= 0 && last_match_end - length >= added - LINE_CAPACITY;
    }

private:
    // Takes bytes[from] on in, as add() would one by one, until a match is completed: the index
    // after the byte that completed it, or count. While no part of the pattern is under way,
    // the bytes before the next occurrence of its first byte change nothing and are skipped.
    int32_t walk(const char* bytes, int32_t from, int32_t count) {
        if (length == 0) {
            added += count - from;
            return count;
        }
        int32_t prefix = matched;
        int32_t at = from;
        bool completed = false;
        while (at < count && !completed) {
            if (prefix == 0) {
                const auto rest = static_cast<size_t>(count - at);
                const void* first = std::memchr(bytes + at, pattern[0], rest);
                if (first == nullptr) {
                    at = count;
                    break;
                }
                at = static_cast<int32_t>(static_cast<const char*>(first) - bytes);
            }
            prefix = next_matched(prefix, bytes[at++]);
            completed = prefix == length;
        }
        added += at - from;
        if (completed) last_match_end = added;
        matched = prefix;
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
    std::vector<int32_t> border;  // border[i]: longest proper border of the first i + 1 bytes
    int32_t matched = 0;          // longest prefix of the pattern that ends the line
    int64_t added = 0;            // bytes added since the line was emptied
    int64_t last_match_end = -1;  // value of added when the latest match was completed
};

LineMatcher matcher;

}  // namespace

void reset_line() {
    line_buffer = line_store;
    line_end = line_buffer;
    *line_end = '\0';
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
    store_in_line(&byte, 1);
    matcher.add(byte);
}

void add_to_line(const char* bytes, int32_t count) {
    if (count <= 0) return;
    store_in_line(bytes, count);
    // While lines are skipped, the line is emptied before the next search.
    if (skip_lines != 0) {
        matcher.pass(count);
        return;
    }
    matcher.add_all(bytes, count);
}

int32_t add_to_line_until_found(const char* bytes, int32_t count) {
    if (count <= 0) return 0;
    const int32_t taken = matcher.add_until_found(bytes, count);
    store_in_line(bytes, taken);
    return taken;
}

void await_pattern(const char* pattern) {
    matcher.await(pattern);
    if (skip_lines != 0) return;
    for (const char* p = line_buffer; p < line_end; ++p) matcher.add(*p);
}

bool line_holds_pattern() { return matcher.found(); }
