// The set of texts against a search of the line after every byte: tables of cases, and random
// texts and streams with every row budget from none but the root's to all.

#include "runner/text_set.h"
#include "tests/model/text_set_model.h"
#include "tests/support/rows.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;

namespace {

using testing_rows::operator<<;

using text_set_model::KEPT;

std::vector<const char*> pointers(const std::vector<std::string>& texts) {
    std::vector<const char*> result;
    for (const std::string& text : texts) result.push_back(text.c_str());
    return result;
}

std::vector<int32_t> reference(const std::vector<std::string>& texts, const std::string& stream) {
    return text_set_model::answers(texts, stream);
}

std::vector<int32_t> stepped(TextSet& set, const std::string& stream) {
    std::vector<int32_t> answers;
    for (const char byte : stream) answers.push_back(set.step(byte));
    return answers;
}

// The answers of walks over pieces of stream (lengths from pieces in turn, the last one
// repeated), in the form of stepped(): each walk goes on from where the one before stopped.
std::vector<int32_t> walked(TextSet& set, const std::string& stream,
                            const std::vector<int32_t>& pieces) {
    std::vector<int32_t> answers;
    size_t piece = 0;
    size_t at = 0;
    while (at < stream.size()) {
        const auto length = std::min(static_cast<size_t>(pieces[piece]), stream.size() - at);
        if (piece + 1 < pieces.size()) ++piece;
        size_t done = 0;
        while (done < length) {
            const TextSet::Walk walk =
                set.walk(stream.data() + at + done, static_cast<int32_t>(length - done));
            EXPECT_GT(walk.taken, 0);
            answers.insert(answers.end(), static_cast<size_t>(walk.taken) - 1, TextSet::NONE);
            answers.push_back(walk.text);
            if (walk.text == TextSet::NONE && walk.taken < static_cast<int32_t>(length - done))
                ADD_FAILURE() << "a walk stopped early without a text";
            done += static_cast<size_t>(walk.taken);
        }
        at += length;
    }
    return answers;
}

struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string stream;
    std::vector<std::pair<int32_t, int32_t>> found;  // {byte index, text}, in stream order
};

const Case CASES[] = {
    {"overlapping_occurrences_each_at_their_end",
     {"abab"},
     "xababab abab",
     {{4, 0}, {6, 0}, {11, 0}}},
    {"texts_inside_texts", {"he", "she", "his", "hers"}, "ushers his", {{3, 0}, {5, 3}, {9, 2}}},
    {"lowest_index_wins_at_the_same_byte",
     {"% Login invalid", "invalid"},
     "% Login invalid",
     {{14, 0}}},
    {"lower_index_for_the_shorter_one",
     {"invalid", "% Login invalid"},
     "% Login invalid",
     {{14, 0}}},
    {"same_text_twice_reports_the_first", {"More", "More"}, "--More--", {{5, 0}}},
    {"a_line_end_breaks_an_occurrence", {"ab"}, "a\nb ab\n", {{5, 0}}},
    {"a_reset_by_line_end_then_a_new_start", {"aab"}, "aa\naab", {{5, 0}}},
    {"byte_255_and_blanks",
     {"\xFF\xFF", " --More-- "},
     "x\xFF\xFF\xFF --More-- ",
     {{2, 0}, {3, 0}, {13, 1}}},
    {"one_byte_texts", {"#", ">"}, "a#>#", {{1, 0}, {2, 1}, {3, 0}}},
    {"a_prefix_of_a_text_is_not_an_occurrence", {"Password:"}, "Password Password:", {{17, 0}}},
    {"texts_that_can_never_be_found_are_left_out_and_keep_their_index",
     {"", "a\nb", "x\x80", "ok"},
     "a\nbx ok",
     {{6, 3}}},
    {"an_empty_set_finds_nothing", {}, "anything\n", {}},
};

class TextSetCase : public testing::TestWithParam<Case> {};

TEST_P(TextSetCase, FindsWhatTheTableSays) {
    const Case& c = GetParam();
    std::vector<int32_t> expected(c.stream.size(), TextSet::NONE);
    for (const auto& [at, text] : c.found) expected[static_cast<size_t>(at)] = text;
    // The table itself, read against the reference.
    EXPECT_EQ(reference(c.texts, c.stream), expected);
    for (const int32_t budget : {TextSet::DEFAULT_ROW_BUDGET, 1}) {
        TextSet set(pointers(c.texts), budget);
        EXPECT_EQ(stepped(set, c.stream), expected) << "row budget " << budget;
        TextSet walking(pointers(c.texts), budget);
        EXPECT_EQ(walked(walking, c.stream, {static_cast<int32_t>(c.stream.size())}), expected)
            << "row budget " << budget;
    }
}

INSTANTIATE_TEST_SUITE_P(TextSet, TextSetCase, testing::ValuesIn(CASES), testing_rows::RowName());

TEST(TextSet, SaysWhyATextCanNeverBeFound) {
    EXPECT_EQ(TextSet::text_fault(" --More-- "), nullptr);
    EXPECT_EQ(TextSet::text_fault("\x01\x7E\xFF\r\t"), nullptr);
    EXPECT_EQ(TextSet::text_fault(std::string(KEPT, 'a').c_str()), nullptr);
    EXPECT_STREQ(TextSet::text_fault(""), "it is empty");
    EXPECT_STREQ(TextSet::text_fault(std::string(KEPT + 1, 'a').c_str()),
                 "it is longer than the 4095 bytes that a received line keeps");
    for (const char* text : {"a\nb", "\x7F", "caf\xC3\xA9", "\xFE"})
        EXPECT_STREQ(TextSet::text_fault(text),
                     "it holds a byte that a received line never holds (LF, or 127 to 254)")
            << text;
}

