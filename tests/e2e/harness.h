#ifndef QUILDER_TESTS_E2E_HARNESS_H
#define QUILDER_TESTS_E2E_HARNESS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testbed/files.h"
#include "testbed/process.h"
#include "testbed/scripted_host.h"
#include "tests/support/private_network_test.h"

// The program's usage text, byte for byte.
extern const char USAGE_TEXT[];

// What one run of the built program showed: its process (standard output, status) and what the
// scripted host on 127.0.0.1:23 received.
struct Outcome {
    ProcessResult process;
    HostOutcome host;
};

// Each test gets a private network namespace of its own (so port 23 is free for its host) and a
// temporary folder for its scripts.
class ProgramTest : public PrivateNetworkTest {
protected:
    ProgramTest() : PrivateNetworkTest("quilder-e2e") {}

    // Writes a script file into the test's folder and gives its path.
    std::string write_script(const std::string& text);

    // Runs the program with args against a host on port 23 that plays steps. The run's time limit
    // is options.limit_ms (60 s unless a test sets more), a guard against a program that hangs;
    // the host's EXPECT and CLOSE steps and its wait for the connection get the same limit, at
    // least, since a program that is slow to get there (under memcheck on a loaded machine, say)
    // is not a program that fails.
    Outcome run(const std::vector<std::string>& args, std::vector<HostStep> steps,
                ProcessOptions options = {});
    // As run, with the host on 127.0.0.1:port.
    Outcome run_at(int32_t port, const std::vector<std::string>& args, std::vector<HostStep> steps,
                   ProcessOptions options = {});
    // The usual session: the program connects to 127.0.0.1 with a script of text.
    Outcome session(const std::string& script, std::vector<HostStep> steps,
                    ProcessOptions options = {});
    // Runs the program with args while a host listens on port 23 that must not be contacted;
    // host.accepted tells whether the program connected.
    Outcome run_expecting_no_contact(const std::vector<std::string>& args);
    // Runs the program with args and no listener on port 23 at all.
    ProcessResult run_alone(const std::vector<std::string>& args, ProcessOptions options = {});
    // Runs the program with args against a host that the test made itself (one elsewhere than
    // 127.0.0.1, say), with the time limit of run.
    ProcessResult run_program(const std::vector<std::string>& args, ProcessOptions options = {});

    // The host of the run under way: for an options.signal_when condition, which is called only
    // while the run lasts.
    const ScriptedHost& host() const { return *running_host; }

private:
    int scripts = 0;
    const ScriptedHost* running_host = nullptr;
};

// A listener on address:port whose accept queue is full and that never accepts: the kernel drops
// further SYNs, so a connect to it neither succeeds nor fails until the client gives up. ready
// tells whether it could be made.
class FullListener {
public:
    FullListener(const char* address, int32_t port);
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    bool ready = false;

private:
    int listener = -1;
    int fillers[4] = {-1, -1, -1, -1};
};

// Sets environment variables for the runs of one test (the program inherits the test's
// environment) and puts back what they were when it is destroyed.
class Environment {
public:
    Environment() = default;
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
    ~Environment();
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void save(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// True when the program is run under the wrapper named by QUILDER_WRAPPER (memcheck, say): its
// words, split at blanks (a program's path and its arguments), come before the program's path,
// and every run's time limit is ten times as long.
bool run_under_wrapper();

// options with the time limit that run gives them: limit_ms (60 s when it is 0 or less), ten
// times as long under a wrapper. A host of the test's own waits for the program that long.
ProcessOptions with_run_limit(ProcessOptions options);

// Why the resolver of this network namespace, asked as the program asks it once an option is
// given (for a stream socket of any family), finds no address for name: gai_strerror's text; ""
// when it finds one.
std::string resolver_failure(const std::string& name);

// Compares byte by byte without printing megabytes: on a difference, says where.
testing::AssertionResult same_bytes(const std::string& got, const std::string& expected);

// Checks the parts that every run shares: the program ended by itself with status, and wrote
// nothing to standard error.
void expect_ended(const ProcessResult& process, int status);
// As expect_ended, for a run that wrote errors (exactly) to standard error.
void expect_ended_with(const ProcessResult& process, int status, const std::string& errors);

#endif
