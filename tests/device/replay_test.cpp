// The replay of a session that quilder -l logged: the steps read from a log, and quilder run
// again against quilder-device --replay, which passes a run that sends what the log shows and
// names the log line where a run departs from it.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device/clock.h"
#include "device/demo.h"
#include "device/replay.h"
#include "device/session_log.h"
#include "runner/status.h"
#include "tests/device/device_run.h"
#include "tests/support/rows.h"

// Steps compared and shown as a test needs them (found by argument-dependent lookup, beside
// the types).
bool operator==(const ReplayPart& a, const ReplayPart& b) {
    return a.bytes == b.bytes && a.any_line == b.any_line;
}

bool operator==(const ReplayStep& a, const ReplayStep& b) {
    return a.send == b.send && a.bytes == b.bytes && a.parts == b.parts && a.line == b.line &&
           a.text == b.text;
}

// GoogleTest prints the steps through this when a comparison fails. A secret's part has no bytes
// to show, so "${PW}\r\n" comes out as "(any line)" followed by the line end in quotes.
std::ostream& operator<<(std::ostream& out, const ReplayStep& step) {
    if (step.send) return out << "send \"" << step.bytes << "\"";
    out << "expect line " << step.line << " \"" << step.text << "\":";
    for (const ReplayPart& part : step.parts)
        out << (part.any_line ? " (any line)" : " \"" + part.bytes + "\"");
    return out;
}

