// Sends that cannot go out, end to end: a host that keeps sending and never reads, so that what
// the program sends back (telnet answers, pager spaces, commands) fills the host's receive buffer
// and then the program's own. Under a time-out such a send ends the run with status 2; without
// one a stop signal still ends it at once. The state a test acts on (the program blocked in a
// send) is seen in the program's process, never waited for by a fixed delay.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/rows.h"

namespace {

using testing_rows::operator<<;

// A host on 127.0.0.1:port that sends flood again and again and reads nothing, with a small
// receive buffer, so that the client's sends soon find no room. It stops when destroyed.
class DeafHost final : public OneClientHost {
public:
    DeafHost(std::string bytes, int32_t port) : OneClientHost(port), flood(std::move(bytes)) {
        start();
    }
    ~DeafHost() override {
        stopping = true;
        join();
    }
    DeafHost(const DeafHost&) = delete;
    DeafHost& operator=(const DeafHost&) = delete;

private:
    void serve(int fd) override {
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        size_t at = 0;
        while (!stopping) {
            pollfd writable{fd, POLLOUT, 0};
            if (poll(&writable, 1, 50) != 1) continue;
            const ssize_t sent =
                send(fd, flood.data() + at, flood.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
            if (sent > 0) at = (at + static_cast<size_t>(sent)) % flood.size();
        }
        close(fd);
    }

    std::string flood;
    std::atomic<bool> stopping{false};
};

// The bytes many times over, to send in large pieces.
std::string repeated(const std::string& bytes, size_t times) {
    std::string text;
    text.reserve(bytes.size() * times);
    for (size_t i = 0; i < times; ++i) text += bytes;
    return text;
}

// Smaller send buffers in the test's own network namespace, so that they fill at once. Where the
// setting cannot be written the default buffers only take longer to fill.
void small_send_buffers() { std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 16384 65536"; }

const char IAC_DO_TTYPE[] = "\xff\xfd\x18";

struct SendRow {
    const char* name;
    std::string script;
    std::string flood;
    std::vector<std::string> options;
    // The whole message (SCRIPT stands for the script's path), or its start up to "(pair " for
    // a command.
    std::string message;
};

std::string many_commands() {
    std::string script;
    const std::string command(200, 'c');
    for (int i = 0; i < 20000; ++i) script += "<\"\"\n>\"" + command + "\"\n";
    return script;
}

const SendRow SENDS[] = {
    {"answer",
     "<\"never\"\n>\"x\"\n",
     IAC_DO_TTYPE,
     {},
     "quilder: time-out: the host took nothing for 1 s while an answer was being sent (pair 1 "
     "of 1, SCRIPT:1)\n"},
    {"pager_space",
     "<\"never\"\n>\"x\"\n",
     "--More--",
     {"-P", "--More--"},
     "quilder: time-out: the host took nothing for 1 s while an answer was being sent (pair 1 "
     "of 1, SCRIPT:1)\n"},
    {"answer_after_the_script",
     "<\"\"\n>\"x\"\n",
     std::string("x") + IAC_DO_TTYPE,
     {},
     "quilder: time-out: the host took nothing for 1 s while an answer was being sent (after "
     "the script)\n"},
    {"command",
     many_commands(),
     "\n",
     {},
     "quilder: time-out: the host took nothing for 1 s while a command was being sent (pair "},
};

class SendTimeOut : public ProgramTest, public testing::WithParamInterface<SendRow> {};

// The host takes nothing of a send for the time-out: status 2 and the message that says what was
// being sent, whatever the host keeps sending meanwhile.
TEST_P(SendTimeOut, EndsTheRunWithStatus2) {
    const SendRow& row = GetParam();
    small_send_buffers();
    const DeafHost host(repeated(row.flood, 4096 / row.flood.size() + 1), 2323);
    ASSERT_TRUE(host.listening());
    std::vector<std::string> args = {"-t", "1", "-p", "2323"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.push_back("127.0.0.1");
    const std::string script = write_script(row.script);
    args.push_back(script);
    ProcessOptions options;
    options.limit_ms = 30000;
    const ProcessResult process = run_alone(args, options);
    EXPECT_FALSE(process.timed_out) << "the send was never given up";
    EXPECT_EQ(process.term_signal, 0);
    EXPECT_EQ(process.exit_status, 2);
    if (row.message.back() == '\n') {
        std::string message = row.message;
        if (const size_t at = message.find("SCRIPT"); at != std::string::npos)
            message.replace(at, 6, script);
        EXPECT_EQ(process.errors, message);
    } else {
        // Which command was stuck depends on the buffers: pair K, whose pattern is line 2K - 1.
        ASSERT_EQ(process.errors.rfind(row.message, 0), 0u) << process.errors;
        const std::string rest = process.errors.substr(row.message.size());
        const size_t digits = rest.find_first_not_of("0123456789");
        ASSERT_GT(digits, 0u) << process.errors;
        ASSERT_NE(digits, std::string::npos) << process.errors;
        const long pair = std::stol(rest.substr(0, digits));
        EXPECT_GE(pair, 1);
        EXPECT_LE(pair, 20000);
        EXPECT_EQ(process.errors, row.message + std::to_string(pair) + " of 20000, " + script +
                                      ":" + std::to_string(2 * pair - 1) + ")\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Sends, SendTimeOut, testing::ValuesIn(SENDS), testing_rows::RowName());

// Without a time-out a send waits as long as the host needs; one stop signal, sent while the
// program is blocked in that send, still ends it at once, by that signal. The plain command line.
class SendStop : public ProgramTest, public testing::WithParamInterface<SendRow> {};

TEST_P(SendStop, StopSignalEndsASendThatWaits) {
    const SendRow& row = GetParam();
    // As for the time-outs: under memcheck, filling the default buffers took minutes on two
    // loaded cores.
    small_send_buffers();
    // The kernel's own buffers: a three-byte answer then now and then finds room for only a part
    // of it, the case where the rest of a send was tried again.
    const DeafHost host(repeated(row.flood, 4096 / row.flood.size() + 1), 23);
    ASSERT_TRUE(host.listening());
    long last_call = -1;
    bool signalled = false;
    ProcessOptions options;
    options.limit_ms = 30000;
    options.output_reading = [&](const RunningChild& child) {
        // Seen twice in a row in a send: blocked there.
        const long call = waiting_call(child.pid).number;
        if (!signalled && call == SYS_sendto && last_call == SYS_sendto) {
            kill(child.pid, SIGTERM);
            signalled = true;
        }
        last_call = call;
        return signalled ? OutputReading::READ : OutputReading::HOLD;
    };
    const ProcessResult process = run_alone({"127.0.0.1", write_script(row.script)}, options);
    ASSERT_TRUE(signalled) << "the program was never seen blocked in a send";
    EXPECT_FALSE(process.timed_out) << "the stop signal did not end the send";
    EXPECT_EQ(process.term_signal, SIGTERM);
    // The output holds the flood's data bytes and nothing else (IAC DO 24 shows nothing).
    const std::string echoed = row.flood == "\n" ? "\n" : "";
    EXPECT_EQ(process.output.find_first_not_of(echoed), std::string::npos);
}

const SendRow STOPS[] = {SENDS[0], SENDS[3]};

INSTANTIATE_TEST_SUITE_P(Sends, SendStop, testing::ValuesIn(STOPS), testing_rows::RowName());

}  // namespace
