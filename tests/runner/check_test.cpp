/*
 * Runs the script checker on small scripts written to disk and compares its status, listing and
 * warnings with exact texts; a first test covers the escaping that the listing relies on. The
 * fixture writes a script, has it checked by path, and builds the expected warning lines from that
 * same path. Status 0 goes with no warnings, 1 with at least one, and -1 with a file that cannot
 * be read, where the error text is looked at instead.
 */
#include "runner/check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "runner/escape.h"

namespace {

using namespace std::string_literals;

// The rows sit on the edges of the printable range: 0x1f and 0x7f take the \x form, while CR, LF
// and tab have short forms. Backslash is doubled, so a backslash typed in a script cannot be
// mistaken for the start of an escape.
TEST(EscapeText, ShowsEveryByteUnambiguously) {
    struct Row {
        std::string text, escaped;
    };
    const Row rows[] = {
        {"plain text #1", "plain text #1"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        {"\r\n\t", "\\r\\n\\t"},
        {"\x01\x1b\x1f", "\\x01\\x1b\\x1f"},
        {"\x7f\x80\xe9\xff", "\\x7f\\x80\\xe9\\xff"},
        {"", ""},
    };
    // The text is passed as a C string, which ends at its first NUL, so no row holds one.
    for (const Row& row : rows) EXPECT_EQ(escape_text(row.text.c_str()), row.escaped);
}

// Call check() before at(): the path that starts each warning line is set only there.
class CheckScript : public testing::Test {
protected:
    // Writes text as a script and checks it.
    ScriptCheck check(const std::string& text) {
        // The test's name keeps tests that run at the same time in separate processes from writing
        // over each other's script. Rows within one test reuse the file, each replacing the one
        // before.
        path = testing::TempDir() + "/check-" +
               testing::UnitTest::GetInstance()->current_test_info()->name() + ".qs";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read back. Binary mode keeps CR, LF and NUL bytes as the test
        // wrote them.
        std::ofstream(path, std::ios::binary) << text;
        return check_script(path.c_str());
    }
    // A warning line for line number of the script.
    std::string at(int line, const std::string& what) const {
        return path + ":" + std::to_string(line) + ": " + what + "\n";
    }
    std::string path;
};

TEST_F(CheckScript, CleanScriptListsThePairsWithoutWarnings) {
    const ScriptCheck result =
        check("# log in\n<\"login: \"\n>\"admin\"\n\n<\"$ \"\r\n>\"echo \"quoted\" \\\"\r\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.listing,
              "1: \"login: \" -> \"admin\"\n"
              "2: \"$ \" -> \"echo \\\"quoted\\\" \\\\\"\n");
    EXPECT_EQ(result.warnings, "");
}

// Each script has exactly one fault and still yields a pair, so the whole warning text can be
// compared and the complaint about a script without pairs stays away.
TEST_F(CheckScript, WarnsOfWhatTheLoaderDropsOrTakesUnexpectedly) {
    struct Row {
        const char* name;
        std::string script;
        int line;
        std::string warning;
    };
    // The first line has 302 bytes before its LF, so it is read as 255 bytes and then 47 and the
    // LF. The second piece begins with "a", neither a pattern nor a command, and adds no warning
    // of its own.
    const std::string long_line = "# " + std::string(300, 'a') + "\n<\"a\"\n>\"x\"\n";
    // Where a pattern holds 0xe9 and also ends with 0xff, only the warning that it never fires is
    // expected. The script with a NUL needs the s suffix, since a plain literal would be cut at
    // that byte when turned into a std::string.
    const Row rows[] = {
        {"command_first", ">\"orphan\"\n<\"a\"\n>\"b\"\n", 1,
         "command line without a pattern line before it: dropped"},
        {"pattern_with_a_secret", "# login\n<\"${pw}\"\n>\"b\"\n", 2,
         "pattern holds ${: patterns are never substituted, it is awaited as written"},
        {"pattern_replaced", "<\"a\"\n<\"b\"\n>\"c\"\n", 1,
         "pattern replaced by the pattern line 2 before any command line: dropped"},
        {"pattern_at_end", "<\"a\"\n>\"b\"\n<\"c\"\n", 3,
         "pattern line without a command line after it: dropped"},
        {"pattern_unquoted", "<abc\n>\"b\"\n", 1,
         "pattern line without quotes: its whole text, \"<\" and line end included, is the "
         "pattern, which never fires"},
        {"command_unquoted", "<\"a\"\n>abc\n", 2,
         "command line without quotes: its whole text, \">\" and line end included, is sent as "
         "the command"},
        {"pattern_one_quote", "<\"a\n>\"b\"\n", 1,
         "pattern line with one quote only: the pattern is empty and fires at the first byte "
         "received"},
        {"command_one_quote", "<\"a\"\n>\"b\n", 2,
         "command line with one quote only: the command is empty (only CR LF is sent)"},
        {"leading_blank", "<\"a\"\n>\"b\"\n  <\"c\"\n", 3,
         "line begins with a blank or a tab: ignored"},
        {"leading_tab", "<\"a\"\n>\"b\"\n\t>\"c\"\n", 3,
         "line begins with a blank or a tab: ignored"},
        {"unmatchable_byte", "<\"caf\xe9\"\n>\"b\"\n", 1,
         "pattern holds the byte 0xe9, which a received line never holds: it never fires"},
        {"unmatchable_byte_before_iac", "<\"\xe9\xff\"\n>\"b\"\n", 1,
         "pattern holds the byte 0xe9, which a received line never holds: it never fires"},
        {"pattern_ends_with_iac", "<\"more\xff\"\n# note\n>\"b\"\n", 1,
         "pattern ends with the byte 0xff, which the host sends as IAC IAC: it fires only at the "
         "next byte received before the line ends, if one comes"},
        {"pattern_is_iac", "<\"\xff\"\n>\"b\"\n", 1,
         "pattern ends with the byte 0xff, which the host sends as IAC IAC: it fires only at the "
         "next byte received before the line ends, if one comes"},
        {"command_holds_iac", "<\"a\"\n# note\n>\"x\xffy\"\n", 3,
         "command holds the byte 0xff, which is sent as it is: the host reads it as IAC, the start "
         "of a telnet command"},
        {"command_ends_with_iac", "<\"a\"\n>\"\xff\"\n", 2,
         "command holds the byte 0xff, which is sent as it is: the host reads it as IAC, the start "
         "of a telnet command"},
        {"nul_byte", "<\"a\"\n>\"b\"\n# x\0y\n"s, 3,
         "NUL byte: the rest of its 255-byte piece is dropped"},
        {"long_line", long_line, 1,
         "line longer than 255 bytes: read in pieces of 255, each taken as a line of its own"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ScriptCheck result = check(row.script);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.warnings, at(row.line, row.warning));
    }
}

// The counterpart of the warning rows: bytes above 126 are fine in a command as long as none is
// 0xff, and 0xff is fine in a comment or before the end of a pattern.
TEST_F(CheckScript, BytesThatReachTheLineOrTheHostIntactAreNotWarnedOf) {
    struct Row {
        const char* name;
        std::string script, listing;
    };
    const Row rows[] = {
        // Only a final 0xff waits for a further byte: one inside is followed by the rest.
        {"iac_inside_pattern", "<\"a\xff b\"\n>\"c\"\n", "1: \"a\\xff b\" -> \"c\"\n"},
        {"iac_before_quote", "<\"a\xff\" \"\n>\"c\"\n", "1: \"a\\xff\\\" \" -> \"c\"\n"},
        {"command_above_126", "<\"a\"\n>\"caf\xe9\xfe\x7f\"\n",
         "1: \"a\" -> \"caf\\xe9\\xfe\\x7f\"\n"},
        {"iac_in_a_comment", "# \xff\n<\"a\"\n>\"b\"\n", "1: \"a\" -> \"b\"\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ScriptCheck result = check(row.script);
        EXPECT_EQ(result.warnings, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.listing, row.listing);
    }
}

TEST_F(CheckScript, IacWarningsComeAtTheirLinesInFileOrder) {
    // Both warnings concern the first pair, with a comment line between its halves, so the
    // expected numbers are 1 and 3. The pair is still listed: these warnings do not drop it.
    const ScriptCheck result = check("<\"x\xff\"\n# between\n>\"\xff\"\n<\"y\"\n>\"z\"\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.listing, "1: \"x\\xff\" -> \"\\xff\"\n2: \"y\" -> \"z\"\n");
    EXPECT_EQ(result.warnings,
              at(1,
                 "pattern ends with the byte 0xff, which the host sends as IAC IAC: it fires only "
                 "at the next byte received before the line ends, if one comes") +
                  at(3,
                     "command holds the byte 0xff, which is sent as it is: the host reads it as "
                     "IAC, the start of a telnet command"));
}

// The warning about missing pairs concerns the whole file, so it has no line number and comes
// last.
TEST_F(CheckScript, ScriptWithoutPairsIsWarnedOf) {
    for (const std::string script : {"", "# only a comment\n", "<\"a\"\n"}) {
        SCOPED_TRACE(script);
        const ScriptCheck result = check(script);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.listing, "");
        const std::string last = path + ": no pairs: the session only echoes\n";
        // Without this stop, a shorter text would make the unsigned subtraction below wrap around
        // and substr throw. Only the tail is compared because the lone pattern also draws a
        // warning of its own first.
        ASSERT_GE(result.warnings.size(), last.size());
        EXPECT_EQ(result.warnings.substr(result.warnings.size() - last.size()), last);
    }
}

// A folder exists but is refused like a missing file, each with the system's text for its own
// error.
TEST_F(CheckScript, UnreadableScriptIsAnError) {
    const ScriptCheck missing = check_script("/no/such/script.qs");
    EXPECT_EQ(missing.status, -1);
    EXPECT_EQ(missing.error, "No such file or directory");
    const ScriptCheck folder = check_script(testing::TempDir().c_str());
    EXPECT_EQ(folder.status, -1);
    EXPECT_EQ(folder.error, "Is a directory");
}

}  // namespace
