// The bundled examples against hosts that behave the way their comments say: each script drives a
// device or shell host played on 127.0.0.1:23, the scripts for the demo device also drive the
// simulated device itself there, and fetch gets a file from a web server played on 127.0.0.1:80,
// each in the test process's own private network namespace.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "runner/telnet.h"
#include "testbed/device_host.h"
#include "testbed/process.h"
#include "testbed/scripted_host.h"
#include "tests/support/rows.h"
#include "tests/support/transcript.h"
#include "tests/testbed/device_listing.h"

namespace {

using testing_rows::operator<<;

// IAC with a negotiation verb and its option.
std::string negotiation(int verb, int option) {
    return {static_cast<char>(TN_IAC), static_cast<char>(verb), static_cast<char>(option)};
}
std::string will(int option) { return negotiation(TN_WILL, option); }
std::string do_(int option) { return negotiation(TN_DO, option); }
std::string wont(int option) { return negotiation(TN_WONT, option); }
std::string dont(int option) { return negotiation(TN_DONT, option); }

struct ScriptRow {
    const char* script;
    std::vector<HostStep> host;
    std::string sent;     // everything quilder must send, in order
    std::string printed;  // a part of what it must print
};

const char LISTING[] =
    "Building configuration...\r\n\r\nCurrent configuration : 84 bytes\r\n!\r\n"
    "hostname router\r\n!\r\ninterface eth0\r\n ip address 192.0.2.1 255.255.255.0\r\n!\r\nend\r\n";

std::vector<ScriptRow> script_rows() {
    return {
        {"save-config.qs",
         {host_send(will(1) + will(3) + do_(24) + do_(31) +
                    "\r\n\r\nUser Access Verification\r\n\r\nUsername: "),
          host_expect("admin\r\n"), host_send("admin\r\nPassword: "), host_expect("quilder\r\n"),
          host_send("\r\nrouter#"), host_expect("terminal length 0\r\n"),
          host_send("terminal length 0\r\nrouter#"), host_expect("show running-config\r\n"),
          host_send(std::string("show running-config\r\n") + LISTING + "\r\nrouter#"),
          host_expect("exit\r\n"), host_send("exit\r\n"), host_close()},
         wont(24) + wont(31) +
             "admin\r\nquilder\r\nterminal length 0\r\nshow running-config\r\nexit\r\n",
         std::string("router#show running-config\r\n") + LISTING},
        {"reboot.qs",
         {host_send(will(1) + will(3) + "\r\nUsername: "), host_expect("admin\r\n"),
          host_send("admin\r\nPassword: "), host_expect("quilder\r\n"), host_send("\r\nrouter#"),
          host_expect("write memory\r\n"),
          host_send("write memory\r\nBuilding configuration...\r\n[OK]\r\nrouter#"),
          host_expect("reload\r\n"), host_send("reload\r\nProceed with reload? [confirm]"),
          host_expect("\r\n"), host_send("\r\n\r\nSystem Bootstrap, starting\r\n"), host_close()},
         "admin\r\nquilder\r\nwrite memory\r\nreload\r\n\r\n",
         "[OK]\r\nrouter#reload\r\nProceed with reload? [confirm]\r\n"},
        {"shell-command.qs",
         {host_send(do_(24) + do_(32) + do_(35) + do_(39) + will(3) + do_(1) + do_(31) + will(5) +
                    will(1) + "\r\nbuildhost login: "),
          host_expect("operator\r\n"), host_send("operator\r\nPassword: "),
          host_expect("secret\r\n"),
          host_send("\r\nLast login: Mon Dec 21 09:12:03 from 192.0.2.7\r\n"
                    "operator@buildhost:~$ "),
          host_expect("df -h /\r\n"),
          host_send("df -h /\r\nFilesystem      Size  Used Avail Use% Mounted on\r\n"
                    "/dev/sda1        30G   12G   17G  42% /\r\noperator@buildhost:~$ "),
          host_expect("exit\r\n"), host_send("exit\r\nlogout\r\n"), host_close()},
         wont(24) + wont(32) + wont(35) + wont(39) + wont(1) + wont(31) + dont(5) +
             "operator\r\nsecret\r\ndf -h /\r\nexit\r\n",
         "/dev/sda1        30G   12G   17G  42% /\r\noperator@buildhost:~$ exit\r\nlogout\r\n"},
    };
}

// Names the row in test names and messages, in place of its bytes.
void PrintTo(const ScriptRow& row, std::ostream* out) { *out << row.script; }

class ExampleScript : public testing::TestWithParam<ScriptRow> {};

TEST_P(ExampleScript, DrivesItsHostToTheEnd) {
    const ScriptRow& row = GetParam();
    ScriptedHost host(row.host, 23);
    ASSERT_TRUE(host.listening());
    host.start();
    const ProcessResult run =
        run_process({QUILDER_BINARY, "127.0.0.1", std::string(EXAMPLES_DIR) + "/" + row.script});
    const HostOutcome& outcome = host.finish();

    EXPECT_TRUE(outcome.all_expected) << "waited in vain for: " << outcome.failed_expect;
    EXPECT_EQ(outcome.received, row.sent);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    EXPECT_NE(run.output.find(row.printed), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Bundled, ExampleScript, testing::ValuesIn(script_rows()),
                         [](const testing::TestParamInfo<ScriptRow>& row) {
                             std::string name = row.param.script;
                             for (char& c : name)
                                 if (c == '-' || c == '.') c = '_';
                             return name;
                         });

// The running configuration as the demo device lists it with paging off: every line with its
// CR LF, and nothing between them.
std::string whole_running_config() {
    std::string listing;
    for (const std::string& line : device_running_config()) listing += line + "\r\n";
    return listing;
}

// What quilder shows of the demo device up to its first prompt after a good login.
const std::string LOGGED_IN = std::string(DEVICE_BANNER) + "Username: admin\r\nPassword: \r\n\r\n";

struct DeviceRow {
    const char* name;
    const char* script;
    std::vector<std::string> options;  // quilder's, before the host
    int status;
    std::vector<std::string> printed;  // quilder's output, in pieces (expect_pieces)
    bool paged;                        // the output shows the pager's prompt and its erasure
    bool logged_in;
    std::vector<std::string> commands;  // the lines the device took at its prompt
    std::string paging_keys;            // the keys it took at its pager's prompts
};

// text with the demo device's password written as the masking of -S password=... writes it.
std::string masked_password(std::string text) {
    const std::string password = DEVICE_PASSWORD;
    for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at))
        text.replace(at, password.size(), "${password}");
    return text;
}

