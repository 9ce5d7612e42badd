// The options table against the documents that describe it: every option of the table has its
// entry in the manual page's OPTIONS and a row in the README's table of options, so that an
// option added as one row is not left undocumented.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runner/options.h"

namespace {

std::string read_source(const std::string& relative) {
    std::ifstream in(std::string(QUILDER_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The man page's tag lines of OPTIONS, each the line after a .TP.
std::vector<std::string> man_page_tags() {
    const std::vector<std::string> lines = lines_of(read_source("man/quilder.1"));
    std::vector<std::string> tags;
    bool in_options = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(".SH", 0) == 0) in_options = lines[i] == ".SH OPTIONS";
        if (in_options && lines[i] == ".TP" && i + 1 < lines.size()) tags.push_back(lines[i + 1]);
    }
    return tags;
}

// The first cells of the README's table of options: the rows that begin with "| `-".
std::vector<std::string> readme_option_cells() {
    std::vector<std::string> cells;
    for (const std::string& line : lines_of(read_source("README.md"))) {
        if (line.rfind("| `-", 0) != 0) continue;
        cells.push_back(line.substr(0, line.find(" |", 1)));
    }
    return cells;
}

bool any_holds(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& text : texts)
        if (text.find(part) != std::string::npos) return true;
    return false;
}

// Whether a tag (".B \\-e", ".BI \\-t " seconds"", ".BR \\-h ", " \\-\\-help") begins with the
// option written as name, a word of its own.
bool any_tag_names(const std::vector<std::string>& tags, const std::string& name) {
    for (const std::string& tag : tags) {
        const size_t word = tag.find(' ');
        if (tag.rfind(".B", 0) != 0 || word == std::string::npos) continue;
        if (tag.compare(word + 1, name.size(), name) != 0) continue;
        const size_t after = word + 1 + name.size();
        if (after == tag.size() || tag[after] == ' ') return true;
    }
    return false;
}

TEST(OptionTable, EveryOptionIsInTheManualPageAndTheReadme) {
    const std::vector<std::string> tags = man_page_tags();
    const std::vector<std::string> cells = readme_option_cells();
    ASSERT_FALSE(tags.empty()) << "no OPTIONS entries found in man/quilder.1";
    ASSERT_FALSE(cells.empty()) << "no table of options found in README.md";
    for (int32_t i = 0; i < OPTION_COUNT; ++i) {
        const OptionRow& row = OPTION_TABLE[i];
        const std::string letter(1, row.letter);
        EXPECT_TRUE(any_tag_names(tags, "\\-" + letter))
            << "-" << letter << " has no entry in the manual page's OPTIONS";
        EXPECT_TRUE(any_holds(cells, "`-" + letter + "`") || any_holds(cells, "`-" + letter + " "))
            << "-" << letter << " has no row in the README's table of options";
        if (row.long_name == nullptr) continue;
        const std::string long_name = row.long_name;
        EXPECT_TRUE(any_holds(tags, "\\-\\-" + long_name))
            << "--" << long_name << " is not in the manual page's OPTIONS";
        EXPECT_TRUE(any_holds(cells, "`--" + long_name + "`"))
            << "--" << long_name << " is not in the README's table of options";
    }
}

// The help text shows each option of the table with its value's name, in the table's order.
TEST(OptionTable, HelpShowsEveryOptionInOrder) {
    const std::string help = options_help();
    size_t at = 0;
    for (int32_t i = 0; i < OPTION_COUNT; ++i) {
        const OptionRow& row = OPTION_TABLE[i];
        std::string names = std::string("  -") + row.letter;
        if (row.value_name != nullptr) names += std::string(" ") + row.value_name;
        const size_t found = help.find(names, at);
        ASSERT_NE(found, std::string::npos) << names << " missing or out of order in:\n" << help;
        at = found + names.size();
    }
}

}  // namespace
