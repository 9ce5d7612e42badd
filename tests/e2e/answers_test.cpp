// Failure texts (-a) and pager prompts (-P): runs of the built program against a scripted host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

constexpr int USAGE_ERROR = 64;
constexpr int FAILURE_SEEN = 3;

using AnswersTest = ProgramTest;

const char MORE[] = " --More-- ";
// What a pager sends once its prompt is answered: backspaces, blanks, backspaces over it.
std::string erasure(const std::string& prompt) {
    return std::string(prompt.size(), '\b') + std::string(prompt.size(), ' ') +
           std::string(prompt.size(), '\b');
}

const char SHOW_SCRIPT[] = "<\"router# \"\n>\"show run\"\n<\"router# \"\n>\"exit\"\n";

// A device that lists pages of three lines behind a pager prompt (prompts[i % size] after page
// i + 1, when more follow), waiting for the space after each, and then prompts again; and what
// the program must print and the device must get for it.
struct PagedDevice {
    std::vector<HostStep> steps;
    std::string printed;
    std::string received;
};

PagedDevice paged_device(int pages, const std::vector<std::string>& prompts = {MORE}) {
    PagedDevice device;
    device.steps = {host_send("router# "), host_expect("show run\r\n")};
    device.printed = "router# ";
    device.received = "show run\r\n";
    for (int page = 1; page <= pages; ++page) {
        std::string text;
        for (int line = 1; line <= 3; ++line)
            text += "page " + std::to_string(page) + " line " + std::to_string(line) + "\r\n";
        const std::string& prompt = prompts[static_cast<size_t>(page - 1) % prompts.size()];
        if (page < pages) text += prompt;
        device.steps.push_back(host_send(text));
        device.printed += text;
        if (page == pages) break;
        device.steps.push_back(host_expect(" "));
        device.steps.push_back(host_send(erasure(prompt)));
        device.printed += erasure(prompt);
        device.received += " ";
    }
    device.steps.insert(device.steps.end(),
                        {host_send("router# "), host_expect("exit\r\n"), host_close()});
    device.printed += "router# ";
    device.received += "exit\r\n";
    return device;
}

// Every page asked for, once each: the erased prompt, still in the line, gets no second space;
// the awaited prompt after the last page fires; the transcript is the device's whole text.
TEST_F(AnswersTest, EveryPageIsAskedForOnce) {
    int32_t port = 2400;
    for (const int pages : {1, 2, 30}) {
        SCOPED_TRACE(std::to_string(pages) + " pages");
        const PagedDevice device = paged_device(pages);
        // Each run on a port of its own: a port a host has closed on stays taken for a while.
        ++port;
        const Outcome result = run_at(
            port, {"-P", MORE, "-p", std::to_string(port), "127.0.0.1", write_script(SHOW_SCRIPT)},
            device.steps);
        expect_ended(result.process, 0);
        EXPECT_TRUE(result.host.all_expected) << result.host.failed_expect;
        EXPECT_EQ(result.process.output, device.printed);
        EXPECT_EQ(result.host.received, device.received);
    }
}

// Prompts of two kinds of device in one run, each answered where it comes.
TEST_F(AnswersTest, TwoPagerPromptsInOneRun) {
    const PagedDevice device = paged_device(5, {MORE, "-- More --"});
    const Outcome result =
        run({"-P", MORE, "-P", "-- More --", "127.0.0.1", write_script(SHOW_SCRIPT)}, device.steps);
    expect_ended(result.process, 0);
    EXPECT_EQ(result.process.output, device.printed);
    EXPECT_EQ(result.host.received, device.received);
}