// A reset empties the line: what was under way before it is not continued.
TEST(TextSet, ResetForgetsTheLine) {
    TextSet set({"abc"});
    EXPECT_EQ(set.step('a'), TextSet::NONE);
    EXPECT_EQ(set.step('b'), TextSet::NONE);
    set.reset();
    EXPECT_EQ(set.step('c'), TextSet::NONE);
    EXPECT_EQ(set.walk("abc", 3).text, 0);
}

TEST(TextSet, WalkOverNothingTakesNothing) {
    TextSet set({"a"});
    const TextSet::Walk walk = set.walk("a", 0);
    EXPECT_EQ(walk.taken, 0);
    EXPECT_EQ(walk.text, TextSet::NONE);
}

// The budget decides how many states get full rows (every one, two, the root's alone), and the
// answers stay the same.
TEST(TextSet, AnswersAreTheSameWhateverTheBudget) {
    const std::vector<std::string> texts = {"abcdef", "bcd", "xyz"};
    const std::string stream = "abcdefxyzabcbcdxyabcdeabcdef\nxyz bcdbcd";
    const std::vector<int32_t> expected = reference(texts, stream);
    for (const int32_t budget : {TextSet::DEFAULT_ROW_BUDGET, 20, 0}) {
        TextSet set(pointers(texts), budget);
        EXPECT_EQ(stepped(set, stream), expected) << "budget " << budget;
        TextSet walking(pointers(texts), budget);
        EXPECT_EQ(walked(walking, stream, {3, 5}), expected) << "budget " << budget;
    }
}

// An overlong line keeps its newest bytes: a text as long as they are is still found, at every
// byte that completes it, however long the line has grown.
TEST(TextSet, TextAsLongAsTheLineKeeps) {
    const std::string text = std::string(KEPT - 1, 'a') + "b";
    const std::string stream = std::string(3 * KEPT, 'a') + "b" + std::string(KEPT, 'a') + "ab";
    const std::vector<std::string> texts = {text, "aab"};
    const std::vector<int32_t> expected = reference(texts, stream);
    EXPECT_EQ(expected[3 * KEPT], 0);
    EXPECT_EQ(expected.back(), 0);
    for (const int32_t budget : {TextSet::DEFAULT_ROW_BUDGET, 100}) {
        TextSet set(pointers(texts), budget);
        EXPECT_EQ(stepped(set, stream), expected);
    }
}

// Random texts and streams over a few bytes, so that occurrences overlap, share prefixes and are
// cut by line ends often; each budget from the root's row only to every row. The shortest text
// sets how far apart a walk looks at pairs of bytes: texts of at least 1 to 6 bytes, in streams
// that also hold bytes of no text.
TEST(TextSet, RandomStreamsAgreeWithTheReference) {
    std::mt19937 random(18);
    const std::string alphabet = "abc\xFF";
    const std::string stream_alphabet = alphabet + "de";
    for (int round = 0; round < 1000; ++round) {
        std::vector<std::string> texts(1 + random() % 20);
        const size_t shortest = 1 + random() % 6;
        for (std::string& text : texts) {
            text.resize(shortest + random() % 6);
            for (char& byte : text) byte = alphabet[random() % alphabet.size()];
        }
        const size_t letters = random() % 2 == 0 ? alphabet.size() : stream_alphabet.size();
        std::string stream(1 + random() % 600, ' ');
        for (char& byte : stream)
            byte = random() % 16 == 0 ? '\n' : stream_alphabet[random() % letters];
        const std::vector<int32_t> expected = reference(texts, stream);
        const auto budget = static_cast<int32_t>(random() % 200);
        TextSet set(pointers(texts), budget);
        ASSERT_EQ(stepped(set, stream), expected) << "round " << round;
        TextSet walking(pointers(texts), budget);
        const std::vector<int32_t> pieces = {static_cast<int32_t>(1 + random() % 50),
                                             static_cast<int32_t>(1 + random() % 50)};
        ASSERT_EQ(walked(walking, stream, pieces), expected) << "round " << round;
    }
}

// What a failure text needs: the first byte at which a line holds a text anywhere (a substring
// search after every byte) is the first byte at which the set finds it in that line.
TEST(TextSet, FirstFoundWhereTheLineFirstHoldsIt) {
    std::mt19937 random(3);
    for (int round = 0; round < 200; ++round) {
        std::string text(1 + random() % 4, ' ');
        for (char& byte : text) byte = "ab"[random() % 2];
        std::string stream(1 + random() % 300, ' ');
        for (char& byte : stream) byte = random() % 10 == 0 ? '\n' : "ab"[random() % 2];
        TextSet set({text.c_str()});
        std::string line;
        bool held = false;
        for (size_t i = 0; i < stream.size(); ++i) {
            const bool found = set.step(stream[i]) == 0;
            if (stream[i] == '\n') {
                line.clear();
                held = false;
                continue;
            }
            line += stream[i];
            const bool holds = line.find(text) != std::string::npos;
            if (!held && holds) {
                ASSERT_TRUE(found) << "round " << round << " byte " << i;
            }
            if (!holds) {
                ASSERT_FALSE(found) << "round " << round << " byte " << i;
            }
            held = holds;
        }
    }
}

}  // namespace
