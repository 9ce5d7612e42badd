#include "runner/script.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/model/script_model.h"
#include "tests/support/transcript.h"

// The trigger table is global and only grows, so every check looks at the records a call added,
// counted from trigger_count before it; the tests pass alike one per process or all in one.

namespace {

using namespace std::string_literals;

struct Record {
    std::string pattern;
    std::string command;
    int32_t skip_lines;

    bool operator==(const Record& other) const {
        return pattern == other.pattern && command == other.command &&
               skip_lines == other.skip_lines;
    }
};

std::string visible(const std::string& bytes) {
    std::string shown;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            shown += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        }
    }
    return shown;
}

std::ostream& operator<<(std::ostream& out, const Record& record) {
    return out << "{\"" << visible(record.pattern) << "\", \"" << visible(record.command) << "\", "
               << record.skip_lines << "}";
}

// The records from index first to the end of the table.
std::vector<Record> records_from(int32_t first) {
    std::vector<Record> records;
    for (int32_t i = first; i < trigger_count; ++i) {
        records.push_back({triggers[i].pattern, triggers[i].command, triggers[i].skip_lines});
    }
    return records;
}

struct Loaded {
    int result;
    std::vector<Record> added;
};

struct Row {
    const char* name;
    std::string script;  // written with LF line ends
    std::vector<Record> expected;
};

// A private temporary folder with a script file in it.
class ScriptFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = (std::filesystem::temp_directory_path() / "quilder-script-XXXXXX");
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        folder = name;
        path = folder / "script.txt";
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    Loaded load(const std::string& bytes) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << bytes;
        }
        const int32_t before = trigger_count;
        const int result = load_script(path.c_str());
        return {result, records_from(before)};
    }

    // Loads each row's script, with its line ends turned into CR LF when crlf is set.
    void expect_rows(const std::vector<Row>& rows, bool crlf) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const Loaded loaded = load(crlf ? with_crlf(row.script) : row.script);
            EXPECT_EQ(loaded.result, 0);
            EXPECT_EQ(loaded.added, row.expected);
        }
    }

    std::filesystem::path folder;
    std::filesystem::path path;
};

const std::vector<Row>& pairing_rows() {
    static const std::vector<Row> rows = {
        {"empty_file", "", {}},
        {"comments_and_blank_lines_only", "# a comment\n\n   \n#<\"x\"\n", {}},
        {"pairs_in_order",
         "# login\n<\"login:\"\n>\"guest\"\n<\"$ \"\n>\"exit\"\n",
         {{"login:", "guest", 1}, {"$ ", "exit", 1}}},
        {"pattern_at_end_makes_no_record", "<\"a\"\n>\"b\"\n<\"left over\"\n", {{"a", "b", 1}}},
        {"second_pattern_replaces_first", "<\"one\"\n<\"two\"\n>\"cmd\"\n", {{"two", "cmd", 1}}},
        {"command_before_any_pattern_dropped", ">\"early\"\n<\"p\"\n>\"c\"\n", {{"p", "c", 1}}},
        {"second_command_dropped", "<\"p\"\n>\"c1\"\n>\"c2\"\n", {{"p", "c1", 1}}},
        {"other_lines_keep_the_pending_pattern", "<\"p\"\n# note\n\nx\n>\"c\"\n", {{"p", "c", 1}}},
        {"blank_led_lines_ignored",
         " <\"a\"\n\t>\"b\"\n<\"p\"\n >\"x\"\n>\"c\"\n",
         {{"p", "c", 1}}},
        {"unquoted_lines_kept_whole", "<login:\n>guest\n", {{"<login:\n", ">guest\n", 1}}},
        {"empty_quotes_give_empty_texts", "<\"\"\n>\"\"\n", {{"", "", 1}}},
        {"one_quote_gives_empty_text", "<\"abc\n>  \"x\" # done\n", {{"", "x", 1}}},
        {"inner_quotes_stay",
         "<\"say \"hi\"\"\n>\"x\" # \"note\"\n",
         {{"say \"hi\"", "x\" # \"note", 1}}},
        {"last_line_without_line_end", "<\"p\"\n>c", {{"p", ">c", 1}}},
        {"bytes_taken_as_they_are",
         "<\"\xE9t\xE9\tx\ry\"\n>\"\xFF\x01\"\n",
         {{"\xE9t\xE9\tx\ry", "\xFF\x01", 1}}},
        {"lone_cr_at_end_of_file_stays", "<\"p\"\n>c\r", {{"p", ">c\r", 1}}},
        // A NUL ends the text of its line; what follows it on that line is neither part of the
        // text nor a line of its own.
        {"nul_ends_the_text", "<\"pat\"\0 junk\"\n>\"c\"\n"s, {{"pat", "c", 1}}},
        {"nul_cuts_a_quote_off", "<\"p\"\n>\"cmd\0\"\n"s, {{"p", "", 1}}},
        {"marker_after_nul_is_not_a_line", "<\"p\"\n#\0>\"hidden\"\n>\"c\"\n"s, {{"p", "c", 1}}},
        {"nul_first_byte_is_ignored", "<\"p\"\n\0>\"hidden\"\n>\"c\"\n"s, {{"p", "c", 1}}},
    };
    return rows;
}