// A prompt that arrives in two receives, and one with a telnet command inside (IAC WILL ECHO,
// which gets no answer), is answered once, at its last byte.
TEST_F(AnswersTest, PromptSplitAcrossReceivesAndByATelnetCommand) {
    const Outcome result =
        run({"-P", MORE, "127.0.0.1", write_script(SHOW_SCRIPT)},
            {host_send("router# "), host_expect("show run\r\n"), host_send("one\r\n --Mo"),
             host_pause(200), host_send("re-- "), host_expect(" "), host_send(erasure(MORE)),
             host_send("two\r\n --M\xFF\xFB\x01ore-- "), host_expect(" "), host_send("three\r\n"),
             host_send("router# "), host_expect("exit\r\n"), host_close()});
    expect_ended(result.process, 0);
    EXPECT_EQ(result.process.output,
              "router# one\r\n --More-- " + erasure(MORE) + "two\r\n --More-- three\r\nrouter# ");
    EXPECT_EQ(result.host.received, "show run\r\n  exit\r\n");
}

TEST_F(AnswersTest, PromptAndAwaitedPatternInOneLine) {
    // The awaited prompt comes in the line where the pager's prompt was erased.
    const Outcome after =
        run({"-P", MORE, "127.0.0.1", write_script(SHOW_SCRIPT)},
            {host_send("router# "), host_expect("show run\r\n"), host_send("last\r\n --More-- "),
             host_expect(" "), host_send(erasure(MORE) + "router# "), host_expect("exit\r\n"),
             host_close()});
    expect_ended(after.process, 0);
    EXPECT_EQ(after.process.output, "router# last\r\n --More-- " + erasure(MORE) + "router# ");
    EXPECT_EQ(after.host.received, "show run\r\n exit\r\n");

    // Both completed by the same byte: the space goes out first, then the command.
    const Outcome same = run_at(
        2420, {"-P", MORE, "-p", "2420", "127.0.0.1", write_script("<\"More-- \"\n>\"q\"\n")},
        {host_send("a\r\n --More-- "), host_expect(" q\r\n"), host_close()});
    expect_ended(same.process, 0);
    EXPECT_EQ(same.host.received, " q\r\n");
}

// The device's progress counts: each answered prompt starts the wait for the awaited pattern
// again, so a listing longer than the time-out, page by page within it, ends well.
TEST_F(AnswersTest, AnsweredPromptRestartsTheTimeOut) {
    const PagedDevice device = paged_device(6);
    std::vector<HostStep> slow;
    for (const HostStep& step : device.steps) {
        if (step.kind == HostStep::SEND && step.bytes.rfind("page ", 0) == 0)
            slow.push_back(host_pause(500));
        slow.push_back(step);
    }
    const Outcome result =
        run({"-t", "2", "-P", MORE, "127.0.0.1", write_script(SHOW_SCRIPT)}, slow);
    expect_ended(result.process, 0);
    EXPECT_EQ(result.process.output, device.printed);
    EXPECT_EQ(result.host.received, device.received);
}

const char LOGIN_SCRIPT[] = "<\"Username: \"\n>\"admin\"\n<\"Password: \"\n>\"secret\"\n";

// What is printed ends with the byte that completes the failure text; nothing more is sent.
struct FailureCase {
    const char* name;
    const char* script;
    std::vector<HostStep> steps;
    std::string printed;
    std::string received;
    std::string message;  // SCRIPT stands for the script's path
};

// message with each SCRIPT in it replaced by path.
std::string naming(std::string message, const std::string& path) {
    for (size_t at = message.find("SCRIPT"); at != std::string::npos;
         at = message.find("SCRIPT", at + path.size()))
        message.replace(at, 6, path);
    return message;
}

