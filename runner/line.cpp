#include "runner/line.h"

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
        // After a whole match, carry on from its longest border, so overlapping matches count.
        if (matched_ == length_) matched_ = border_[static_cast<size_t>(matched_ - 1)];
        while (matched_ > 0 && pattern_[matched_] != byte)
            matched_ = border_[static_cast<size_t>(matched_ - 1)];
        if (pattern_[matched_] == byte) ++matched_;
        if (matched_ == length_) last_match_end_ = added_;
    }

    bool found() const {
        if (length_ == 0) return true;
        return last_match_end_ >= 0 && last_match_end_ - length_ >= added_ - LINE_CAPACITY;
    }

private:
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

void add_to_line(char byte) {
    if (line_end - line_buffer == LINE_CAPACITY) {
        // The oldest byte leaves the window; once every LINE_SIZE bytes the window moves back.
        if (line_end == line_store + sizeof line_store - 1) {
            std::memmove(line_store, line_buffer + 1, static_cast<size_t>(LINE_CAPACITY - 1));
            line_buffer = line_store;
            line_end = line_store + LINE_CAPACITY - 1;
        } else {
            ++line_buffer;
        }
    }
    *line_end++ = byte;
    *line_end = '\0';
    matcher.add(byte);
}

void await_pattern(const char* pattern) {
    matcher.await(pattern);
    if (skip_lines != 0) return;
    for (const char* p = line_buffer; p < line_end; ++p) matcher.add(*p);
}

bool line_holds_pattern() { return matcher.found(); }
