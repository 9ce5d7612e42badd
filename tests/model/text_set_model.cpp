/*
 * Feeds a stream byte by byte to a single Line, whose kept text carries over between calls, and
 * records an index or NONE for each byte.
 */
#include "tests/model/text_set_model.h"

namespace text_set_model {

int32_t Line::add(char byte) {
    if (byte == '\n') {
        line.clear();
        return NONE;
    }
    line += byte;
    if (line.size() > KEPT) line.erase(0, line.size() - KEPT);
    // Ascending order makes the lowest index win: with the texts "b" and "ab", the line "ab" gives
    // 0.
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        if (!text.empty() && line.size() >= text.size() &&
            line.compare(line.size() - text.size(), text.size(), text) == 0)
            return static_cast<int32_t>(i);
    }
    return NONE;
}

std::vector<int32_t> answers(const std::vector<std::string>& texts, const std::string& stream) {
    Line line(texts);
    std::vector<int32_t> found;
    found.reserve(stream.size());
    for (const char byte : stream) found.push_back(line.add(byte));
    return found;
}

}  // namespace text_set_model