TEST_F(AnswersTest, FailureTextEndsTheRunAtOnce) {
    const std::vector<FailureCase> cases = {
        {"in the first line",
         LOGIN_SCRIPT,
         {host_send("% Login invalid\r\nUsername: "), host_expect("never sent", 60000)},
         "% Login invalid",
         "",
         "quilder: failure text \"Login invalid\" seen (pair 1 of 2 awaited, SCRIPT:1); last "
         "received: \"% Login invalid\"\n"},
        {"while the rest of the line is skipped after a firing",
         LOGIN_SCRIPT,
         {host_send("Username: "), host_expect("admin\r\n"),
          host_send("admin % Login invalid\r\nPassword: "), host_expect("never sent", 60000)},
         "Username: admin % Login invalid",
         "admin\r\n",
         "quilder: failure text \"Login invalid\" seen (pair 2 of 2 awaited, SCRIPT:3); last "
         "received: \"Username: admin % Login invalid\"\n"},
        {"after the script is used up",
         LOGIN_SCRIPT,
         {host_send("Username: "), host_expect("admin\r\n"), host_send("\r\nPassword: "),
          host_expect("secret\r\n"), host_send("\r\nwelcome\r\n% Login invalid\r\n"),
          host_expect("never sent", 60000)},
         "Username: \r\nPassword: \r\nwelcome\r\n% Login invalid",
         "admin\r\nsecret\r\n",
         "quilder: failure text \"Login invalid\" seen after the script; last received: "
         "\"% Login invalid\"\n"},
        {"on the byte that completes the awaited pattern too",
         "<\"Username: \"\n>\"admin\"\n<\"Password: Login invalid\"\n>\"secret\"\n",
         {host_send("Username: "), host_expect("admin\r\n"),
          host_send("\r\n% Password: Login invalid\r\n"), host_expect("never sent", 60000)},
         "Username: \r\n% Password: Login invalid",
         "admin\r\n",
         "quilder: failure text \"Login invalid\" seen (pair 2 of 2 awaited, SCRIPT:3); last "
         "received: \"% Password: Login invalid\"\n"},
    };
    int32_t port = 2430;
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        ++port;
        const std::string script = write_script(c.script);
        const Outcome result =
            run_at(port, {"-a", "Login invalid", "-p", std::to_string(port), "127.0.0.1", script},
                   c.steps);
        expect_ended_with(result.process, FAILURE_SEEN, naming(c.message, script));
        EXPECT_EQ(result.process.output, c.printed);
        EXPECT_EQ(result.host.received, c.received);
        EXPECT_EQ(result.host.failed_expect, "never sent") << "the host saw the program close";
    }
}

// Of sixteen failure texts and four pager prompts, each is found where it comes.
TEST_F(AnswersTest, ManyTextsAtOnce) {
    std::vector<std::string> args;
    for (int i = 0; i < 16; ++i) args.insert(args.end(), {"-a", "fail" + std::to_string(i) + "!"});
    for (int i = 0; i < 4; ++i) args.insert(args.end(), {"-P", "more" + std::to_string(i) + ">"});
    args.insert(args.end(), {"127.0.0.1", write_script("<\"# \"\n>\"go\"\n")});
    const Outcome result =
        run(args, {host_send("# "), host_expect("go\r\n"), host_send("more3>"), host_expect(" "),
                   host_send("\r\nmore0>"), host_expect(" "), host_send("fail1 fail15!\r\n"),
                   host_expect("never sent", 60000)});
    expect_ended_with(result.process, FAILURE_SEEN,
                      "quilder: failure text \"fail15!\" seen after the script; last received: "
                      "\"more0>fail1 fail15!\"\n");
    EXPECT_EQ(result.process.output, "# more3>\r\nmore0>fail1 fail15!");
    EXPECT_EQ(result.host.received, "go\r\n  ");
}

