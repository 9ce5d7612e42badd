// Arbitrary bytes as a script file: load_script must read them without fault, and the trigger
// table must hold what a model of the script format, worked over the whole input at once, expects.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "runner/script.h"

namespace {

using fuzz_support::require;

// Longest piece of a line that one read yields.
constexpr size_t PIECE_LIMIT = 255;

struct Pair {
    std::string pattern;
    std::string command;
};

// What lies between the first and the last double quote: empty with one quote, the text itself
// with none.
std::string between_quotes(const std::string& text) {
    const size_t first = text.find('"');
    if (first == std::string::npos) return text;
    const size_t last = text.rfind('"');
    return text.substr(first + 1, last > first ? last - first - 1 : 0);
}

std::vector<Pair> expected_table(const uint8_t* data, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') continue;  // CR LF reads as LF
        text.push_back(static_cast<char>(data[i]));
    }

    std::vector<Pair> table;
    std::string pending;
    for (size_t start = 0; start < text.size();) {
        size_t length = std::min(PIECE_LIMIT, text.size() - start);
        const size_t lf = text.find('\n', start);
        if (lf != std::string::npos && lf - start < length) length = lf - start + 1;
        std::string piece = text.substr(start, length);
        start += length;
        piece.resize(std::min(piece.size(), piece.find('\0')));  // a NUL ends the piece's text
        if (piece.empty()) continue;
        if (piece[0] == '<') {
            pending = piece;
        } else if (piece[0] == '>' && !pending.empty()) {
            table.push_back({between_quotes(pending), between_quotes(piece)});
            pending.clear();
        }
    }
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = fuzz_support::write_scratch("script", data, size);
    require(load_script(path) == 0, "a readable script was refused");

    const std::vector<Pair> expected = expected_table(data, size);
    fuzz_support::TriggerTable loaded = fuzz_support::take_triggers();
    require(loaded.count == static_cast<int32_t>(expected.size()), "wrong number of triggers");
    for (int32_t i = 0; i < loaded.count; ++i) {
        const Trigger& record = loaded.records[i];
        require(expected[static_cast<size_t>(i)].pattern == record.pattern, "wrong pattern");
        require(expected[static_cast<size_t>(i)].command == record.command, "wrong command");
        require(record.skip_lines == 1, "skip_lines is not 1");
    }
    // Each input starts a table of its own, so memory stays bounded however long the run.
    fuzz_support::free_triggers(loaded);
    return 0;
}