std::vector<DeviceRow> device_rows() {
    setenv("QUILDER_EXAMPLE_PASSWORD", DEVICE_PASSWORD, 1);
    const std::string more = DEVICE_MORE;
    const size_t pages = device_running_config().size() / DEVICE_PAGE_LINES;
    return {
        // As shipped: paging switched off, the whole listing between two prompts.
        {"save_config_switches_paging_off",
         "save-config.qs",
         {},
         0,
         {LOGGED_IN + "demo-router# terminal length 0\r\ndemo-router# show running-config\r\n" +
          whole_running_config() + "demo-router# exit\r\n"},
         false,
         true,
         {"terminal length 0", "show running-config", "exit"},
         ""},
        {"backup_answers_every_pager_prompt",
         "backup.qs",
         {"-P", more},
         0,
         {LOGGED_IN + "demo-router# show running-config\r\n" + running_config_shown(pages) +
          "demo-router# exit\r\n"},
         true,
         true,
         {"show running-config", "exit"},
         std::string(pages - 1, ' ')},
        {"demo_shows_version_and_clock",
         "demo.qs",
         {},
         0,
         {LOGGED_IN +
              "demo-router# show version\r\nDemo Router Software, Version 1.0 (simulated)\r\n",
          "demo-router# show clock\r\n", " UTC ", "demo-router# exit\r\n"},
         false,
         true,
         {"show version", "show clock", "exit"},
         ""},
        // The password from the environment; the device's banner, which shows it, is written
        // with ${password} in its place, and the clean copy holds the whole listing.
        {"nightly_backup_keeps_its_password_out",
         "nightly-backup.qs",
         {"-c", "-P", more, "-S", "password=env:QUILDER_EXAMPLE_PASSWORD"},
         0,
         {masked_password(cleaned(LOGGED_IN + "demo-router# show running-config\r\n" +
                                  whole_running_config() + "demo-router# exit\r\n"))},
         false,
         true,
         {"show running-config", "exit"},
         std::string(pages - 1, ' ')},
        {"wrong_password_ends_at_the_failure_text",
         "wrong-password.qs",
         {"-a", "Login invalid"},
         3,
         {std::string(DEVICE_BANNER) + "Username: admin\r\nPassword: \r\n% Login invalid"},
         false,
         false,
         {},
         ""},
    };
}

class ExampleOnDemoDevice : public testing::TestWithParam<DeviceRow> {};

