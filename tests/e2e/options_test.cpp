// The options: how they are read, and what each does to a run of the built program.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

constexpr int USAGE_ERROR = 64;
constexpr int FAILED = 255;

using OptionsTest = ProgramTest;

// A command line with an option that no run can take: the message, then the usage text, both on
// standard error; nothing on standard output and nobody contacted.
struct BadCommandLine {
    std::vector<std::string> args;
    std::string message;
};

TEST_F(OptionsTest, BadCommandLinesAreUsageErrors) {
    const std::vector<BadCommandLine> cases = {
        {{"-t"}, "option -t needs a value"},
        {{"-x", "127.0.0.1", "s"}, "unknown option -x"},
        {{"-ex", "127.0.0.1", "s"}, "unknown option -x"},
        {{"--bogus", "127.0.0.1", "s"}, "unknown option --bogus"},
        {{"-e"}, "missing hostname and file operands"},
        {{"--"}, "missing hostname and file operands"},
        {{"-e", "127.0.0.1"}, "missing file operand"},
        // quilder -t 30 -e $HOST s.qs with HOST empty
        {{"-t", "30", "-e", "s"}, "missing file operand"},
        {{"-n"}, "missing script operand"},
    };
    for (const BadCommandLine& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Outcome result = run_expecting_no_contact(c.args);
        expect_ended_with(result.process, USAGE_ERROR,
                          "quilder: " + c.message + "\n" + std::string(USAGE_TEXT));
        EXPECT_EQ(result.process.output, "");
        EXPECT_FALSE(result.host.accepted);
    }
}

TEST_F(OptionsTest, BadValuesAreNamedInTheMessage) {
    const std::vector<std::string> timeouts = {
        "0", "0.000", "-1", "inf", "1e3", "0x10", "", "1.", ".5", "86400.001", "86401", " 1", "1 "};
    for (const std::string& value : timeouts) {
        SCOPED_TRACE("-t " + value);
        const ProcessResult process = run_alone({"-t", value, "127.0.0.1", "s"});
        expect_ended_with(process, USAGE_ERROR,
                          "quilder: bad time-out for -t: \"" + value +
                              "\" (seconds, more than 0 and at most 86400)\n" + USAGE_TEXT);
    }
    const std::vector<std::string> ports = {"0",   "65536", "",        "-1",
                                            "23x", "tel",   "telnets", "99999999999"};
    for (const std::string& value : ports) {
        SCOPED_TRACE("-p " + value);
        const ProcessResult process = run_alone({"-p", value, "127.0.0.1", "s"});
        expect_ended_with(process, USAGE_ERROR,
                          "quilder: bad port for -p: \"" + value +
                              "\" (1 to 65535, or a service name)\n" + USAGE_TEXT);
    }
    // A value is shown escaped, as the texts of -a and -P are: a control byte of it reaches the
    // terminal only as text.
    struct Escaped {
        std::string option, value, message;
    };
    const std::vector<Escaped> escaped = {
        {"-t", "1\x1b[2J",
         "bad time-out for -t: \"1\\x1b[2J\" (seconds, more than 0 and at most 86400)"},
        {"-t", "2\r", "bad time-out for -t: \"2\\r\" (seconds, more than 0 and at most 86400)"},
        {"-t", "\"5\"\\",
         "bad time-out for -t: \"\\\"5\\\"\\\\\" (seconds, more than 0 and at most 86400)"},
        {"-p", "2\n3", "bad port for -p: \"2\\n3\" (1 to 65535, or a service name)"},
        {"-p", "telnet\xff", "bad port for -p: \"telnet\\xff\" (1 to 65535, or a service name)"},
        {"-p", "\x7f\t", "bad port for -p: \"\\x7f\\t\" (1 to 65535, or a service name)"},
    };
    for (const Escaped& row : escaped) {
        SCOPED_TRACE(row.option + " " + testing::PrintToString(row.value));
        const ProcessResult process = run_alone({row.option, row.value, "127.0.0.1", "s"});
        expect_ended_with(process, USAGE_ERROR,
                          "quilder: " + row.message + "\n" + std::string(USAGE_TEXT));
    }
}

TEST_F(OptionsTest, GoodValuesAreTaken) {
    const std::string script = write_script("<\"a\"\n>\"b\"\n");
    const std::vector<std::vector<std::string>> cases = {
        {"-t", "86400"}, {"-t", "0.001"}, {"-t", "0.0001"}, {"-t", "007.50"}, {"-t5"},
        {"-p", "1"},     {"-p", "65535"}, {"-p", "telnet"}, {"-p", "HTTP"},   {"-en"},
    };
    for (std::vector<std::string> args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        args.insert(args.begin(), "-n");
        args.push_back(script);
        const ProcessResult process = run_alone(args);
        expect_ended(process, 0);
        EXPECT_EQ(process.output, "1: \"a\" -> \"b\"\n");
    }
}