namespace {

using testing_rows::operator<<;

// A log line at some time.
std::string at(const std::string& mark, const std::string& text) {
    // All lines carry the same time, since the expected steps hold none. text is given as the log
    // writes it, with a line end as the four characters \r\n.
    return "2026-12-25T02:15:00.123Z " + mark + " " + text + "\n";
}

std::string start(const std::string& options = "") {
    // options is appended straight after the word, so it must begin with a space. The steps depend
    // on it: only a run given -S has secrets, and only then does ${PW} in a sent line stand for
    // one.
    return at("#", "quilder 2.0.0 127.0.0.1 port 23 script s.qs, 2 pairs, options" + options);
}

// This is a step in which the device sends. It has nothing to match, so parts, line and text stay
// empty or 0.
ReplayStep sending(const std::string& bytes) { return {true, bytes, {}, 0, ""}; }

ReplayStep expecting(size_t line, const std::string& text, std::vector<ReplayPart> parts) {
    return {false, "", std::move(parts), line, text};
}

struct LogRow {
    const char* name;
    std::string log;
    std::vector<ReplayStep> steps;
};

const LogRow LOG_ROWS[] = {
    {"receives_in_one_send_events_passed_over",
     start() + at("<", "Username: ") + at("!<", "IAC DO 24") + at("#", "pair 1 of 2 fired") +
         at("!>", "IAC WONT 24") + at(">", "admin\\r\\n") + at("<", "admin\\r\\n"),
     {sending("Username: \xff\xfd\x18"), expecting(5, "!> IAC WONT 24", {{"\xff\xfc\x18", false}}),
      expecting(6, "> admin\\r\\n", {{"admin\r\n", false}}), sending("admin\r\n")}},
    {"a_data_byte_255_goes_as_iac_iac",
     start() + at("<", "a\\xffb\\x24"),
     {sending("a\xff\xff"
              "b$")}},
    {"a_masked_echo_goes_as_its_name",
     start() + at("<", "pw: ${PW}\\r\\n"),
     {sending("pw: ${PW}\r\n")}},
    {"a_secret_takes_any_line",
     start(" \"-S\" \"PW=env:PW\"") + at(">", "${PW}\\r\\n"),
     {expecting(2, "> ${PW}\\r\\n", {{"", true}, {"\r\n", false}})}},
    {"a_secret_given_with_flags_before_it",
     start(" \"-eSPW=env:PW\"") + at(">", "x${PW}y$${z\\r\\n"),
     {expecting(2, "> x${PW}y$${z\\r\\n", {{"x", false}, {"", true}, {"y${z\r\n", false}})}},
    {"a_secret_after_an_option_with_its_value",
     start(" \"-t\" \"5\" \"-S\" \"PW=env:PW\"") + at(">", "${PW}\\r\\n"),
     {expecting(2, "> ${PW}\\r\\n", {{"", true}, {"\r\n", false}})}},
    // The value of -a, in the next word or in its own: a failure text, no secret.
    {"a_failure_text_that_reads_dash_S",
     start(" \"-a\" \"-S\"") + at(">", "${PW}\\r\\n"),
     {expecting(2, "> ${PW}\\r\\n", {{"${PW}\r\n", false}})}},
    {"a_failure_text_that_reads_dash_S_in_its_word",
     start(" \"-a-S\"") + at(">", "${PW}\\r\\n"),
     {expecting(2, "> ${PW}\\r\\n", {{"${PW}\r\n", false}})}},
    {"without_secrets_a_dollar_is_itself",
     start(" \"-e\"") + at(">", "${PW}\\r\\n"),
     {expecting(2, "> ${PW}\\r\\n", {{"${PW}\r\n", false}})}},
    {"a_second_run_is_not_played",
     start() + at("<", "one") + start() + at("<", "two"),
     {sending("one")}},
};

// No device runs here, as the log is a string in memory, so plain TestWithParam is enough.
class ReplaySteps : public testing::TestWithParam<LogRow> {};

TEST_P(ReplaySteps, AreWhatTheLogShows) {
    std::vector<ReplayStep> steps;
    // An empty result means that the log was read without fault. The name night.log appears only
    // in messages; no such file is opened.
    ASSERT_EQ(read_replay(GetParam().log, "night.log", &steps), "");
    EXPECT_EQ(steps, GetParam().steps);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReplaySteps, testing::ValuesIn(LOG_ROWS), testing_rows::RowName());

struct BadLogRow {
    const char* name;
    std::string log;
    std::string message;
};

const BadLogRow BAD_LOGS[] = {
    {"empty", "", "night.log:1: not the start of a run of quilder -l"},
    {"no_start_line", at("<", "x"), "night.log:1: not the start of a run of quilder -l"},
    {"bad_escape", start() + at("<", "a") + at("<", "\\q"),
     "night.log:3: \"\\q\" at 0: no such escape"},
    {"a_dollar_that_came_unescaped", start() + at("<", "5$"),
     "night.log:2: \"5$\" at 1: a \"$\" without a secret"},
    {"bad_telnet", start() + at("!>", "IAC WONT 256"),
     "night.log:2: \"IAC WONT 256\": not a telnet command"},
    {"not_a_line", start() + "junk\n", "night.log: line 2 \"junk\": not TIME MARK TEXT"},
};

class BadReplayLog : public testing::TestWithParam<BadLogRow> {};

TEST_P(BadReplayLog, NamesTheLine) {
    std::vector<ReplayStep> steps;
    EXPECT_EQ(read_replay(GetParam().log, "night.log", &steps), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Rows, BadReplayLog, testing::ValuesIn(BAD_LOGS), testing_rows::RowName());

// --- Against quilder ----------------------------------------------------------------------------

class Replay : public DeviceRun {
protected:
    // record() has quilder write this file, and the tests then hand the same path to the replaying
    // device.
    std::string log_path() const { return folder() + "/night.log"; }

    // Records a run of quilder with args (before the host) and script against the demo device.
    ProcessResult record(std::vector<std::string> args, const std::string& script) {
        std::string why;
        // GoogleTest's ASSERT macros return without a value, so a function that gives a result has
        // to use EXPECT.
        EXPECT_TRUE(start_device({}, &why)) << why;
        args.insert(args.end(), {"-l", log_path(), "-p", "2323", "127.0.0.1", script});
        const ProcessResult run = quilder(args);
        // The recording device must be gone before a test starts the replaying one on the same
        // port.
        stop_device();
        return run;
    }

    // Waits for the replaying device to end by itself and gives how it ended.
    const ProcessResult& replay_end() {
        // A replay ends by itself after its client, and its exit status is the verdict. Calling
        // stop_device at once could cut it off before that, so up to 30 s are allowed. stop_device
        // then collects the result, or ends a device that hangs.
        const HostClock::time_point deadline = host_deadline(30000);
        while (device->running() && host_ms_until(deadline) > 0) poll(nullptr, 0, 5);
        return stop_device();
    }

    // The number (from 1) of the log's first line "MARK TEXT".
    size_t line_of(const std::string& shown) {
        std::ifstream in(log_path());
        std::ostringstream all;
        all << in.rdbuf();
        std::vector<LogLine> lines;
        EXPECT_EQ(read_log_lines(all.str(), &lines), "");
        // The first match wins, so a line that occurs more than once gives its earliest number.
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].mark + " " + lines[i].text == shown) return i + 1;
        // Lines count from 1, so 0 can only mean that no line matched.
        return 0;
    }
};