// The scripts written for the demo device, run against it as quilder-demo serves it.
TEST_P(ExampleOnDemoDevice, RunsAsItsCommentsSay) {
    const DeviceRow& row = GetParam();
    // A script that waits in vain ends at the device's idle limit, well before the run's.
    DeviceHost device(23, 10000);
    ASSERT_TRUE(device.listening());
    device.start();
    std::vector<std::string> command = {QUILDER_BINARY};
    command.insert(command.end(), row.options.begin(), row.options.end());
    command.insert(command.end(), {"127.0.0.1", std::string(EXAMPLES_DIR) + "/" + row.script});
    const ProcessResult run = run_process(command);
    const DeviceOutcome& outcome = device.finish();

    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, row.status) << run.errors;
    expect_pieces(run.output, 0, row.printed);
    EXPECT_EQ(run.output.find(DEVICE_MORE) != std::string::npos, row.paged);
    EXPECT_EQ(run.output.find('\b') != std::string::npos, row.paged);
    EXPECT_EQ(outcome.logged_in, row.logged_in);
    EXPECT_EQ(outcome.commands, row.commands);
    EXPECT_EQ(outcome.said_exit, !row.commands.empty() && row.commands.back() == "exit");
    EXPECT_EQ(outcome.paging_keys, row.paging_keys);
    EXPECT_FALSE(outcome.timed_out);
}

INSTANTIATE_TEST_SUITE_P(Bundled, ExampleOnDemoDevice, testing::ValuesIn(device_rows()),
                         testing_rows::RowName());

// A body with every byte value, so that a text-mode or NUL-terminated copy shows.
std::string body_of(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return body;
}

std::string temporary_folder() {
    std::string pattern = testing::TempDir() + "quilder-fetch-XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Empty when the file does not exist.
std::string file_content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

struct FetchRow {
    const char* name;
    std::string answer;  // what the web server sends before it closes
    int status;
    std::string saved;     // the output file's content afterwards
    std::string reported;  // a part of what fetch writes to standard error
};

const std::string BODY = body_of(10000);

const FetchRow FETCH_ROWS[] = {
    {"whole_body_with_length",
     "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 10000\r\n\r\n" +
         BODY,
     0, BODY,
     "\rfetch: 0 of 10000 bytes (0%)\rfetch: 4096 of 10000 bytes (40%)"
     "\rfetch: 8192 of 10000 bytes (81%)\rfetch: 10000 of 10000 bytes (100%)\n"},
    {"whole_body_without_length", "HTTP/1.1 200 OK\r\n\r\n" + BODY.substr(0, 5000), 0,
     BODY.substr(0, 5000), "\rfetch: 4096 bytes\rfetch: 5000 bytes\n"},
    {"answer_not_found", "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", 1, "",
     "fetch: 127.0.0.1 answered: HTTP/1.0 404 Not Found\n"},
    {"body_cut_short", "HTTP/1.0 200 OK\r\nContent-Length: 10000\r\n\r\n" + BODY.substr(0, 3000), 1,
     BODY.substr(0, 3000), "fetch: the connection ended after 3000 of 10000 bytes\n"},
    {"no_http_answer", "SSH-2.0-something\r\n", 1, "", "fetch: 127.0.0.1 gave no HTTP answer\n"},
};

class FetchExample : public testing::TestWithParam<FetchRow> {};

TEST_P(FetchExample, StoresTheBodyOfAGoodAnswerOnly) {
    const FetchRow& row = GetParam();
    const std::string folder = temporary_folder();
    ASSERT_FALSE(folder.empty());
    const std::string saved_path = folder + "/notes.bin";
    ScriptedHost server({host_expect("GET /files/notes.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                                     "Connection: close\r\n\r\n"),
                         host_send(row.answer), host_close()},
                        80);
    ASSERT_TRUE(server.listening());
    server.start();
    const ProcessResult run =
        run_process({FETCH_BINARY, "127.0.0.1", "/files/notes.bin", saved_path});
    const HostOutcome& outcome = server.finish();

    EXPECT_TRUE(outcome.all_expected) << "request seen: " << outcome.received;
    EXPECT_EQ(run.exit_status, row.status) << run.errors;
    EXPECT_NE(run.errors.find(row.reported), std::string::npos) << run.errors;
    const std::string saved = file_content(saved_path);
    EXPECT_TRUE(saved == row.saved) << "saved " << saved.size() << " bytes";
    std::remove(saved_path.c_str());
    rmdir(folder.c_str());
}

INSTANTIATE_TEST_SUITE_P(Answers, FetchExample, testing::ValuesIn(FETCH_ROWS),
                         testing_rows::RowName());

TEST(FetchExample, RefusesAPathThatWouldAddRequestLines) {
    const ProcessResult run =
        run_process({FETCH_BINARY, "127.0.0.1", "/a\r\nX-Injected: 1", "/dev/null"});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_NE(run.errors.find("may not hold blanks or control characters"), std::string::npos)
        << run.errors;
}

}  // namespace
