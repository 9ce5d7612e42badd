// A connection that dies under the program: in the middle of the session the network stops
// carrying what the program sends, the kernel retransmits the program's last reply until it gives
// up, and the program's receive fails with ETIMEDOUT. That is the end of the connection, with the
// kernel's reason: under -e an early end (status 1), without it the end of the session (status
// 0); never a pattern that did not come in time, however long -t allows.
//
// The program runs in the test's own namespace, at the near end of a virtual Ethernet link
// (10.0.0.1), with net.ipv4.tcp_retries2 at 3 there, so that the kernel gives up within seconds
// rather than a quarter of an hour; the host listens on 10.0.0.2:23 at the far end, in a
// namespace of its own, so that its own kernel is not the one that gives up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runner/telnet.h"
#include "testbed/host_connection.h"
#include "testbed/linked_network.h"
#include "tests/e2e/harness.h"
#include "tests/support/private_network_test.h"
#include "tests/support/rows.h"

namespace {

using testing_rows::operator<<;

// Per network namespace: how many times the kernel sends unacknowledged data again before it
// gives up on the connection. At 3, the retransmission time-out doubling from 200 ms, that is a
// few seconds after the first send; at the default, 15, about a quarter of an hour.
const char RETRIES_SETTING[] = "/proc/sys/net/ipv4/tcp_retries2";
const char FEW_RETRIES[] = "3";

// A pattern that never comes.
const char SCRIPT[] = "<\"never\"\n>\"x\"\n";

// IAC DO TERMINAL-TYPE, which the program refuses at once.
std::string do_terminal_type() {
    return {static_cast<char>(TN_IAC), static_cast<char>(TN_DO),
            static_cast<char>(OPTION_TERMINAL_TYPE)};
}

// Writes value to a file of /proc/sys in one write, as the kernel takes a setting. 0, or -1 (errno
// as the failing call left it).
int write_setting(const char* path, const std::string& value) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t written = write(fd, value.data(), value.size());
    const int saved = errno;
    close(fd);
    errno = saved;
    return written == static_cast<ssize_t>(value.size()) ? 0 : -1;
}

// How often the host looks whether it has been released while it holds the connection.
constexpr int HOLD_SLICE_MS = 20;

// What the host saw; read once it has finished.
struct HostSide {
    bool accepted = false;
    bool cut = false;    // the link toward the host was cut once the program had connected
    bool asked = false;  // IAC DO TERMINAL-TYPE went out after the cut
    std::string received;
};

// Accepts the program's connection, cuts the link toward itself, then asks the program to do
// TERMINAL-TYPE. The program's refusal is lost on the way, so its kernel retransmits it until it
// gives up; the host's own packets still arrive. Holds the connection open, so that the program
// sees no end but its kernel's, until released; then resets it (its own kernel would otherwise
// retransmit for a quarter of an hour to a peer that has gone).
class CuttingHost final : public OneClientHost {
public:
    explicit CuttingHost(LinkedNetwork& link) : OneClientHost(23, FAR_ADDRESS), network(link) {}
    ~CuttingHost() override {
        release();
        join();
    }

    void release() { released = true; }
    const HostSide& finish() {
        release();
        join();
        return side;
    }

private:
    void serve(int fd) override {
        HostConnection connection(fd, side.received);
        side.accepted = true;
        side.cut = network.cut_near_to_far() == 0;
        side.asked = side.cut && connection.send(do_terminal_type());
        while (!released && connection.receive_for(HOLD_SLICE_MS)) {}
        connection.reset();
    }

    LinkedNetwork& network;
    std::atomic<bool> released{false};
    HostSide side;
};

// The options of a run, and how it must end.
struct DeadRow {
    const char* name;
    std::vector<std::string> options;
    int status;
    std::string errors;  // SCRIPT stands for the script's path
};

const DeadRow ROWS[] = {
    {"all_patterns_required_is_an_early_end",
     {"-t", "120", "-e"},
     1,
     "quilder: the connection ended before \"never\" was seen (pair 1 of 1, SCRIPT:1): "
     "Connection timed out; last received: \"\"\n"},
    {"otherwise_the_session_ends",
     {"-t", "120"},
     0,
     "quilder: the connection failed: Connection timed out\n"},
};

class DeadConnection : public ProgramTest, public testing::WithParamInterface<DeadRow> {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        network = std::make_unique<LinkedNetwork>();
        if (!network->made()) {
            without_more_namespaces(network->why());
            return;
        }
        if (write_setting(RETRIES_SETTING, std::string(FEW_RETRIES) + "\n") != 0) {
            without_more_namespaces(std::string("writing ") + RETRIES_SETTING +
                                    " in the test's namespace failed: " + std::strerror(errno) +
                                    ". /proc/sys may be mounted read-only here (a container)");
            return;
        }
        std::ifstream seen(RETRIES_SETTING);
        std::string value;
        seen >> value;
        ASSERT_EQ(value, FEW_RETRIES) << "the namespace does not hold the value written";
    }

    std::unique_ptr<LinkedNetwork> network;
};

TEST_P(DeadConnection, EndsWithTheKernelsReasonNotAPatternTimeOut) {
    const DeadRow& row = GetParam();
    std::unique_ptr<CuttingHost> host;
    ASSERT_EQ(network->in_far([&] { host = std::make_unique<CuttingHost>(*network); }), 0)
        << std::strerror(errno);
    ASSERT_TRUE(host->listening()) << "the host cannot listen on " << FAR_ADDRESS << ":23";
    const ProcessOptions options = with_run_limit({});
    host->start(options.limit_ms);

    std::vector<std::string> args = row.options;
    args.push_back(FAR_ADDRESS);
    const std::string script = write_script(SCRIPT);
    args.push_back(script);
    const ProcessResult process = run_program(args, options);
    const HostSide& side = host->finish();

    ASSERT_TRUE(side.accepted) << "the program never connected: " << process.errors;
    ASSERT_TRUE(side.cut) << "the link could not be cut";
    ASSERT_TRUE(side.asked) << "the host could not send its DO";
    // Had the refusal arrived, the program would have nothing unacknowledged for its kernel to
    // give up on.
    EXPECT_EQ(side.received, "") << "the link was not cut: the host received the program's bytes";
    std::string errors = row.errors;
    if (const size_t at = errors.find("SCRIPT"); at != std::string::npos)
        errors.replace(at, 6, script);
    expect_ended_with(process, row.status, errors);
    EXPECT_EQ(process.output, "");
}

INSTANTIATE_TEST_SUITE_P(Faults, DeadConnection, testing::ValuesIn(ROWS), testing_rows::RowName());

}  // namespace