struct RecordedRow {
    const char* name;
    std::vector<std::string> options;
    const char* script;
};

// The paged run also sends a space for each pager prompt, so its replay has to expect those as
// well as the script's own lines.
const RecordedRow RECORDED[] = {
    {"demo", {"-e"}, QUILDER_EXAMPLES_DIR "/demo.qs"},
    {"paged_backup", {"-e", "-P", DEVICE_MORE}, QUILDER_EXAMPLES_DIR "/backup.qs"},
};

class ReplayOfARecording : public Replay, public testing::WithParamInterface<RecordedRow> {};

TEST_P(ReplayOfARecording, PassesWithTheSameTranscript) {
    const RecordedRow& row = GetParam();
    const ProcessResult recorded = record(row.options, row.script);
    ASSERT_EQ(recorded.exit_status, 0) << recorded.errors;
    std::string why;
    ASSERT_TRUE(start_device({"--replay", log_path()}, &why)) << why;
    // The options are those of the recording, but without -l, which would write to the very log
    // being replayed.
    std::vector<std::string> args = row.options;
    args.insert(args.end(), {"-p", "2323", "127.0.0.1", row.script});
    const ProcessResult replayed = quilder(args);
    EXPECT_EQ(replayed.exit_status, 0) << replayed.errors;
    // Even the time that show clock gave is the same, because the replay sends the logged bytes
    // and does not make up an answer.
    EXPECT_EQ(replayed.output, recorded.output);
    // The device gives its verdict at the end of the session, so its output is complete only after
    // it has ended.
    const ProcessResult& device_end = replay_end();
    EXPECT_EQ(device_end.exit_status, 0) << device_end.output;
    EXPECT_NE(
        device_end.output.find("quilder-device: the client sent what " + log_path() + " shows\n"),
        std::string::npos)
        << device_end.output;
}

INSTANTIATE_TEST_SUITE_P(Rows, ReplayOfARecording, testing::ValuesIn(RECORDED),
                         testing_rows::RowName());

TEST_F(Replay, NamesTheLogLineWhereTheRunDeparts) {
    const ProcessResult recorded = record({}, QUILDER_EXAMPLES_DIR "/demo.qs");
    ASSERT_EQ(recorded.exit_status, 0) << recorded.errors;
    // This is the session of the demo script up to "show clock", where one letter more is sent.
    const std::string changed =
        write_file("changed.qs",
                   "<\"Username: \"\n>\"admin\"\n<\"Password: \"\n>\"quilder\"\n"
                   "<\"demo-router# \"\n>\"show version\"\n<\"demo-router# \"\n"
                   ">\"show clocks\"\n<\"demo-router# \"\n>\"exit\"\n");
    std::string why;
    ASSERT_TRUE(start_device({"-r", log_path()}, &why)) << why;
    const ProcessResult replayed = quilder({"-e", "-t", "20", "-p", "2323", "127.0.0.1", changed});
    // The replay closes at the departure, without a word more.
    EXPECT_EQ(replayed.exit_status, ENDED_EARLY) << replayed.errors;
    // The transcript stops just before the echo of the command: the replay sends what follows an
    // expected line only after the whole line has matched.
    EXPECT_EQ(replayed.output, recorded.output.substr(0, recorded.output.find("show clock")));
    const ProcessResult& device_end = replay_end();
    EXPECT_EQ(device_end.exit_status, 1);
    // The log writes the line end as an escape, so the text looked for holds the backslashes
    // themselves.
    const size_t line = line_of("> show clock\\r\\n");
    ASSERT_GT(line, 0u);
    // The first 10 bytes agree and the eleventh is "s" where "\r" was expected. What came is
    // quoted up to and including that byte, so the line end after "clocks" is not in the message.
    EXPECT_NE(device_end.output.find("quilder-device: " + log_path() + ":" + std::to_string(line) +
                                     ": expected \"show clock\\r\\n\", came \"show clocks\"\n"),
              std::string::npos)
        << device_end.output;
}

