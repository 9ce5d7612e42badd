#include "tests/e2e/harness.h"

#include <netdb.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "sockfuncs/primitives.h"

const char USAGE_TEXT[] =
    "Quilder\n"
    "usage       : quilder hostname file\n"
    "file format : ( first and last \" removed )\n"
    "# comment to eol\n"
    "<\"pattern\"\n"
    ">\"command\"\n";

namespace {

// Long enough for every run under the sanitizers; a program that hangs is killed at the limit
// and fails its test. A test that streams more asks for a longer limit itself.
constexpr int32_t RUN_LIMIT_MS = 60000;
// A program run under a wrapper (memcheck, say) is many times slower.
constexpr int32_t WRAPPED_LIMIT_FACTOR = 10;

// The words of QUILDER_WRAPPER, split at blanks: a program (a path) and its arguments, that the
// program under test is run under; empty when it is not set.
std::vector<std::string> wrapper() {
    // Words split at white space only, with no quoting, so a path that holds a blank falls apart.
    // A variable that is unset, empty or all blanks gives no words, which counts as no wrapper.
    std::vector<std::string> words;
    const char* text = std::getenv("QUILDER_WRAPPER");
    std::istringstream in(text != nullptr ? text : "");
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::vector<std::string> program_with(const std::vector<std::string>& args) {
    // The wrapper's words come first, so that with "/usr/bin/valgrind -q" the process started is
    // valgrind and the program is its argument. Without a wrapper the program is argv[0].
    std::vector<std::string> argv = wrapper();
    argv.push_back(QUILDER_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

std::string ProgramTest::write_script(const std::string& text) {
    // The counter gives each script of a test its own file, so a second session does not overwrite
    // the first one's.
    const std::string path = folder() + "/script" + std::to_string(++scripts) + ".txt";
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Closed before the check: a write error may show only when the buffer is flushed.
    out.close();
    EXPECT_TRUE(out.good()) << "cannot write " << path;
    return path;
}

Outcome ProgramTest::run(const std::vector<std::string>& args, std::vector<HostStep> steps,
                         ProcessOptions options) {
    return run_at(23, args, std::move(steps), std::move(options));
}

Outcome ProgramTest::run_at(int32_t port, const std::vector<std::string>& args,
                            std::vector<HostStep> steps, ProcessOptions options) {
    Outcome result;
    // Before the steps and the host, as both take the final limit from options. Apply it once per
    // run: a second call under a wrapper would multiply by 10 again, making 60000 ms 6000000
    // instead of 600000.
    options = with_run_limit(std::move(options));
    for (HostStep& step : steps)
        if (step.kind == HostStep::EXPECT || step.kind == HostStep::CLOSE)
            step.limit_ms = std::max(step.limit_ms, options.limit_ms);
    ScriptedHost host(std::move(steps), port);
    EXPECT_TRUE(host.listening()) << "the host cannot listen on 127.0.0.1:" << port;
    host.start(options.limit_ms);
    // Lets a signal_when callback look at the host during the run. It points to a local, so it is
    // cleared as soon as the program has ended.
    running_host = &host;
    result.process = run_process(program_with(args), options);
    running_host = nullptr;
    result.host = host.finish();
    return result;
}

Outcome ProgramTest::session(const std::string& script, std::vector<HostStep> steps,
                             ProcessOptions options) {
    return run({"127.0.0.1", write_script(script)}, std::move(steps), std::move(options));
}

Outcome ProgramTest::run_expecting_no_contact(const std::vector<std::string>& args) {
    Outcome result;
    ScriptedHost host({host_close()}, 23);
    EXPECT_TRUE(host.listening()) << "the host cannot listen on 127.0.0.1:23";
    result.process = run_process(program_with(args), with_run_limit({}));
    // A connection the program made is waiting in the listen queue by now.
    host.start(0);
    result.host = host.finish();
    return result;
}

ProcessResult ProgramTest::run_alone(const std::vector<std::string>& args, ProcessOptions options) {
    return run_process(program_with(args), with_run_limit(std::move(options)));
}

ProcessResult ProgramTest::run_program(const std::vector<std::string>& args,
                                       ProcessOptions options) {
    return run_process(program_with(args), with_run_limit(std::move(options)));
}

std::string resolver_failure(const std::string& name) {
    // Asks the resolver of this machine, since the message for the same name can differ with its
    // network set-up. A name that resolves gives an empty string.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    const int status = getaddrinfo(name.c_str(), nullptr, &hints, &answer);
    if (status == 0) {
        freeaddrinfo(answer);
        return "";
    }
    return gai_strerror(status);
}

Environment::~Environment() {
    // Newest first, so that a variable changed twice ends at its oldest value: unset, then set to
    // "1" and "2", it goes back to "1" and then to unset.
    for (auto entry = saved.rbegin(); entry != saved.rend(); ++entry) {
        if (entry->second) {
            setenv(entry->first.c_str(), entry->second->c_str(), 1);
        } else {
            unsetenv(entry->first.c_str());
        }
    }
}

void Environment::set(const std::string& name, const std::string& value) {
    save(name);
    setenv(name.c_str(), value.c_str(), 1);
}

void Environment::unset(const std::string& name) {
    save(name);
    unsetenv(name.c_str());
}

void Environment::save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    // Copied before the caller changes the variable, as setenv may invalidate the pointer. No
    // value means it was unset, which differs from set but empty.
    saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
}

bool run_under_wrapper() { return !wrapper().empty(); }

ProcessOptions with_run_limit(ProcessOptions options) {
    // Zero or less means the caller asked for no limit of its own.
    if (options.limit_ms <= 0) options.limit_ms = RUN_LIMIT_MS;
    if (run_under_wrapper()) options.limit_ms *= WRAPPED_LIMIT_FACTOR;
    return options;
}

testing::AssertionResult same_bytes(const std::string& got, const std::string& expected) {
    if (got == expected) return testing::AssertionSuccess();
    // Only the shared length is compared, so when one string begins the other the difference is at
    // the shorter one's end: "abc" against "abcd" reports byte 3, counted from 0. Megabytes of
    // output stay out of the failure message.
    const size_t common = std::min(got.size(), expected.size());
    const size_t at = static_cast<size_t>(
        std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(common),
                      expected.begin())
            .first -
        got.begin());
    return testing::AssertionFailure() << got.size() << " bytes where " << expected.size()
                                       << " were expected; the first difference is at byte " << at;
}

void expect_ended(const ProcessResult& process, int status) {
    expect_ended_with(process, status, "");
}

void expect_ended_with(const ProcessResult& process, int status, const std::string& errors) {
    EXPECT_TRUE(process.started) << process.errors;
    EXPECT_FALSE(process.timed_out) << "the program hung and was killed";
    EXPECT_EQ(process.term_signal, 0);
    EXPECT_EQ(process.exit_status, status);
    EXPECT_EQ(process.errors, errors);
}

FullListener::FullListener(const char* address, int32_t port) {
    listener = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
    // On failure ready is not set here, and the destructor still closes a listener that was
    // created.
    if (listener < 0 || sock_bind(listener, address, port) != 0 || sock_listen(listener, 0) != 0)
        return;
    // Connections that complete fill the accept queue; they are never accepted.
    for (int& filler : fillers) {
        filler = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
        // Must come before the connect: once the queue is full, a blocking connect would hang the
        // test here.
        sock_set_blocking(filler, false);
        sock_connect(filler, address, port);
    }
    ready = true;
}

FullListener::~FullListener() {
    for (int filler : fillers)
        if (filler >= 0) sock_close(filler);
    if (listener >= 0) sock_close(listener);
}