TEST_F(OptionsTest, HelpAndVersionGoToStandardOutput) {
    for (const std::string option : {"-h", "--help"}) {
        SCOPED_TRACE(option);
        const Outcome result = run_expecting_no_contact({option});
        expect_ended(result.process, 0);
        EXPECT_EQ(result.process.output.rfind(USAGE_TEXT, 0), 0u) << "the usage text comes first";
        for (const char* part : {"-t SECONDS", "-e ", "-p PORT", "-n ", "--version", "64 ", "255 ",
                                 "before hostname"}) {
            EXPECT_NE(result.process.output.find(part), std::string::npos) << part;
        }
    }
    for (const std::string option : {"-V", "--version"}) {
        SCOPED_TRACE(option);
        const ProcessResult process = run_alone({option});
        expect_ended(process, 0);
        EXPECT_EQ(process.output, "quilder " QUILDER_VERSION "\n");
    }
}

TEST_F(OptionsTest, OptionsAfterTheHostAreOperandsAndAfterTheScriptIgnored) {
    const std::string script = write_script("<\"login: \"\n>\"admin\"\n");
    // Without an option first, options after the script are ignored: "-e" does not make the
    // unseen second pattern fail the run.
    const std::string two = write_script("<\"login: \"\n>\"admin\"\n<\"never\"\n>\"x\"\n");
    const Outcome plain = run({"127.0.0.1", two, "-e", "-t", "1"},
                              {host_send("login: "), host_expect("admin\r\n"), host_close()});
    expect_ended(plain.process, 0);
    EXPECT_EQ(plain.process.output, "login: ");
    // "--" ends the options (a second host, on a port of its own: 23 is in TIME_WAIT now).
    const Outcome ended = run_at(2300, {"-p", "2300", "--", "127.0.0.1", script},
                                 {host_send("login: "), host_expect("admin\r\n"), host_close()});
    expect_ended(ended.process, 0);
    EXPECT_EQ(ended.host.received, "admin\r\n");
}

TEST_F(OptionsTest, PortReachesAHostElsewhere) {
    const std::string script = write_script("<\"console> \"\n>\"show\"\n");
    const std::vector<HostStep> steps = {host_send("console> "), host_expect("show\r\n"),
                                         host_send("up\r\n"), host_close()};
    struct Case {
        std::string port;
        int32_t number;
    };
    for (const Case& c : std::vector<Case>{{"2001", 2001}, {"http", 80}, {"23", 23}}) {
        SCOPED_TRACE(c.port);
        const Outcome result = run_at(c.number, {"-p", c.port, "127.0.0.1", script}, steps);
        expect_ended(result.process, 0);
        EXPECT_EQ(result.process.output, "console> up\r\n");
        EXPECT_TRUE(result.host.all_expected) << result.host.failed_expect;
    }
    // Nothing listens on 2002: the failure names the port and the system's reason, on standard
    // error; standard output, the transcript, stays empty.
    const ProcessResult refused = run_alone({"-p", "2002", "127.0.0.1", script});
    expect_ended_with(refused, FAILED,
                      "quilder: cannot connect to 127.0.0.1 port 2002: Connection refused\n");
    EXPECT_EQ(refused.output, "");
}

TEST_F(OptionsTest, EveryPatternTellsAnEarlyEndByItsStatus) {
    const std::string script =
        write_script("<\"login: \"\n>\"admin\"\n<\"pass\\word: \"\n>\"secret\"\n");
    // Each run on a port of its own: a port a host has closed on stays taken for a while.
    const Outcome early = run_at(2301, {"-e", "-p", "2301", "127.0.0.1", script},
                                 {host_send("login: "), host_expect("admin\r\n"),
                                  host_send("% Login invalid\r\n"), host_close()});
    expect_ended_with(early.process, 1,
                      "quilder: the connection ended before \"pass\\\\word: \" was seen (pair 2 of "
                      "2, " +
                          script + ":3); last received: \"login: % Login invalid\"\n");
    EXPECT_EQ(early.process.output, "login: % Login invalid\r\n");

    const Outcome whole =
        run_at(2302, {"-e", "-p", "2302", "127.0.0.1", script},
               {host_send("login: "), host_expect("admin\r\n"), host_send("\r\npass\\word: "),
                host_expect("secret\r\n"), host_send("welcome\r\n"), host_close()});
    expect_ended(whole.process, 0);

    // A script with no pairs is used up from the start.
    const Outcome empty = run_at(2303, {"-e", "-p", "2303", "127.0.0.1", write_script("# x\n")},
                                 {host_send("hello\r\n"), host_close()});
    expect_ended(empty.process, 0);
    EXPECT_EQ(empty.process.output, "hello\r\n");
}

