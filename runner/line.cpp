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
    virtual ~LineMatcher() = default;

    void await(const char* pattern) {
        pattern_ = pattern;
        length_ = static_cast<int32_t>(std::strlen(pattern));
        border_.assign(static_cast<size_t>(length_), 0);
        for (int32_t i = 1, k = 0; i < length_; ++i) {
            while (k > 0 && pattern_[i] != pattern_[k]) k = border_[static_cast<size_t>(k - 1)];
            if (pattern_[i] == pattern_[k]) ++k;
            border_[static_cast<size_t>(i)] = k;
        }
        clear();
    }

    void clear() {
        matched_ = 0;
        added_ = 0;
        last_match_end_ = -1;
    }

    void add(char byte) {
        ++added_;
        if (length_ == 0) return;
        matched_ = next_matched(matched_, byte);
        if (matched_ == length_) last_match_end_ = added_;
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
    void pass(int32_t count) { added_ += count; }

    bool found() const {
        if (length_ == 0) return true;
        return last_match_end_ >= 0 && last_match_end_ - length_ >= added_ - LINE_CAPACITY;
    }

private:
    // Takes bytes[from] on in, as add() would one by one, until a match is completed: the index
    // after the byte that completed it, or count. While no part of the pattern is under way,
    // the bytes before the next occurrence of its first byte change nothing and are skipped.
    int32_t walk(const char* bytes, int32_t from, int32_t count) {
        if (length_ == 0) {
            added_ += count - from;
            return count;
        }
        int32_t matched = matched_;
        int32_t at = from;
        bool completed = false;
        while (at < count && !completed) {
            if (matched == 0) {
                const auto rest = static_cast<size_t>(count - at);
                const void* first = std::memchr(bytes + at, pattern_[0], rest);
                if (first == nullptr) {
                    at = count;
                    break;
                }
                at = static_cast<int32_t>(static_cast<const char*>(first) - bytes);
            }
            matched = next_matched(matched, bytes[at++]);
            completed = matched == length_;
        }
        added_ += at - from;
        if (completed) last_match_end_ = added_;
        matched_ = matched;
        return at;
    }

    // The longest prefix of the pattern that ends the line once byte is added, from the one
    // before (matched).
    int32_t next_matched(int32_t matched, char byte) const {
        // After a whole match, carry on from its longest border, so overlapping matches count.
        if (matched == length_) matched = border_[static_cast<size_t>(matched - 1)];
        while (matched > 0 && pattern_[matched] != byte)
            matched = border_[static_cast<size_t>(matched - 1)];
        return pattern_[matched] == byte ? matched + 1 : matched;
    }

    const char* pattern_ = "";
    int32_t length_ = 0;
    std::vector<int32_t> border_;  // border_[i]: longest proper border of the first i + 1 bytes
    int32_t matched_ = 0;          // longest prefix of the pattern that ends the line
    int64_t added_ = 0;            // bytes added since the line was emptied
    int64_t last_match_end_ = -1;  // value of added_ when the latest match was completed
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
