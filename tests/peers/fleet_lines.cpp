/*
 * Reads what the fleet tests compare: command lines and shown output cut out of the README, rows
 * parsed from GNU parallel's job log, and a finished transcript checked against the text expected
 * from the demo device. The helpers share no state; job_rows relies on host_of to turn each logged
 * command into its host.
 */
#include "tests/peers/fleet_lines.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testbed/device_host.h"
#include "tests/peers/peers.h"
#include "tests/support/transcript.h"
#include "tests/testbed/device_listing.h"

// Keyed by the command, so a later row for the same command overwrites the earlier one: status 2
// followed by 255 on a retry prints only 255.
const char README_AWK_LINE[] =
    "awk -F'\\t' 'NR > 1 { last[$NF] = $7 } END { for (c in last) if (last[c] != 0) print "
    "last[c], c }' fleet.log";

std::vector<std::string> readme_block(const std::string& first) {
    std::istringstream readme(read_file(QUILDER_SOURCE_DIR "/README.md"));
    std::vector<std::string> block;
    for (std::string line; std::getline(readme, line);) {
        if (block.empty() && line != "    " + first) continue;
        if (!line.empty() && line.rfind("    ", 0) != 0) break;
        block.push_back(line.empty() ? line : line.substr(4));
    }
    while (!block.empty() && block.back().empty()) block.pop_back();
    return block;
}

std::string joined(const std::vector<std::string>& lines, size_t from) {
    std::string text;
    for (size_t i = from; i < lines.size(); ++i) text += lines[i] + "\n";
    return text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains from is not
    // replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string host_of(const std::string& command) {
    const size_t start = command.find(".txt ");
    if (start == std::string::npos) return "";
    // When the host is the last word, end is npos and the oversized count makes substr run to the
    // end of the command.
    const size_t end = command.find(' ', start + 5);
    return command.substr(start + 5, end - start - 5);
}

std::vector<JobRow> job_rows(const std::string& log) {
    std::vector<JobRow> rows;
    std::istringstream lines(log);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::vector<std::string> columns;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) columns.push_back(field);
        // This check must precede the fixed indexes below; columns[6] is awk's $7.
        if (columns.size() < 9) continue;
        rows.push_back({columns[1], std::stoi(columns[6]), host_of(columns.back())});
    }
    return rows;
}

void expect_whole_session(const std::string& transcript) {
    EXPECT_EQ(transcript, cleaned(std::string(DEVICE_BANNER) +
                                  "Username: admin\r\nPassword: \r\n\r\n"
                                  "demo-router# terminal length 0\r\n"
                                  "demo-router# show running-config\r\n" +
                                  running_config_shown(1, 0) + "demo-router# exit\r\n"));
}
