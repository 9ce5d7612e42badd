#ifndef QUILDER_TESTS_PEERS_FLEET_LINES_H
#define QUILDER_TESTS_PEERS_FLEET_LINES_H

#include <string>
#include <vector>

// The README's fleet (its "Many hosts"): its lines, as its code blocks hold them, and what they
// leave, GNU parallel's job log and the transcript of save-config.qs against the demo device.

// The README's awk line: the hosts whose latest row in the job log fleet.log is not 0, each as its
// status and command.
extern const char README_AWK_LINE[];

// The lines of the README's code block whose first line is first, each without its four spaces
// of indent: up to the first line that is not indented, blank lines within it kept; empty when
// there is none.
std::vector<std::string> readme_block(const std::string& first);

// The lines, each ending in "\n", from the one at from.
std::string joined(const std::vector<std::string>& lines, size_t from = 0);
// Every place of from in text replaced by to.
std::string replaced(std::string text, const std::string& from, const std::string& to);

// The host operand of the fleet line's command, as the job log records it: the word after
// "-o HOST.txt"; "" when there is none.
std::string host_of(const std::string& command);

// A row of the job log (tab-separated, after a header line): the machine it ran on (its Host
// column: ":" for the one parallel runs on, else the --sshlogin's name), its status (Exitval) and
// the host of its command.
struct JobRow {
    std::string machine;
    int status = -1;
    std::string host;
};
// The rows of the job log text, in its order; a row of fewer than 9 columns is left out.
std::vector<JobRow> job_rows(const std::string& log);

// Checks a complete backup of save-config.qs against the demo device, as -c writes it: the login,
// paging off, the whole configuration and the exit.
void expect_whole_session(const std::string& transcript);

#endif
