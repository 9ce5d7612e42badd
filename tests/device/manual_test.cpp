// The device's tables against the manual page: every option of DEVICE_OPTION_TABLE has its entry
// in OPTIONS, and every word of a device file its entry in DEVICE FILE, so that one added to a
// table is not left undocumented.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device/device_file.h"
#include "device/options.h"

namespace {

// The tag lines (each the line after a .TP) of the page's section named section.
std::vector<std::string> tags_of(const std::string& section) {
    std::ifstream in(QUILDER_SOURCE_DIR "/man/quilder-device.1");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<std::string> tags;
    bool inside = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(".SH", 0) == 0) inside = lines[i] == ".SH " + section;
        if (inside && lines[i] == ".TP" && i + 1 < lines.size()) tags.push_back(lines[i + 1]);
    }
    return tags;
}

// name as groff source writes it: every "-" as "\-".
std::string in_groff(const std::string& name) {
    std::string written;
    for (const char c : name) written += c == '-' ? std::string("\\-") : std::string(1, c);
    return written;
}

// Whether a tag names the word: ".B word", ".BI "word " ..." or ".BI word " ...".
bool tagged(const std::vector<std::string>& tags, const std::string& word) {
    for (const std::string& tag : tags) {
        for (const char* form : {".B ", ".BI ", ".BI \""}) {
            const std::string start = form + word;
            if (tag.compare(0, start.size(), start) != 0) continue;
            const char after = tag.size() > start.size() ? tag[start.size()] : '\0';
            if (after == '\0' || after == ' ' || after == ',' || after == '"') return true;
        }
    }
    return false;
}

TEST(DeviceManual, ListsEveryOption) {
    const std::vector<std::string> tags = tags_of("OPTIONS");
    for (int32_t i = 0; i < DEVICE_OPTION_COUNT; ++i) {
        const DeviceOptionRow& row = DEVICE_OPTION_TABLE[i];
        const std::string names = std::string("\\-") + row.letter + ", \\-\\-" + row.long_name;
        bool found = false;
        for (const std::string& tag : tags) found = found || tag.find(names) != std::string::npos;
        EXPECT_TRUE(found) << names;
    }
}

TEST(DeviceManual, ListsEveryWordOfADeviceFile) {
    const std::vector<std::string> tags = tags_of("DEVICE FILE");
    const std::vector<std::string> words = device_file_words();
    ASSERT_FALSE(words.empty());
    for (const std::string& word : words) EXPECT_TRUE(tagged(tags, in_groff(word))) << word;
}

}  // namespace