TEST_F(OptionsTest, TimeOutBoundsTheConnectionAttempt) {
    FullListener full("127.0.0.1", 2323);
    ASSERT_TRUE(full.ready);
    const std::string script = write_script("<\"a\"\n>\"b\"\n");
    const ProcessResult process = run_alone({"-t", "1", "-p", "2323", "127.0.0.1", script});
    expect_ended_with(process, FAILED,
                      "quilder: cannot connect to 127.0.0.1 port 2323: no answer within 1 s\n");
    EXPECT_EQ(process.output, "");
}

// The host sends the first prompt and then nothing: a second pattern that never comes.
std::vector<HostStep> stuck_after_login() {
    return {host_send("login: "), host_expect("admin\r\n"), host_send("\r\n"),
            host_expect("never sent", 60000)};
}

const char LOGIN_SCRIPT[] = "<\"login: \"\n>\"admin\"\n<\"Pass\tword: \"\n>\"secret\"\n";

TEST_F(OptionsTest, TimeOutEndsAWaitForAPatternThatNeverComes) {
    const std::string script = write_script(LOGIN_SCRIPT);
    const Outcome result = run({"-t", "1.5", "127.0.0.1", script}, stuck_after_login());
    // The current line is empty: what came last is the line before it, without its line end.
    expect_ended_with(result.process, 2,
                      "quilder: time-out: \"Pass\\tword: \" not seen within 1.5 s (pair 2 of 2, " +
                          script + ":3); last received: \"login: \"\n");
    EXPECT_EQ(result.process.output, "login: \r\n");
    EXPECT_EQ(result.host.received, "admin\r\n");
    EXPECT_EQ(result.host.failed_expect, "never sent") << "the host saw the program close";
}

TEST_F(OptionsTest, TimeOutCountsFromThePatternNotFromTheLastByte) {
    // Lines keep coming, each well within the time-out, but never the awaited one.
    std::vector<HostStep> steps = {host_send("login: "), host_expect("admin\r\n")};
    for (int i = 0; i < 40; ++i) {
        steps.push_back(host_send("tick\r\n"));
        steps.push_back(host_pause(100));
    }
    const std::string script = write_script(LOGIN_SCRIPT);
    const Outcome result = run({"-t", "1", "127.0.0.1", script}, steps);
    expect_ended_with(result.process, 2,
                      "quilder: time-out: \"Pass\\tword: \" not seen within 1 s (pair 2 of 2, " +
                          script + ":3); last received: \"tick\"\n");
    // The run ended long before the host's 4 s of ticks: a prefix of them, each whole.
    const std::string& output = result.process.output;
    ASSERT_EQ(output.rfind("login: ", 0), 0u);
    const std::string ticks = output.substr(7);
    EXPECT_LT(ticks.size(), 40 * 6u);
    for (size_t at = 0; at + 6 <= ticks.size(); at += 6) EXPECT_EQ(ticks.substr(at, 6), "tick\r\n");
}

TEST_F(OptionsTest, TimeOutAfterTheScriptClosesAQuietConnectionWithSuccess) {
    const Outcome quiet =
        run({"-t", "1", "-e", "127.0.0.1", write_script("<\"login: \"\n>\"a\"\n")},
            {host_send("login: "), host_expect("a\r\n"), host_send("hi\r\n"),
             host_expect("never sent", 60000)});
    expect_ended(quiet.process, 0);
    EXPECT_EQ(quiet.process.output, "login: hi\r\n");
    EXPECT_EQ(quiet.host.failed_expect, "never sent") << "the host saw the program close";

    // A host that keeps sending (every 100 ms for 2.5 s) keeps a run of -t 1 alive.
    std::vector<HostStep> steps = {host_send("login: "), host_expect("a\r\n")};
    std::string ticks;
    for (int i = 0; i < 25; ++i) {
        steps.push_back(host_send("tick\r\n"));
        steps.push_back(host_pause(100));
        ticks += "tick\r\n";
    }
    steps.push_back(host_close());
    const Outcome busy =
        run_at(2310, {"-t", "1", "-p", "2310", "127.0.0.1", write_script("<\"login: \"\n>\"a\"\n")},
               steps);
    expect_ended(busy.process, 0);
    EXPECT_EQ(busy.process.output, "login: " + ticks);
}

TEST_F(OptionsTest, TimeOutWinsOverAnEarlyEnd) {
    // -t with -e: the wait runs out first (2); the host closes first (1).
    const Outcome waited =
        run({"-e", "-t", "1", "127.0.0.1", write_script(LOGIN_SCRIPT)}, stuck_after_login());
    EXPECT_EQ(waited.process.exit_status, 2) << waited.process.errors;
    const std::string script = write_script(LOGIN_SCRIPT);
    const Outcome closed = run_at(2311, {"-e", "-t", "30", "-p", "2311", "127.0.0.1", script},
                                  {host_send("login: "), host_expect("admin\r\n"), host_close()});
    expect_ended_with(closed.process, 1,
                      "quilder: the connection ended before \"Pass\\tword: \" was seen (pair 2 "
                      "of 2, " +
                          script + ":3); last received: \"login: \"\n");
}

}  // namespace