// With -t and -e: a failure text ends the run at once with 3, before the time-out (2) and the
// early end (1) could; without it those still come as before.
TEST_F(AnswersTest, FailureTextWithTimeOutAndEveryPattern) {
    const std::vector<std::string> options = {"-a", "Login invalid", "-t", "30", "-e"};
    auto args = [&](int32_t port, std::vector<std::string> more) {
        std::vector<std::string> all = options;
        all.insert(all.end(), {"-p", std::to_string(port)});
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::string script = write_script(LOGIN_SCRIPT);
    const Outcome failed = run_at(2440, args(2440, {"127.0.0.1", script}),
                                  {host_send("Username: "), host_expect("admin\r\n"),
                                   host_send("\r\n% Login invalid\r\n"), host_close(60000)});
    expect_ended_with(failed.process, FAILURE_SEEN,
                      "quilder: failure text \"Login invalid\" seen (pair 2 of 2 awaited, " +
                          script + ":3); last received: \"% Login invalid\"\n");

    const Outcome timed_out =
        run_at(2441, {"-a", "Login invalid", "-t", "1", "-e", "-p", "2441", "127.0.0.1", script},
               {host_send("Username: "), host_expect("admin\r\n"), host_send("\r\nhello\r\n"),
                host_expect("never sent", 60000)});
    expect_ended_with(timed_out.process, 2,
                      "quilder: time-out: \"Password: \" not seen within 1 s (pair 2 of 2, " +
                          script + ":3); last received: \"hello\"\n");

    const Outcome closed = run_at(2442, args(2442, {"127.0.0.1", script}),
                                  {host_send("Username: "), host_expect("admin\r\n"),
                                   host_send("\r\nbye\r\n"), host_close()});
    expect_ended_with(
        closed.process, 1,
        "quilder: the connection ended before \"Password: \" was seen (pair 2 of 2, " + script +
            ":3); last received: \"bye\"\n");
}

TEST_F(AnswersTest, TextsThatCanNeverBeSeenAreBadValues) {
    struct Bad {
        std::string option;
        std::string text;
        std::string message;
    };
    const std::string never = ", so it would never be seen)\n";
    const std::vector<Bad> cases = {
        {"-a", "", "bad failure text for -a: \"\" (it is empty" + never},
        {"-P", "", "bad pager prompt for -P: \"\" (it is empty" + never},
        {"-a", "two\nlines",
         "bad failure text for -a: \"two\\nlines\" (it holds a byte that a received line never "
         "holds (LF, or 127 to 254)" +
             never},
        {"-P", "caf\xC3\xA9",
         "bad pager prompt for -P: \"caf\\xc3\\xa9\" (it holds a byte that a received line never "
         "holds (LF, or 127 to 254)" +
             never},
        {"-a", std::string(4096, 'x'),
         "bad failure text for -a: \"" + std::string(4096, 'x') +
             "\" (it is longer than the 4095 bytes that a received line keeps" + never},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.option + " " + c.text.substr(0, 20));
        const Outcome result = run_expecting_no_contact({c.option, c.text, "127.0.0.1", "s"});
        expect_ended_with(result.process, USAGE_ERROR, "quilder: " + c.message + USAGE_TEXT);
        EXPECT_FALSE(result.host.accepted);
    }
    // Every byte that a line can hold, 255 and the longest text included, is taken.
    const std::string script = write_script("<\"a\"\n>\"b\"\n");
    const ProcessResult taken =
        run_alone({"-n", "-a", std::string(4095, 'x'), "-P", "\x01\t\r~\xFF", script});
    expect_ended(taken, 0);
}

// -n lists the texts after the pairs, escaped as the pairs are, in the order given.
TEST_F(AnswersTest, ScriptCheckListsTheTexts) {
    const Outcome result = run_expecting_no_contact(
        {"-n", "-P", " --More-- ", "-a", "% Login invalid", "-a", "say \"no\"\t", "-P", "\xFF",
         "127.0.0.1", write_script(LOGIN_SCRIPT)});
    expect_ended(result.process, 0);
    EXPECT_EQ(result.process.output,
              "1: \"Username: \" -> \"admin\"\n"
              "2: \"Password: \" -> \"secret\"\n"
              "failure text: \"% Login invalid\" -> status 3\n"
              "failure text: \"say \\\"no\\\"\\t\" -> status 3\n"
              "pager prompt: \" --More-- \" -> \" \"\n"
              "pager prompt: \"\\xff\" -> \" \"\n");
    EXPECT_FALSE(result.host.accepted);
}

TEST_F(AnswersTest, HelpNamesTheOptionsAndTheStatus) {
    const ProcessResult process = run_alone({"--help"});
    expect_ended(process, 0);
    for (const char* part : {"-a TEXT", "-P TEXT", "  3    a failure text (-a) was seen\n"})
        EXPECT_NE(process.output.find(part), std::string::npos) << part;
    // In the table, 3 comes between 255 and 2.
    EXPECT_LT(process.output.find("\n  255 "), process.output.find("\n  3 "));
    EXPECT_LT(process.output.find("\n  3 "), process.output.find("\n  2 "));
}

}  // namespace
