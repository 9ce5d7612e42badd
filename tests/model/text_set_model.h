#ifndef QUILDER_TESTS_MODEL_TEXT_SET_MODEL_H
#define QUILDER_TESTS_MODEL_TEXT_SET_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A reference model of the set of texts (failure texts and pager prompts) that the session looks
// for in the received line: after every byte, a plain search of the line as it stands. It shares
// no code with the set it checks.

namespace text_set_model {

constexpr int32_t NONE = -1;
// The newest bytes of an overlong line that the line keeps.
constexpr size_t KEPT = 4095;

// The received line, byte by byte: a LF empties it; it keeps its newest KEPT bytes.
class Line {
public:
    explicit Line(std::vector<std::string> searched) : texts(std::move(searched)) {}
    // Adds byte; the lowest index of the texts (empty ones are never found) that the line now
    // ends with, within the bytes kept, or NONE.
    int32_t add(char byte);

private:
    std::vector<std::string> texts;
    std::string line;
};

// Line::add for every byte of stream, from an empty line.
std::vector<int32_t> answers(const std::vector<std::string>& texts, const std::string& stream);

}  // namespace text_set_model

#endif