TEST_F(Replay, TakesAnyValueOfASecret) {
    const std::string script =
        write_file("secret.qs",
                   "<\"Username: \"\n>\"admin\"\n<\"Password: \"\n>\"${PW}\"\n"
                   "<\"demo-router# \"\n>\"exit\"\n");
    // quilder reads the secret from its environment, which it inherits from the test. The
    // recording needs the real password, because the demo device checks it.
    setenv("QUILDER_REPLAY_PW", DEVICE_PASSWORD, 1);
    const ProcessResult recorded = record({"-e", "-S", "PW=env:QUILDER_REPLAY_PW"}, script);
    ASSERT_EQ(recorded.exit_status, 0) << recorded.errors;
    // The log holds the secret's name and not its value, so the replay has no value to compare and
    // takes any line in its place.
    EXPECT_GT(line_of("> ${PW}\\r\\n"), 0u);
    std::string why;
    ASSERT_TRUE(start_device({"-r", log_path()}, &why)) << why;
    // The demo device would refuse this password. The replay must accept it and go on as recorded.
    setenv("QUILDER_REPLAY_PW", "another-password", 1);
    const ProcessResult replayed =
        quilder({"-e", "-S", "PW=env:QUILDER_REPLAY_PW", "-p", "2323", "127.0.0.1", script});
    unsetenv("QUILDER_REPLAY_PW");
    EXPECT_EQ(replayed.exit_status, 0) << replayed.errors;
    EXPECT_EQ(replayed.output, recorded.output);
    EXPECT_EQ(replay_end().exit_status, 0);
}

TEST_F(Replay, AClientThatEndsEarlyFailsTheReplay) {
    const ProcessResult recorded = record({}, QUILDER_EXAMPLES_DIR "/demo.qs");
    ASSERT_EQ(recorded.exit_status, 0) << recorded.errors;
    // The script ends with the password, so the next line that the log expects, "show version",
    // never comes.
    const std::string short_script =
        write_file("short.qs", "<\"Username: \"\n>\"admin\"\n<\"Password: \"\n>\"quilder\"\n");
    std::string why;
    ASSERT_TRUE(start_device({"-r", log_path()}, &why)) << why;
    // Used up, the script waits for the device's close no longer than -t.
    quilder({"-t", "0.5", "-p", "2323", "127.0.0.1", short_script});
    const ProcessResult& device_end = replay_end();
    EXPECT_EQ(device_end.exit_status, 1);
    const size_t line = line_of("> show version\\r\\n");
    // The empty quotes after "after" show that not one byte of the expected line had arrived when
    // the connection ended.
    EXPECT_NE(device_end.output.find(log_path() + ":" + std::to_string(line) +
                                     ": expected \"show version\\r\\n\", the connection ended "
                                     "after \"\"\n"),
              std::string::npos)
        << device_end.output;
}

TEST_F(Replay, AClientThatGoesQuietIsNamedWithTheLimitAsGiven) {
    const ProcessResult recorded = record({}, QUILDER_EXAMPLES_DIR "/demo.qs");
    ASSERT_EQ(recorded.exit_status, 0) << recorded.errors;
    // The client waits for a prompt the device never sends, and sends nothing meanwhile.
    const std::string quiet = write_file("quiet.qs", "<\"no such prompt\"\n>\"admin\"\n");
    std::string why;
    // The device waits 0.25 s and the client 20 s, so it is the device that gives up first and
    // reports the silence.
    ASSERT_TRUE(start_device({"-t", "0.25", "-r", log_path()}, &why)) << why;
    quilder({"-t", "20", "-p", "2323", "127.0.0.1", quiet});
    const ProcessResult& device_end = replay_end();
    EXPECT_EQ(device_end.exit_status, 1);
    // The script sends nothing before its wait is met, so the departure is at the first line typed
    // in the recording, the user name.
    const size_t line = line_of("> admin\\r\\n");
    ASSERT_GT(line, 0u);
    EXPECT_NE(device_end.output.find(log_path() + ":" + std::to_string(line) +
                                     ": expected \"admin\\r\\n\", came \"\" and then nothing "
                                     "for 0.25 s\n"),
              std::string::npos)
        << device_end.output;
}

}  // namespace
