/*
 * Turns a whole script into pattern and command pairs: pairs first rewrites the line ends, then
 * cuts the text into pieces in one pass, and between_quotes strips both halves of a pair to their
 * content.
 */
#include "tests/model/script_model.h"

#include <algorithm>

namespace script_model {

namespace {

constexpr size_t PIECE_LIMIT = 255;

}  // namespace

std::string between_quotes(const std::string& text) {
    const size_t first = text.find('"');
    if (first == std::string::npos) return text;
    const size_t last = text.rfind('"');
    return text.substr(first + 1, last > first ? last - first - 1 : 0);
}

std::vector<Pair> pairs(std::string_view file) {
    std::string text;
    for (size_t i = 0; i < file.size(); ++i) {
        if (file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n') continue;
        text.push_back(file[i]);
    }

    std::vector<Pair> table;
    std::string pending;
    for (size_t start = 0; start < text.size();) {
        size_t length = std::min(PIECE_LIMIT, text.size() - start);
        const size_t lf = text.find('\n', start);
        // The LF counts towards the limit: a line of 255 bytes plus its LF gives one full piece
        // and then a piece of LF alone, which is passed over and leaves pending as it was.
        if (lf != std::string::npos && lf - start < length) length = lf - start + 1;
        std::string piece = text.substr(start, length);
        start += length;
        piece.resize(std::min(piece.size(), piece.find('\0')));
        if (piece.empty()) continue;
        if (piece[0] == '<') {
            // A second pattern line in a row replaces the first.
            pending = piece;
        } else if (piece[0] == '>' && !pending.empty()) {
            table.push_back({between_quotes(pending), between_quotes(piece)});
            pending.clear();
        }
    }
    return table;
}

}  // namespace script_model
