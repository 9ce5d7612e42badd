// The line's block operations against the same bytes added one at a time: the same line kept,
// the same line ends let pass, and the pattern found after the same byte.
#include "runner/line.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Adds text one byte at a time until no lines are being skipped and the line holds the
// pattern: the number added.
int32_t add_bytes_until_found(const std::string& text) {
    int32_t added = 0;
    for (const char byte : text) {
        add_to_line(byte);
        ++added;
        if (skip_lines == 0 && line_holds_pattern()) break;
    }
    return added;
}

std::string line() { return std::string(line_buffer, static_cast<size_t>(line_end - line_buffer)); }

TEST(Line, BlocksKeepTheLineAndFindThePatternAsSingleBytesDo) {
    std::mt19937 random(15);
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (int round = 0; round < 1000; ++round) {
        std::string pattern;
        for (int n = pick(6); n > 0; --n) pattern += "ab"[pick(2)];
        if (pick(20) == 0) pattern = std::string(4095 + pick(2), 'a');
        // A line never holds a LF, so such a pattern is never found.
        if (pick(40) == 0) pattern += '\n';
        // Texts long enough to push matches out of the line, now and then; in half the rounds
        // with line ends among them, and lines to skip at the start.
        const bool with_line_ends = pick(2) == 0;
        const int32_t skip_at_start = with_line_ends ? pick(3) : 0;
        std::vector<std::string> pieces;
        for (int n = 1 + pick(6); n > 0; --n) {
            const int size = pick(10) == 0  ? 3000 + pick(3000)
                             : pick(3) == 0 ? pick(300)
                                            : pick(40);
            std::string piece(static_cast<size_t>(size), 'a');
            for (char& c : piece) c = with_line_ends && pick(30) == 0 ? '\n' : "aab"[pick(3)];
            pieces.push_back(piece);
        }
        const auto start = [&] {
            skip_lines = 0;
            reset_line();
            await_pattern(pattern.c_str());
            skip_lines = skip_at_start;
        };

        start();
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

        start();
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

        // Adding everything at once ends with the same line, the same lines left to skip and
        // the same answer.
        start();
        std::string all;
        for (const std::string& piece : pieces) all += piece;
        for (const char byte : all) add_to_line(byte);
        const bool found_by_bytes = line_holds_pattern();
        const std::string line_by_bytes = line();
        const int32_t skip_by_bytes = skip_lines;
        start();
        for (const std::string& piece : pieces)
            add_to_line(piece.data(), static_cast<int32_t>(piece.size()));
        ASSERT_EQ(line_holds_pattern(), found_by_bytes) << "round " << round;
        ASSERT_EQ(line(), line_by_bytes) << "round " << round;
        ASSERT_EQ(skip_lines, skip_by_bytes) << "round " << round;
    }
    skip_lines = 0;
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

TEST(Line, EmptyPatternIsFoundAfterTheLineEndThatEndsTheSkipping) {
    skip_lines = 0;
    reset_line();
    await_pattern("");
    skip_lines = 2;
    EXPECT_EQ(add_to_line_until_found("ab\ncd\nef", 8), 6);
    EXPECT_EQ(skip_lines, 0);
    EXPECT_EQ(line(), "");
}

TEST(Line, MatchPushedOutOfAnOverlongLineIsNotFoundInTheNextLine) {
    const std::string text = "needle" + std::string(5000, 'x') + "\nshort";
    for (const bool by_blocks : {false, true}) {
        skip_lines = 0;
        reset_line();
        await_pattern("needle");
        if (by_blocks) {
            // Byte by byte while the match is in the line, then in one go.
            for (size_t at = 0; at < text.size();)
                at += static_cast<size_t>(add_to_line_until_found(
                    text.data() + at, static_cast<int32_t>(text.size() - at)));
        } else {
            for (const char byte : text) add_to_line(byte);
        }
        EXPECT_FALSE(line_holds_pattern()) << (by_blocks ? "blocks" : "bytes");
        EXPECT_EQ(line(), "short");
    }
}

TEST(Line, LinesEndedAmongTheBytesLeaveOnlyTheLastLine) {
    skip_lines = 0;
    reset_line();
    await_pattern("needle");
    const std::string text = "a needle\nb nee\ndle\nc needl";
    EXPECT_EQ(add_to_line_until_found(text.data(), static_cast<int32_t>(text.size())), 8);
    EXPECT_EQ(line(), "a needle");
    const std::string rest = text.substr(8);
    // The match of the line before is gone with its line end; "nee" LF "dle" is no match.
    EXPECT_EQ(add_to_line_until_found(rest.data(), static_cast<int32_t>(rest.size())),
              static_cast<int32_t>(rest.size()));
    EXPECT_FALSE(line_holds_pattern());
    EXPECT_EQ(line(), "c needl");
    EXPECT_EQ(add_to_line_until_found("e", 1), 1);
    EXPECT_TRUE(line_holds_pattern());
}

}  // namespace