// Lines of 255 bytes and more arrive in pieces of at most 255 bytes, each judged on its own.
const std::vector<Row>& long_line_rows() {
    static const std::vector<Row> rows = [] {
        const std::string a251(251, 'a'), a252(252, 'a'), a253(253, 'a'), x254(254, 'x');
        return std::vector<Row>{
            {"line_of_255_bytes_is_one_piece", "<\"" + a251 + "\"\n>\"c\"\n", {{a251, "c", 1}}},
            {"line_end_alone_in_second_piece", "<\"" + a252 + "\"\n>\"c\"\n", {{a252, "c", 1}}},
            {"unquoted_line_of_255_bytes",
             "<" + a253 + "\n>\"c\"\n",
             {{"<" + a253 + "\n", "c", 1}}},
            {"unquoted_command_of_255_bytes",
             "<\"p\"\n>" + a253 + "\n",
             {{"p", ">" + a253 + "\n", 1}}},
            {"closing_quote_beyond_first_piece",
             "<\"" + std::string(298, 'a') + "\"\n>\"c\"\n",
             {{"", "c", 1}}},
            {"text_from_first_piece_alone",
             "<\"abc\"" + std::string(300, ' ') + "\"tail\"\n>\"c\"\n",
             {{"abc", "c", 1}}},
            {"continuation_starting_with_command",
             "<\"p\"\n#" + x254 + ">\"hidden\"\n",
             {{"p", "hidden", 1}}},
            {"continuation_starting_with_pattern",
             "#" + x254 + "<\"q\"\n>\"c\"\n",
             {{"q", "c", 1}}},
            {"third_piece_judged_too",
             "<\"p\"\n#" + x254 + x254 + "x>\"third\"\n",
             {{"p", "third", 1}}},
        };
    }();
    return rows;
}

