// Arbitrary texts and an arbitrary line stream for the set of texts: what it finds at every byte,
// stepped and walked in pieces, must be what a search of the line after every byte finds.
//
// Input: the first byte picks the row budget (0 to 255 entries, so that most automata have
// states beyond their full rows); then texts, each ended by a NUL; after an empty text (two NULs
// in a row) the stream, of which the bytes a received line holds (1..126, 255) are fed.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "runner/text_set.h"
#include "tests/model/text_set_model.h"

namespace {

using fuzz_support::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int32_t budget = data[0];
    std::vector<std::string> texts;
    size_t at = 1;
    for (;;) {
        std::string text;
        while (at < size && data[at] != 0) text.push_back(static_cast<char>(data[at++]));
        ++at;
        if (text.empty() || at >= size) break;
        texts.push_back(text);
    }
    std::string stream;
    for (; at < size; ++at) {
        const uint8_t byte = data[at];
        if ((byte >= 1 && byte <= 126) || byte == 255) stream.push_back(static_cast<char>(byte));
    }
    std::vector<const char*> pointers;
    for (const std::string& text : texts) pointers.push_back(text.c_str());

    TextSet stepping(pointers, budget);
    TextSet walking(pointers, budget);
    text_set_model::Line line(texts);
    size_t walked_to = 0;
    int32_t walked_text = TextSet::NONE;
    for (size_t i = 0; i < stream.size(); ++i) {
        const char byte = stream[i];
        const int32_t expected = line.add(byte);
        require(stepping.step(byte) == expected, "a step disagrees with the line's search");
        // The walk goes on in pieces of up to 13 bytes; each stop is checked when it is reached.
        if (walked_to == i) {
            const auto piece = static_cast<int32_t>(std::min<size_t>(13, stream.size() - i));
            const TextSet::Walk walk = walking.walk(stream.data() + i, piece);
            require(walk.taken >= 1 && walk.taken <= piece, "a walk took no byte or too many");
            require(walk.text != TextSet::NONE || walk.taken == piece, "a walk stopped early");
            walked_to = i + static_cast<size_t>(walk.taken);
            walked_text = walk.text;
        }
        if (walked_to == i + 1) {
            require(walked_text == expected, "a walk's stop disagrees with the line's search");
        } else {
            require(expected == TextSet::NONE, "a walk went past a text");
        }
    }
    return 0;
}
