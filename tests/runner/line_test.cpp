// The line's block operations against the same bytes added one at a time: the same line kept,
// and the pattern found after the same byte.
#include "runner/line.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Adds text one byte at a time until the line holds the pattern: the number added.
int32_t add_bytes_until_found(const std::string& text) {
    int32_t added = 0;
    for (const char byte : text) {
        add_to_line(byte);
        ++added;
        if (line_holds_pattern()) break;
    }
    return added;
}

std::string line() { return std::string(line_buffer, static_cast<size_t>(line_end - line_buffer)); }

TEST(Line, BlocksKeepTheLineAndFindThePatternAsSingleBytesDo) {
    std::mt19937 random(15);
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    skip_lines = 0;
    for (int round = 0; round < 400; ++round) {
        std::string pattern;
        for (int n = pick(6); n > 0; --n) pattern += "ab"[pick(2)];
        if (pick(20) == 0) pattern = std::string(4095 + pick(2), 'a');
        // Texts long enough to push matches out of the line, now and then.
        std::vector<std::string> pieces;
        for (int n = 1 + pick(6); n > 0; --n) {
            std::string piece(static_cast<size_t>(pick(10) == 0 ? 3000 + pick(3000) : pick(40)),
                              'a');
            for (char& c : piece) c = "aab"[pick(3)];
            pieces.push_back(piece);
        }

        reset_line();
        await_pattern(pattern.c_str());
        std::vector<int32_t> single_counts;
        std::vector<std::string> single_lines;
        for (const std::string& piece : pieces) {
            std::string rest = piece;
            while (!rest.empty()) {
                const int32_t taken = add_bytes_until_found(rest);
                single_counts.push_back(taken);
                single_lines.push_back(line());
                rest.erase(0, static_cast<size_t>(taken));
            }
        }

        reset_line();
        await_pattern(pattern.c_str());
        size_t at = 0;
        for (const std::string& piece : pieces) {
            std::string rest = piece;
            while (!rest.empty()) {
                ASSERT_LT(at, single_counts.size()) << "round " << round;
                const int32_t taken =
                    add_to_line_until_found(rest.data(), static_cast<int32_t>(rest.size()));
                ASSERT_EQ(taken, single_counts[at]) << "round " << round << ", step " << at;
                ASSERT_EQ(line(), single_lines[at]) << "round " << round << ", step " << at;
                ++at;
                rest.erase(0, static_cast<size_t>(taken));
            }
        }

        // Adding everything at once ends with the same line and the same answer.
        reset_line();
        await_pattern(pattern.c_str());
        std::string all;
        for (const std::string& piece : pieces) all += piece;
        for (const char byte : all) add_to_line(byte);
        const bool found_by_bytes = line_holds_pattern();
        const std::string line_by_bytes = line();
        reset_line();
        await_pattern(pattern.c_str());
        for (const std::string& piece : pieces)
            add_to_line(piece.data(), static_cast<int32_t>(piece.size()));
        ASSERT_EQ(line_holds_pattern(), found_by_bytes) << "round " << round;
        ASSERT_EQ(line(), line_by_bytes) << "round " << round;
    }
}

TEST(Line, EmptyPatternIsFoundAfterTheFirstByte) {
    skip_lines = 0;
    reset_line();
    await_pattern("");
    EXPECT_TRUE(line_holds_pattern());
    EXPECT_EQ(add_to_line_until_found("xyz", 3), 1);
    EXPECT_EQ(add_to_line_until_found("xyz", 0), 0);
    EXPECT_EQ(line(), "x");
}

}  // namespace