TEST(StripQuotes, CutsToTheTextBetweenFirstAndLastQuote) {
    const struct {
        std::string text, expected;
    } cases[] = {
        {"<\"abc\"\n", "abc"},
        {">\"ls -l\"\n", "ls -l"},
        {"<\"\"\n", ""},
        {"<\"abc\n", ""},
        {"<abc\n", "<abc\n"},
        {">  \"x\"  # note\n", "x"},
        {"<\"x\" # \"note\"\n", "x\" # \"note"},
        {"<\"say \"hi\"\"\n", "say \"hi\""},
        {"", ""},
        {"\"", ""},
        {"\"whole\"", "whole"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(visible(c.text));
        std::vector<char> buffer(c.text.begin(), c.text.end());
        buffer.push_back('\0');
        strip_quotes(buffer.data());
        EXPECT_EQ(std::string(buffer.data()), c.expected);
    }
}

TEST(AddTrigger, StoresStrippedPrivateCopies) {
    char pattern[] = "<\"login:\"\n";
    const char* command = ">\"guest\"\n";
    const int32_t before = trigger_count;
    add_trigger(pattern, command, 7);
    add_trigger("<plain\n", ">\"\"", 0);
    pattern[2] = 'X';  // the record holds its own copy

    EXPECT_EQ(std::string(pattern), "<\"Xogin:\"\n");
    EXPECT_EQ(std::string(command), ">\"guest\"\n");
    const std::vector<Record> expected = {{"login:", "guest", 7}, {"<plain\n", "", 0}};
    EXPECT_EQ(records_from(before), expected);
}

// The texts stay where they were stored while the table grows around them, long ones (larger
// than a block of texts) included.
TEST(AddTrigger, TextsStayInPlaceAsTheTableGrows) {
    const int32_t before = trigger_count;
    const std::string long_text(TEXT_BLOCK_SIZE + 10, 'L');
    add_trigger("<\"first\"", long_text.c_str(), 1);
    const char* first_pattern = triggers[before].pattern;
    const char* first_command = triggers[before].command;
    std::vector<Record> expected = {{"first", long_text, 1}};
    for (int i = 0; i < 20000; ++i) {
        const std::string n = std::to_string(i);
        add_trigger(("<\"p" + n + "\"").c_str(), ("\"c" + n + "\"").c_str(), 1);
        expected.push_back({"p" + n, "c" + n, 1});
    }
    EXPECT_EQ(triggers[before].pattern, first_pattern);
    EXPECT_EQ(triggers[before].command, first_command);
    EXPECT_EQ(records_from(before), expected);
}

// A prompt and a command repeated from the pair before are kept once; a text that differs, or
// comes back only later, gets its own copy.
TEST(AddTrigger, RepeatedTextsAreKeptOnce) {
    const int32_t before = trigger_count;
    add_trigger("<\"$ \"", ">\"ls\"", 1);
    add_trigger("<\"$ \"", ">\"ls\"", 1);
    add_trigger("<\"# \"", ">\"ls\"", 1);
    add_trigger("<\"$ \"", ">\"pwd\"", 1);
    const std::vector<Record> expected = {
        {"$ ", "ls", 1}, {"$ ", "ls", 1}, {"# ", "ls", 1}, {"$ ", "pwd", 1}};
    EXPECT_EQ(records_from(before), expected);
    EXPECT_EQ(triggers[before + 1].pattern, triggers[before].pattern);
    EXPECT_EQ(triggers[before + 1].command, triggers[before].command);
    EXPECT_EQ(triggers[before + 2].command, triggers[before].command);
    EXPECT_NE(triggers[before + 3].pattern, triggers[before].pattern);
}

// A table taken out of the globals, as a process that loads table after table does: the next
// record starts a table of its own, and the texts handed over can be freed.
TEST(AddTrigger, StartsAFreshTableOnceTheOldOneIsTakenAway) {
    add_trigger("<\"before\"", ">\"b\"", 1);
    Trigger* const kept = triggers;
    const int32_t kept_count = trigger_count - 1;
    // The texts so far stay with the records that point into them; from here on new blocks.
    take_trigger_texts();

    triggers = nullptr;
    trigger_count = 0;
    add_trigger("<\"one\"", ">\"1\"", 1);
    add_trigger("<\"two\"", ">\"2\"", 2);
    const std::vector<Record> expected = {{"one", "1", 1}, {"two", "2", 2}};
    EXPECT_EQ(records_from(0), expected);
    EXPECT_NE(triggers, kept);
    std::free(triggers);
    free_trigger_texts(take_trigger_texts());

    // The old table again, still whole, and still growing.
    triggers = kept;
    trigger_count = kept_count + 1;
    EXPECT_EQ(records_from(kept_count), (std::vector<Record>{{"before", "b", 1}}));
    add_trigger("<\"after\"", ">\"a\"", 1);
    EXPECT_EQ(records_from(kept_count),
              (std::vector<Record>{{"before", "b", 1}, {"after", "a", 1}}));
    free_trigger_texts(nullptr);  // nothing handed over, nothing freed
}

TEST_F(ScriptFile, PairsLinesAsTheScriptSays) { expect_rows(pairing_rows(), false); }

TEST_F(ScriptFile, ReadsLongLinesInPieces) { expect_rows(long_line_rows(), false); }

// Every script above, written with CR LF, loads to exactly the same records, also where a CR
// lands in the last place of a 255-byte piece and its LF would start the next one.
TEST_F(ScriptFile, CrLfLineEndsLoadLikeLf) {
    expect_rows(pairing_rows(), true);
    expect_rows(long_line_rows(), true);
}

TEST_F(ScriptFile, ManyRecordsStayInOrderAcrossCalls) {
    std::string first, second;
    std::vector<Record> expected;
    for (int i = 0; i < 3000; ++i) {
        const std::string n = std::to_string(i);
        (i < 2000 ? first : second) += "<\"p" + n + "\"\n>\"c" + n + "\"\n";
        expected.push_back({"p" + n, "c" + n, 1});
    }
    const int32_t before = trigger_count;
    EXPECT_EQ(load(first).result, 0);
    EXPECT_EQ(load(second).result, 0);
    EXPECT_EQ(records_from(before), expected);
}

// Random files, heavy in the bytes the loader looks at (markers, quotes, CR, LF, NUL) and with
// lines longer than a piece among them, load to the pairs the loader's model gives, and quotes
// strip as the model cuts them.
TEST_F(ScriptFile, RandomFilesLoadAsTheModelSays) {
    std::mt19937 random(19);
    const std::string special("<>\"\n\r\0 #\xFF", 9);
    for (int round = 0; round < 200; ++round) {
        std::string bytes;
        for (int n = static_cast<int>(random() % 400); n > 0; --n) {
            const uint32_t r = random() % 16;
            if (r < 9)
                bytes += special[r];
            else if (r < 15)
                bytes += static_cast<char>(random() % 256);
            else
                bytes.append(random() % 300, static_cast<char>('a' + random() % 26));
        }
        std::vector<Record> expected;
        for (const script_model::Pair& pair : script_model::pairs(bytes))
            expected.push_back({pair.pattern, pair.command, 1});
        const Loaded loaded = load(bytes);
        ASSERT_EQ(loaded.result, 0) << "round " << round;
        ASSERT_EQ(loaded.added, expected) << "round " << round << ": " << visible(bytes);

        const std::string text = bytes.substr(0, bytes.find('\0'));
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        strip_quotes(buffer.data());
        ASSERT_EQ(std::string(buffer.data()), script_model::between_quotes(text)) << visible(text);
    }
}

TEST_F(ScriptFile, RefusesWhatCannotBeOpenedOrIsADirectory) {
    const struct {
        const char* name;
        std::filesystem::path path;
        int error;
    } cases[] = {
        {"missing_file", folder / "missing.txt", ENOENT},
        {"directory", folder, EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t before = trigger_count;
        errno = 0;
        EXPECT_EQ(load_script(c.path.c_str()), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(trigger_count, before);
    }
}

// Only directories are refused: a script can come through a pipe.
TEST_F(ScriptFile, ReadsAScriptFromAFifo) {
    const std::filesystem::path fifo = folder / "script.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&fifo] {
        std::ofstream out(fifo, std::ios::binary);
        out << "<\"login:\"\r\n>\"guest\"\r\n";
    });
    const int32_t before = trigger_count;
    const int result = load_script(fifo.c_str());
    writer.join();
    EXPECT_EQ(result, 0);
    const std::vector<Record> expected = {{"login:", "guest", 1}};
    EXPECT_EQ(records_from(before), expected);
}

}  // namespace
