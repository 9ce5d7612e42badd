// The log of a run (-l FILE), end to end: read back line by line, it holds both sides of the
// session byte for byte, every firing, pager answer and message in its place, and no secret; it
// is written as the run goes, appended to, shared by runs at once, and never opened through a
// symbolic link or on anything but a regular file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/netns.h"
#include "device/session_log.h"
#include "testbed/device_host.h"
#include "tests/e2e/blocked_writer.h"
#include "tests/e2e/harness.h"
#include "tests/support/rows.h"

namespace {

using testing_rows::operator<<;

constexpr int USAGE_ERROR = 64;
constexpr int FAILURE_SEEN = 3;
constexpr int TIMED_OUT = 2;
constexpr int ENDED_EARLY = 1;

enum : unsigned char {
    TN_SE = 240,
    TN_NOP = 241,
    TN_DM = 242,
    TN_BRK = 243,
    TN_IP = 244,
    TN_AO = 245,
    TN_AYT = 246,
    TN_EC = 247,
    TN_EL = 248,
    TN_GA = 249,
    TN_SB = 250,
    TN_WILL = 251,
    TN_WONT = 252,
    TN_DO = 253,
    TN_DONT = 254,
    TN_IAC = 255,
};

// A telnet command as bytes: IAC and the bytes after it.
std::string telnet(std::initializer_list<unsigned char> bytes) {
    std::string command(1, static_cast<char>(TN_IAC));
    for (const unsigned char byte : bytes) command += static_cast<char>(byte);
    return command;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool begins_with(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

// --- Reading a log back --------------------------------------------------------------------------

// A line as a test compares it: "MARK TEXT".
std::string shown(const LogLine& line) { return line.mark + " " + line.text; }

// The values that a "${NAME}" in the log stands for, by name.
using Names = std::map<std::string, std::string>;

// Milliseconds since the epoch of a log's time, or -1 (device/session_log.h).
int64_t time_of(const std::string& text) { return log_time_ms(text); }

// Splits a log into its lines (read_log_lines of device/session_log.h).
testing::AssertionResult read_log(const std::string& log, std::vector<LogLine>* lines) {
    const std::string why = read_log_lines(log, lines);
    if (!why.empty()) return testing::AssertionFailure() << why;
    return testing::AssertionSuccess();
}

// The times of the lines never go back.
testing::AssertionResult times_in_order(const std::vector<LogLine>& lines) {
    for (size_t i = 1; i < lines.size(); ++i) {
        if (time_of(lines[i].time) < time_of(lines[i - 1].time))
            return testing::AssertionFailure()
                   << "line " << i + 1 << " (" << lines[i].time
                   << ") is earlier than the one before (" << lines[i - 1].time << ")";
    }
    return testing::AssertionSuccess();
}

int64_t milliseconds_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Every line's time lies between from_ms and to_ms (milliseconds since the epoch), give or take a
// second: the time of the run, in UTC.
testing::AssertionResult times_within(const std::vector<LogLine>& lines, int64_t from_ms,
                                      int64_t to_ms) {
    for (size_t i = 0; i < lines.size(); ++i) {
        const int64_t time = time_of(lines[i].time);
        if (time < from_ms - 1000 || time > to_ms + 1000)
            return testing::AssertionFailure()
                   << "line " << i + 1 << " says " << lines[i].time << ", outside the run";
    }
    return testing::AssertionSuccess();
}

// The bytes a "<" or ">" text stands for. Escapes \\ \" \r \n \t and \xHH (lower-case digits, for
// a byte that has no other form and is not printable; in "<" texts, dollar_escaped, also for "$").
// In "<" texts every "$" begins a "${NAME}" with NAME in names, which stands for its value; in
// ">" texts so does a "${NAME}" when names are given (and "$${" stands for "${", as in a script),
// and without names "$" is itself.
testing::AssertionResult unescape(const std::string& text, bool dollar_escaped, const Names& names,
                                  std::string* bytes) {
    bytes->clear();
    std::vector<LogPiece> pieces;
    const LogDollars dollars = dollar_escaped  ? LogDollars::RECEIVED
                               : names.empty() ? LogDollars::PLAIN
                                               : LogDollars::SECRETS;
    const std::string why = read_log_text(text, dollars, &pieces);
    if (!why.empty()) return testing::AssertionFailure() << why;
    for (const LogPiece& piece : pieces) {
        if (piece.name.empty()) {
            *bytes += piece.bytes;
            continue;
        }
        const auto name = names.find(piece.name);
        if (name != names.end()) {
            *bytes += name->second;
        } else if (dollar_escaped) {
            return testing::AssertionFailure() << "\"" << text << "\": a \"$\" without a secret";
        } else {
            *bytes += "${" + piece.name + "}";
        }
    }
    return testing::AssertionSuccess();
}

// The bytes of a "!<" or "!>" text (read_log_telnet of device/session_log.h).
testing::AssertionResult telnet_bytes(const std::string& text, std::string* bytes) {
    const std::string why = read_log_telnet(text, bytes);
    if (!why.empty()) return testing::AssertionFailure() << why;
    return testing::AssertionSuccess();
}

// One side of the session rebuilt from the log, its lines taken in order: the host's from the "<"
// and "!<" lines (a data byte 255 as the IAC IAC it came as), quilder's from the ">" and "!>"
// lines. A "<" piece holds a LF only as its last byte, and is never empty.
testing::AssertionResult rebuild(const std::vector<LogLine>& lines, bool host_side,
                                 const Names& names, std::string* bytes) {
    const std::string data_mark = host_side ? "<" : ">";
    const std::string telnet_mark = host_side ? "!<" : "!>";
    bytes->clear();
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string piece;
        if (lines[i].mark == data_mark) {
            const testing::AssertionResult read = unescape(lines[i].text, host_side, names, &piece);
            if (!read)
                return testing::AssertionFailure() << "line " << i + 1 << ": " << read.message();
            const size_t lf = piece.find('\n');
            if (host_side && (piece.empty() || (lf != std::string::npos && lf + 1 != piece.size())))
                return testing::AssertionFailure() << "line " << i + 1 << " \"" << lines[i].text
                                                   << "\": a piece goes on after a LF";
            if (host_side) {
                for (size_t at = piece.find('\xff'); at != std::string::npos;
                     at = piece.find('\xff', at + 2))
                    piece.insert(at, 1, '\xff');
            }
        } else if (lines[i].mark == telnet_mark) {
            const testing::AssertionResult read = telnet_bytes(lines[i].text, &piece);
            if (!read)
                return testing::AssertionFailure() << "line " << i + 1 << ": " << read.message();
        }
        *bytes += piece;
    }
    return testing::AssertionSuccess();
}

// The first line of a run: "quilder VERSION HOST port PORT script FILE, M pairs, options" and
// the words of its options, each after a blank and in double quotes (these words need no escape).
std::string start_line(const std::string& port, const std::string& script, int pairs,
                       const std::vector<std::string>& words) {
    std::string line = std::string("# quilder ") + QUILDER_VERSION + " 127.0.0.1 port " + port +
                       " script " + script + ", " + std::to_string(pairs) + " pairs, options";
    for (const std::string& word : words) line += " \"" + word + "\"";
    return line;
}

// Sets an environment variable for the runs of one test (the program inherits the test's
// environment) and puts back what it was when destroyed.
class ScopedVariable {
public:
    ScopedVariable(const char* variable, const std::string& value) : name(variable) {
        if (const char* old = std::getenv(variable)) saved = old;
        setenv(variable, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (saved) {
            setenv(name.c_str(), saved->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name;
    std::optional<std::string> saved;
};

class EventLog : public ProgramTest {
protected:
    std::string log_path() const { return folder() + "/run.log"; }
};

// --- Both sides of a session, played again from the log ------------------------------------------

// Every byte there is, as data: 0..254 as they are, 255 as IAC IAC.
std::string every_byte() {
    std::string bytes;
    for (int byte = 0; byte < 255; ++byte) bytes += static_cast<char>(byte);
    return bytes + telnet({TN_IAC});
}

TEST_F(EventLog, HoldsBothSidesByteForByte) {
    const std::string negotiation =
        telnet({TN_DO, 24}) + telnet({TN_WILL, 37}) + telnet({TN_WILL, 1}) + "Welcome\r\n";
    // Every command byte after IAC, between data bytes; a subnegotiation's contents are data.
    const std::string commands =
        "a" + telnet({TN_NOP}) + "b" + telnet({TN_DM}) + telnet({TN_BRK}) + telnet({TN_IP}) +
        telnet({TN_AO}) + telnet({TN_AYT}) + telnet({TN_EC}) + telnet({TN_EL}) + telnet({TN_GA}) +
        telnet({TN_SB, 24, 1}) + telnet({TN_SE}) + telnet({200}) + telnet({0}) + "c" +
        telnet({TN_WONT, 1}) + telnet({TN_DONT, 5}) + telnet({TN_WILL, 3}) + telnet({TN_DO, 1}) +
        telnet({TN_WILL, 32}) + "d\r\n";
    const std::vector<std::string> sent = {
        negotiation + "Username: ",
        "admin\r\nPassword: ",
        "\r\nbytes: " + every_byte() + "\r\n" + commands,
        "line 1\r\n --More-- ",
        "\b\b\b\b\b\b\b\b\b\bline 2\r\nrouter# ",
    };
    const Outcome result =
        run({"-P", " --More-- ", "-l", log_path(), "127.0.0.1",
             write_script("<\"Username: \"\n>\"admin\"\n<\"Password: \"\n>\"pw\"\n"
                          "<\"router# \"\n>\"exit\"\n")},
            {host_send(sent[0]), host_expect("admin\r\n"), host_send(sent[1]),
             host_expect("pw\r\n"), host_send(sent[2]), host_send(sent[3]), host_expect(" "),
             host_send(sent[4]), host_expect("exit\r\n"), host_close()});
    expect_ended(result.process, 0);
    ASSERT_TRUE(result.host.all_expected) << result.host.failed_expect;

    std::vector<LogLine> lines;
    ASSERT_TRUE(read_log(read_file(log_path()), &lines));
    EXPECT_TRUE(times_in_order(lines));
    std::string host_side, program_side;
    ASSERT_TRUE(rebuild(lines, true, {}, &host_side));
    ASSERT_TRUE(rebuild(lines, false, {}, &program_side));
    std::string all_sent;
    for (const std::string& bytes : sent) all_sent += bytes;
    EXPECT_TRUE(same_bytes(host_side, all_sent));
    EXPECT_TRUE(same_bytes(program_side, result.host.received));
    // The answers: DO 24, WILL 37, DO 1 and WILL 32 refused; the rest unanswered.
    EXPECT_EQ(result.host.received, telnet({TN_WONT, 24}) + telnet({TN_DONT, 37}) + "admin\r\n" +
                                        "pw\r\n" + telnet({TN_WONT, 1}) + telnet({TN_DONT, 32}) +
                                        " exit\r\n");
}

// --- The demo device's whole session -------------------------------------------------------------

TEST_F(EventLog, FollowsTheDemoSession) {
    // Times are in UTC whatever the local time zone (13 hours ahead here).
    const ScopedVariable zone("TZ", "QLD-13");
    DeviceHost device(23);
    ASSERT_TRUE(device.listening());
    device.start(with_run_limit({}).limit_ms);
    const std::string script =
        write_script(std::string("<\"Username: \"\n>\"") + DEVICE_USERNAME +
                     "\"\n<\"Password: \"\n>\"" + DEVICE_PASSWORD +
                     "\"\n<\"demo-router# \"\n>\"show running-config\"\n<\"demo-router# \"\n"
                     ">\"exit\"\n");
    const int64_t before = milliseconds_now();
    const ProcessResult process =
        run_alone({"-t", "30", "-P", DEVICE_MORE, "-l", log_path(), "127.0.0.1", script});
    const int64_t after = milliseconds_now();
    expect_ended(process, 0);
    const DeviceOutcome& outcome = device.finish();
    EXPECT_TRUE(outcome.said_exit);

    std::vector<LogLine> lines;
    ASSERT_TRUE(read_log(read_file(log_path()), &lines));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(times_in_order(lines));
    EXPECT_TRUE(times_within(lines, before, after));
    EXPECT_EQ(shown(lines.front()),
              start_line("23", script, 4, {"-t", "30", "-P", DEVICE_MORE, "-l", log_path()}));
    EXPECT_EQ(shown(lines.back()), "# end, status 0");

    const char* const fired[][2] = {{"Username: ", "admin\\r\\n"},
                                    {"Password: ", "quilder\\r\\n"},
                                    {"demo-router# ", "show running-config\\r\\n"},
                                    {"demo-router# ", "exit\\r\\n"}};
    size_t firings = 0, pages = 0, events = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const LogLine& line = lines[i];
        const std::string next = i + 1 < lines.size() ? shown(lines[i + 1]) : "";
        if (line.mark == "#") ++events;
        if (line.mark == "#" && begins_with(line.text, "pair ")) {
            ASSERT_LT(firings, 4u) << line.text;
            EXPECT_EQ(line.text, "pair " + std::to_string(firings + 1) + " of 4 fired at \"" +
                                     fired[firings][0] + "\"");
            EXPECT_EQ(next, std::string("> ") + fired[firings][1]);
            ++firings;
        }
        if (line.mark == "#" && begins_with(line.text, "pager prompt ")) {
            EXPECT_EQ(line.text, "pager prompt \" --More-- \" answered");
            EXPECT_EQ(next, ">  ");
            ++pages;
        }
        // Each DO is refused at once; no other command gets an answer.
        if (line.mark == "!<" && begins_with(line.text, "IAC DO ")) {
            EXPECT_EQ(next, "!> IAC WONT " + line.text.substr(7));
        }
        if (line.mark == "!>") {
            EXPECT_TRUE(i > 0 && shown(lines[i - 1]) == "!< IAC DO " + line.text.substr(9))
                << "line " << i + 1 << " \"" << line.text << "\" answers nothing before it";
        }
    }
    EXPECT_EQ(firings, 4u);
    EXPECT_EQ(outcome.paging_keys, std::string(pages, ' '));
    EXPECT_EQ(pages, device_running_config().size() / DEVICE_PAGE_LINES - 1);
    // The start, the firings, the answered prompts and the end: no message.
    EXPECT_EQ(events, 1 + firings + pages + 1);

    std::string host_side, program_side;
    ASSERT_TRUE(rebuild(lines, true, {}, &host_side));
    ASSERT_TRUE(rebuild(lines, false, {}, &program_side));
    EXPECT_TRUE(same_bytes(host_side, outcome.sent));
    EXPECT_TRUE(same_bytes(program_side, outcome.received));
}

// --- Secrets: never in the log -------------------------------------------------------------------

// A value with bytes that the log escapes.
const char VALUE[] = "s3cr\"t$va\\lue";
const char VARIABLE[] = "QUILDER_TEST_LOG_SECRET";

std::string part(size_t from, size_t count = std::string::npos) {
    return std::string(VALUE).substr(from, count);
}

struct SecretRow {
    const char* name;
    bool bytewise;        // the echo comes one byte a receive
    std::string echo;     // what the host sends once it has the password
    bool then_prompt;     // and then "\r\n# ", for the "exit" of the second pair; else it closes
    std::string logged;   // the echo as the "<" and "!<" lines give it, ${pw} standing for VALUE
    std::string answers;  // the telnet answers to the echo
    int masked;           // the ${pw} in the "<" lines
};

const SecretRow SECRETS[] = {
    {"in_one_receive", false, VALUE, true, VALUE, "", 1},
    {"one_byte_a_receive", true, VALUE, true, VALUE, "", 1},
    {"split_by_a_negotiation", true, part(0, 4) + telnet({TN_DO, 24}) + part(4), true,
     VALUE + telnet({TN_DO, 24}), telnet({TN_WONT, 24}), 1},
    {"split_by_a_negotiation_in_one_receive", false, part(0, 7) + telnet({TN_DO, 24}) + part(7),
     true, VALUE + telnet({TN_DO, 24}), telnet({TN_WONT, 24}), 1},
    {"split_by_a_nop_and_a_nul", true,
     part(0, 2) + telnet({TN_NOP}) + part(2, 5) + std::string(1, '\0') + part(7), true,
     VALUE + telnet({TN_NOP}), "", 1},
    {"after_a_false_start", true, part(0, 3) + VALUE, true, part(0, 3) + VALUE, "", 1},
    {"twice", true, VALUE + std::string(" and ") + VALUE, true,
     VALUE + std::string(" and ") + VALUE, "", 2},
    {"begun_only", true, part(0, 8) + "X", true, part(0, 8) + "X", "", 0},
    {"whole_at_the_end", true, VALUE, false, VALUE, "", 1},
    {"begun_at_the_end", true, "\r\n" + part(0, 4), false, "\r\n" + part(0, 4), "", 0},
};

class EventLogSecrets : public ProgramTest, public testing::WithParamInterface<SecretRow> {};

// The password is echoed however the row says: the log holds ${pw} where it came, and the value
// neither as it is nor escaped, nor across pieces.
TEST_P(EventLogSecrets, AreNeverInTheLog) {
    const SecretRow& row = GetParam();
    const ScopedVariable secret(VARIABLE, VALUE);
    const std::string log = folder() + "/run.log";
    std::vector<HostStep> steps = {
        host_send("Password: "), host_expect(VALUE + std::string("\r\n")),
        row.bytewise ? host_send_bytewise(row.echo) : host_send(row.echo)};
    if (row.then_prompt) {
        steps.push_back(host_send("\r\n# "));
        steps.push_back(host_expect("exit\r\n"));
    }
    steps.push_back(host_close());
    const Outcome result = run({"-S", std::string("pw=env:") + VARIABLE, "-l", log, "127.0.0.1",
                                write_script("<\"Password: \"\n>\"${pw}\"\n<\"# \"\n>\"exit\"\n")},
                               steps);
    expect_ended(result.process, 0);
    ASSERT_TRUE(result.host.all_expected) << result.host.failed_expect;
    const std::string program_sent =
        VALUE + std::string("\r\n") + row.answers + (row.then_prompt ? "exit\r\n" : "");
    EXPECT_EQ(result.host.received, program_sent);

    const std::string text = read_file(log);
    EXPECT_EQ(text.find(VALUE), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr\\\"t$va\\\\lue"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr\\\"t\\x24va\\\\lue"), std::string::npos) << text;
    std::vector<LogLine> lines;
    ASSERT_TRUE(read_log(text, &lines));
    EXPECT_TRUE(times_in_order(lines));
    std::string host_side_named, host_side, program_side;
    ASSERT_TRUE(rebuild(lines, true, {{"pw", "${pw}"}}, &host_side_named));
    EXPECT_EQ(host_side_named.find(VALUE), std::string::npos) << host_side_named;
    ASSERT_TRUE(rebuild(lines, true, {{"pw", VALUE}}, &host_side));
    EXPECT_EQ(host_side, "Password: " + row.logged + (row.then_prompt ? "\r\n# " : ""));
    ASSERT_TRUE(rebuild(lines, false, {{"pw", VALUE}}, &program_side));
    EXPECT_EQ(program_side, program_sent);

    int masked = 0, commands = 0;
    for (const LogLine& line : lines) {
        if (line.mark == ">" && line.text == "${pw}\\r\\n") ++commands;
        for (size_t at = line.text.find("${pw}"); line.mark == "<" && at != std::string::npos;
             at = line.text.find("${pw}", at + 1))
            ++masked;
    }
    EXPECT_EQ(commands, 1);
    EXPECT_EQ(masked, row.masked);
}

INSTANTIATE_TEST_SUITE_P(Log, EventLogSecrets, testing::ValuesIn(SECRETS), testing_rows::RowName());

// --- Escaped in bulk: every byte in every place ------------------------------------------------

// Every byte (255 as IAC IAC) after each count of plain bytes from 0 to 16, so that it falls in
// every place of the bytes the log tests together; a line longer than a receive block with bytes
// to escape strewn over it, and secret_at (unless npos) holding the value there; an end without
// a line end. Sent in one go, the stream comes in blocks that cut its lines anywhere.
std::string bulk_stream(size_t secret_at) {
    std::string stream;
    for (int before = 0; before <= 16; ++before) {
        for (int byte = 0; byte < 256; ++byte) {
            stream += std::string(static_cast<size_t>(before), static_cast<char>('a' + before));
            stream += byte == TN_IAC ? telnet({TN_IAC}) : std::string(1, static_cast<char>(byte));
            stream += "\r\n";
        }
    }
    const std::string strewn = "\\\"$\t\x01\x7f\x80";
    std::string long_line;
    for (size_t i = 0; long_line.size() < 20000; ++i)
        long_line += i % 97 == 0 ? strewn[i / 97 % strewn.size()] : static_cast<char>('a' + i % 26);
    if (secret_at != std::string::npos) long_line.insert(secret_at, VALUE);
    return stream + long_line + "\r\n" + std::string(5000, 's') + "the end";
}

struct BulkRow {
    const char* name;
    bool secret;  // the command is the secret ${pw}, which the long line holds once
};

const BulkRow BULK_ROWS[] = {{"without_secrets", false}, {"with_a_secret", true}};

class EventLogBulk : public ProgramTest, public testing::WithParamInterface<BulkRow> {};

// The host's side played again from the log is the stream byte for byte; with a secret, its one
// place is ${pw}, and the many bytes that may begin it are logged as they are.
TEST_P(EventLogBulk, HoldsEveryByteInEveryPlace) {
    const BulkRow& row = GetParam();
    const ScopedVariable secret(VARIABLE, VALUE);
    const std::string stream = bulk_stream(row.secret ? 12345 : std::string::npos);
    const std::string command = row.secret ? "${pw}" : "pw";
    const std::string sent = row.secret ? VALUE : "pw";
    const std::string log = folder() + "/run.log";
    std::vector<std::string> args = {"-l", log, "127.0.0.1",
                                     write_script("<\"Password: \"\n>\"" + command + "\"\n")};
    if (row.secret) args.insert(args.begin(), {"-S", std::string("pw=env:") + VARIABLE});
    const Outcome result = run(args, {host_send("Password: "), host_expect(sent + "\r\n"),
                                      host_send(stream), host_close()});
    expect_ended(result.process, 0);
    ASSERT_TRUE(result.host.all_expected) << result.host.failed_expect;

    std::vector<LogLine> lines;
    ASSERT_TRUE(read_log(read_file(log), &lines));
    EXPECT_TRUE(times_in_order(lines));
    std::string host_side, named;
    ASSERT_TRUE(rebuild(lines, true, {{"pw", VALUE}}, &host_side));
    EXPECT_TRUE(same_bytes(host_side, "Password: " + stream));
    ASSERT_TRUE(rebuild(lines, true, {{"pw", "${pw}"}}, &named));
    size_t masked = 0;
    for (size_t at = named.find("${pw}"); at != std::string::npos; at = named.find("${pw}", at + 1))
        ++masked;
    EXPECT_EQ(masked, row.secret ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Log, EventLogBulk, testing::ValuesIn(BULK_ROWS), testing_rows::RowName());

// --- Messages and the end ------------------------------------------------------------------------

struct MessageRow {
    const char* name;
    std::vector<std::string> options;  // before -l; OUT stands for a file in the test's folder
    std::vector<HostStep> steps;       // none: nothing listens
    int status;
    std::string event;  // a "#" line before the messages, or ""
};

const MessageRow MESSAGES[] = {
    {"failure_text",
     {"-a", "% Login invalid"},
     {host_send("Password: \r\n% Login invalid\r\n"), host_expect("never")},
     FAILURE_SEEN,
     "failure text \"% Login invalid\" seen"},
    {"failure_text_with_a_transcript_kept",
     {"-o", "OUT", "-a", "denied"},
     {host_send("denied\r\n"), host_expect("never")},
     FAILURE_SEEN,
     "failure text \"denied\" seen"},
    {"ended_early", {"-e"}, {host_send("Username: \r\n"), host_close()}, ENDED_EARLY, ""},
    {"time_out", {"-t", "1"}, {host_send("Username: \r\n"), host_expect("never")}, TIMED_OUT, ""},
    {"cannot_connect", {"-p", "2399"}, {}, 255, ""},
};

class EventLogMessages : public ProgramTest, public testing::WithParamInterface<MessageRow> {};

// Each message on standard error is a "#" line too, without "quilder: ", in the same order, and
// the last line gives the status.
TEST_P(EventLogMessages, AreLoggedInOrderBeforeTheEnd) {
    const MessageRow& row = GetParam();
    const std::string log = folder() + "/run.log";
    std::vector<std::string> args;
    for (const std::string& option : row.options)
        args.push_back(option == "OUT" ? folder() + "/out.txt" : option);
    const std::vector<std::string> words = args;
    args.insert(args.end(),
                {"-l", log, "127.0.0.1", write_script("<\"router# \"\n>\"show run\"\n")});
    const ProcessResult process =
        row.steps.empty() ? run_alone(args) : run(args, row.steps).process;
    EXPECT_FALSE(process.timed_out);
    EXPECT_EQ(process.exit_status, row.status);
    std::vector<std::string> messages;
    std::istringstream errors(process.errors);
    for (std::string message; std::getline(errors, message);) {
        EXPECT_TRUE(begins_with(message, "quilder: ")) << message;
        messages.push_back(message.substr(9));
    }
    EXPECT_FALSE(messages.empty());

    std::vector<LogLine> lines;
    ASSERT_TRUE(read_log(read_file(log), &lines));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(times_in_order(lines));
    EXPECT_TRUE(begins_with(shown(lines.front()), "# quilder ")) << shown(lines.front());
    EXPECT_EQ(shown(lines.back()), "# end, status " + std::to_string(row.status));
    std::vector<std::string> events;
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        if (lines[i].mark == "#") events.push_back(lines[i].text);
    if (!row.event.empty()) messages.insert(messages.begin(), row.event);
    EXPECT_EQ(events, messages);
}

INSTANTIATE_TEST_SUITE_P(Log, EventLogMessages, testing::ValuesIn(MESSAGES),
                         testing_rows::RowName());

// --- Written as the run goes ---------------------------------------------------------------------

// While the program waits at a prompt that never completes its pattern, the log already holds the
// prompt, in whole lines; a stop then ends the log.
TEST_F(EventLog, HoldsWhatCameBeforeTheWait) {
    std::string seen;
    ProcessOptions options;
    options.signal_to_send = SIGTERM;
    options.signal_when = [this, &seen] {
        seen = read_file(log_path());
        return ends_with(seen, " < Password: \n");
    };
    const Outcome result =
        run({"-l", log_path(), "127.0.0.1", write_script("<\"Password: ok\"\n>\"never\"\n")},
            {host_send("Username: admin\r\nPassword: "), host_expect("never")}, options);
    EXPECT_FALSE(result.process.timed_out) << "the prompt never came to the log";
    EXPECT_EQ(result.process.term_signal, SIGTERM);

    std::vector<LogLine> lines;
    ASSERT_TRUE(read_log(seen, &lines));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(shown(lines.back()), "< Password: ");
    const std::string text = read_file(log_path());
    EXPECT_TRUE(begins_with(text, seen));
    ASSERT_TRUE(read_log(text, &lines));
    EXPECT_TRUE(times_in_order(lines));
    EXPECT_EQ(shown(lines.back()), "# end, stopped by signal 15");
}

// --- Appended to, also by runs at once -----------------------------------------------------------

// A new log is made readable by its owner only, whatever the umask; a later run appends to it.
TEST_F(EventLog, IsMadePrivateAndAppendedTo) {
    const mode_t old_mask = umask(022);
    const std::string script = write_script("<\"# \"\n>\"exit\"\n");
    const Outcome first = run({"-l", log_path(), "127.0.0.1", script},
                              {host_send("# "), host_expect("exit\r\n"), host_close()});
    umask(old_mask);
    expect_ended(first.process, 0);
    struct stat status {};
    ASSERT_EQ(stat(log_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const std::string first_log = read_file(log_path());

    std::string why;
    ASSERT_EQ(enter_private_network(&why), 0) << why;
    const Outcome second = run({"-l", log_path(), "127.0.0.1", script},
                               {host_send("# "), host_expect("exit\r\n"), host_close()});
    expect_ended(second.process, 0);
    const std::string both = read_file(log_path());
    ASSERT_TRUE(begins_with(both, first_log));
    std::vector<LogLine> lines;
    ASSERT_TRUE(read_log(first_log, &lines));
    const size_t first_count = lines.size();
    ASSERT_TRUE(read_log(both.substr(first_log.size()), &lines));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(shown(lines.front()), start_line("23", script, 1, {"-l", log_path()}));
    EXPECT_EQ(shown(lines.back()), "# end, status 0");
    EXPECT_EQ(lines.size(), first_count);
}

// The data of one of two runs: lines of its letter, of many lengths, and its capital letter, the
// pattern that ends it.
std::string stream_of(char letter) {
    std::string stream;
    for (int i = 0; i < 3000; ++i)
        stream += std::string(static_cast<size_t>(i % 97 + 1), letter) + "\n";
    return stream + static_cast<char>(letter - 'a' + 'A');
}

// Two runs log into one file at once. Each one's stream begins one byte a receive, so that its
// first lines are written while it waits; then its standard output is held until both are seen
// blocked writing it, so that both are in the middle of their sessions at the same moment and go
// on together: every line is whole, each run's lines hold its data in order, and they interleave.
TEST_F(EventLog, TwoRunsAtOnceNeverMixWithinALine) {
    const int32_t limit = with_run_limit({}).limit_ms;
    const char letters[2] = {'a', 'b'};
    const std::string ports[2] = {"2301", "2302"};
    std::string script_of[2];
    std::vector<std::unique_ptr<ScriptedHost>> hosts;
    for (int i = 0; i < 2; ++i) {
        script_of[i] = write_script(std::string("<\"") + static_cast<char>(letters[i] - 'a' + 'A') +
                                    "\"\n>\"exit\"\n");
        hosts.push_back(std::make_unique<ScriptedHost>(
            std::vector<HostStep>{host_send_bytewise(stream_of(letters[i]).substr(0, 3), limit),
                                  host_send(stream_of(letters[i]).substr(3)),
                                  host_expect("exit\r\n", limit), host_close(limit)},
            std::stoi(ports[i])));
        ASSERT_TRUE(hosts.back()->listening());
        hosts.back()->start(limit);
    }
    std::atomic<int> blocked{0};
    ProcessResult processes[2];
    std::thread runs[2];
    for (int i = 0; i < 2; ++i) {
        runs[i] = std::thread([&, i] {
            BlockedWriter writer;
            bool counted = false;
            ProcessOptions options;
            options.output_reading = [&](const RunningChild& child) {
                if (!counted && writer.blocked(child)) {
                    counted = true;
                    ++blocked;
                }
                return blocked.load() == 2 ? OutputReading::READ : OutputReading::HOLD;
            };
            processes[i] =
                run_alone({"-p", ports[i], "-l", log_path(), "127.0.0.1", script_of[i]}, options);
        });
    }
    for (std::thread& thread : runs) thread.join();
    for (int i = 0; i < 2; ++i) {
        expect_ended(processes[i], 0);
        EXPECT_TRUE(hosts[static_cast<size_t>(i)]->finish().all_expected);
    }

    std::vector<LogLine> lines;
    ASSERT_TRUE(read_log(read_file(log_path()), &lines));
    std::vector<LogLine> own[2];
    std::string data[2];
    size_t line_ends = 0;
    std::string order;  // the run of each data line, in the order of the file
    for (const LogLine& line : lines) {
        int owner = -1;
        if (line.mark == "<") {
            std::string bytes;
            ASSERT_TRUE(unescape(line.text, true, {}, &bytes));
            for (int i = 0; i < 2; ++i) {
                if (bytes.find(letters[i]) == std::string::npos &&
                    bytes.find(static_cast<char>(letters[i] - 'a' + 'A')) == std::string::npos)
                    continue;
                EXPECT_EQ(owner, -1) << "a line of both runs: " << line.text;
                owner = i;
            }
            if (owner < 0) {
                // A LF alone, after a wait that came just before it: either run's.
                EXPECT_EQ(bytes, "\n") << line.text;
                ++line_ends;
                continue;
            }
            for (const char c : bytes) line_ends += c == '\n' ? 1 : 0;
            bytes.erase(std::remove(bytes.begin(), bytes.end(), '\n'), bytes.end());
            data[owner] += bytes;
            order += static_cast<char>('0' + owner);
        } else if (line.mark == "#" && begins_with(line.text, "quilder ")) {
            owner = line.text.find(" port 2301 ") != std::string::npos ? 0 : 1;
            EXPECT_EQ(shown(line), start_line(ports[owner], script_of[owner], 1,
                                              {"-p", ports[owner], "-l", log_path()}));
        } else if (line.mark == "#" && begins_with(line.text, "pair ")) {
            owner = line.text == "pair 1 of 1 fired at \"A\"" ? 0 : 1;
            EXPECT_EQ(line.text,
                      owner == 0 ? "pair 1 of 1 fired at \"A\"" : "pair 1 of 1 fired at \"B\"");
        } else {
            // The commands and the ends are the same in both runs.
            EXPECT_TRUE(shown(line) == "> exit\\r\\n" || shown(line) == "# end, status 0")
                << shown(line);
            continue;
        }
        own[owner].push_back(line);
    }
    size_t all_line_ends = 0;
    for (int i = 0; i < 2; ++i) {
        std::string stream = stream_of(letters[i]);
        all_line_ends += static_cast<size_t>(std::count(stream.begin(), stream.end(), '\n'));
        stream.erase(std::remove(stream.begin(), stream.end(), '\n'), stream.end());
        EXPECT_TRUE(same_bytes(data[i], stream)) << "run " << i;
        // Its start first, its firing last; its times never go back.
        ASSERT_GE(own[i].size(), 3u);
        EXPECT_TRUE(begins_with(own[i].front().text, "quilder ")) << own[i].front().text;
        EXPECT_TRUE(begins_with(own[i].back().text, "pair ")) << own[i].back().text;
        EXPECT_TRUE(times_in_order(own[i])) << "run " << i;
    }
    EXPECT_EQ(line_ends, all_line_ends);
    size_t ends = 0, commands = 0;
    for (const LogLine& line : lines) {
        ends += shown(line) == "# end, status 0" ? 1 : 0;
        commands += shown(line) == "> exit\\r\\n" ? 1 : 0;
    }
    EXPECT_EQ(ends, 2u);
    EXPECT_EQ(commands, 2u);
    EXPECT_NE(order.find("01"), std::string::npos) << order;
    EXPECT_NE(order.find("10"), std::string::npos) << order;
}

// --- Refusals: usage errors before the host is contacted -----------------------------------------

struct RefusalRow {
    const char* name;
    // Makes what stands at path: the descriptor to close after the run, -1 for none, -2 when it
    // could not.
    int (*make)(const std::string& path, const std::string& folder);
    const char* why;
};

void put_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

const RefusalRow REFUSALS[] = {
    {"symbolic_link_to_a_file",
     [](const std::string& path, const std::string& folder) {
         put_file(folder + "/target.log", "kept\n");
         return symlink((folder + "/target.log").c_str(), path.c_str()) == 0 ? -1 : -2;
     },
     "a symbolic link"},
    {"symbolic_link_to_nothing",
     [](const std::string& path, const std::string& folder) {
         return symlink((folder + "/absent.log").c_str(), path.c_str()) == 0 ? -1 : -2;
     },
     "a symbolic link"},
    {"symbolic_link_to_a_folder",
     [](const std::string& path, const std::string& folder) {
         std::filesystem::create_directory(folder + "/logs");
         return symlink((folder + "/logs").c_str(), path.c_str()) == 0 ? -1 : -2;
     },
     "a symbolic link"},
    {"fifo",
     [](const std::string& path, const std::string&) {
         return mkfifo(path.c_str(), 0600) == 0 ? -1 : -2;
     },
     "not a regular file"},
    {"fifo_with_a_reader",
     [](const std::string& path, const std::string&) {
         if (mkfifo(path.c_str(), 0600) != 0) return -2;
         const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         return reader >= 0 ? reader : -2;
     },
     "not a regular file"},
    {"folder",
     [](const std::string& path, const std::string&) {
         return mkdir(path.c_str(), 0700) == 0 ? -1 : -2;
     },
     "not a regular file"},
};

class EventLogRefusals : public ProgramTest, public testing::WithParamInterface<RefusalRow> {};

// What stands in a folder: each entry's name, and a regular file's content.
std::map<std::string, std::string> contents(const std::string& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().string();
        found[name] = entry.is_symlink() || !entry.is_regular_file() ? "" : read_file(name);
    }
    return found;
}

TEST_P(EventLogRefusals, IsAUsageErrorBeforeTheHost) {
    const RefusalRow& row = GetParam();
    const std::string script = write_script("<\"# \"\n>\"exit\"\n");
    const std::string path = folder() + "/run.log";
    const int held = row.make(path, folder());
    ASSERT_NE(held, -2) << "cannot make " << path;
    const std::map<std::string, std::string> before = contents(folder());
    const Outcome result = run_expecting_no_contact({"-l", path, "127.0.0.1", script});
    expect_ended_with(result.process, USAGE_ERROR,
                      "quilder: cannot log to " + path + ": " + row.why + "\n" + USAGE_TEXT);
    EXPECT_EQ(result.process.output, "");
    EXPECT_FALSE(result.host.accepted);
    // Nothing was made or written: not through a link, not into the FIFO.
    EXPECT_EQ(contents(folder()), before);
    if (held >= 0) {
        char byte;
        EXPECT_LE(read(held, &byte, 1), 0);
        close(held);
    }
}

INSTANTIATE_TEST_SUITE_P(Log, EventLogRefusals, testing::ValuesIn(REFUSALS),
                         testing_rows::RowName());

// A device is not a regular file either, though it opens for writing.
TEST_F(EventLog, ADeviceIsRefused) {
    const Outcome result = run_expecting_no_contact(
        {"-l", "/dev/null", "127.0.0.1", write_script("<\"# \"\n>\"x\"\n")});
    expect_ended_with(
        result.process, USAGE_ERROR,
        std::string("quilder: cannot log to /dev/null: not a regular file\n") + USAGE_TEXT);
    EXPECT_FALSE(result.host.accepted);
}

}  // namespace
