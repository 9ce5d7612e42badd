// An arbitrary script against an arbitrary host stream, through a real loopback connection. The
// input is the script's bytes, then SEPARATOR, then what the host sends (no separator: an empty
// script and the whole input from the host). The host sends everything, half-closes and reads
// what comes back until the session's side closes. A model of the session predicts what the host
// gets back and what is printed; the real run must match it byte for byte.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "runner/script.h"
#include "runner/session.h"
#include "sockets/buffered_socket.h"
#include "tests/support/loopback.h"

namespace {

using fuzz_support::require;

// Time limit of one input; the slowest take well under a second.
constexpr int INPUT_SECONDS = 20;

constexpr std::string_view SEPARATOR = "\n%%\n";

enum : int { IAC = 255, WILL = 251, WONT = 252, DO = 253, DONT = 254 };
enum : int { ECHO_OPTION = 1, SUPPRESS_GO_AHEAD_OPTION = 3 };

struct Outcome {
    std::string replies;
    std::string printed;
    int32_t next_trigger = 0;
};

// The session as a plain walk over the whole stream: the line is a string that drops its oldest
// byte when it would pass LINE_SIZE - 1 bytes, and after every data byte it is searched for the
// awaited pattern with memmem. A search that finds nothing is not repeated over the same bytes:
// the next one covers only what could hold a match that takes in a byte added since.
class SessionModel {
public:
    explicit SessionModel(std::string_view stream) : stream_(stream) {}
    virtual ~SessionModel() = default;

    Outcome run() {
        int value;
        while (next(value)) {
            if (value == IAC) {
                if (!command()) break;
            } else {
                data(value);
            }
        }
        return outcome_;
    }

private:
    bool next(int& value) {
        if (at_ == stream_.size()) return false;
        value = static_cast<unsigned char>(stream_[at_++]);
        return true;
    }

    bool command() {
        int verb;
        if (!next(verb)) return false;
        if (verb >= WILL && verb <= DONT) {
            int option;
            if (!next(option)) return false;
            if (verb == DO) reply(WONT, option);
            if (verb == WILL && option != ECHO_OPTION && option != SUPPRESS_GO_AHEAD_OPTION)
                reply(DONT, option);
        } else if (verb == IAC) {
            add(IAC);
        } else {
            outcome_.printed += "Command " + std::to_string(verb) + "\n";
        }
        return true;
    }

    void data(int value) {
        if (value >= 1 && value <= 126) add(value);
        if (value == '\n') {
            line_.clear();
            unsearched_ = 0;
            if (skip_ != 0) --skip_;
        }
        int32_t& awaited = outcome_.next_trigger;
        if (skip_ != 0 || awaited >= trigger_count) return;
        const Trigger& trigger = triggers[awaited];
        if (!contains(trigger.pattern)) return;
        outcome_.replies += trigger.command;
        outcome_.replies += "\r\n";
        skip_ = trigger.skip_lines;
        ++awaited;
        unsearched_ = line_.size();  // the next pattern is new to the whole line
    }

    bool contains(const char* pattern) {
        const size_t length = std::strlen(pattern);
        if (length == 0) return true;
        const size_t span = std::min(line_.size(), unsearched_ + length - 1);
        const char* from = line_.data() + line_.size() - span;
        if (memmem(from, span, pattern, length) != nullptr) return true;
        unsearched_ = 0;
        return false;
    }

    void add(int value) {
        if (line_.size() == static_cast<size_t>(LINE_SIZE - 1)) line_.erase(0, 1);
        line_.push_back(static_cast<char>(value));
        unsearched_ = std::min(unsearched_ + 1, line_.size());
        outcome_.printed.push_back(static_cast<char>(value));
    }

    void reply(int verb, int option) {
        outcome_.replies += {static_cast<char>(IAC), static_cast<char>(verb),
                             static_cast<char>(option)};
    }

    std::string_view stream_;
    size_t at_ = 0;
    std::string line_;
    size_t unsearched_ = 0;  // bytes at the end of the line that no search has covered yet
    int32_t skip_ = 0;
    Outcome outcome_;
};

// What the session printed since the last call; standard output goes to a scratch file, which is
// emptied each time.
std::string take_printed() {
    require(std::fflush(stdout) == 0, "cannot flush standard output");
    const int fd = fileno(stdout);
    std::string printed;
    char chunk[65536];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, chunk, sizeof chunk, at);
        require(n >= 0, "cannot read back standard output");
        if (n == 0) break;
        printed.append(chunk, static_cast<size_t>(n));
        at += n;
    }
    require(ftruncate(fd, 0) == 0, "cannot empty standard output");
    std::rewind(stdout);
    return printed;
}

// The session goes on awaiting the last pattern it was given once the script is used up, until a
// later script gives it another; so the table of the latest script that had triggers stays until
// a later one with triggers has been run, and is freed then.
fuzz_support::TriggerTable kept_table;

void retire_table() {
    fuzz_support::TriggerTable table = fuzz_support::take_triggers();
    if (table.count == 0) return;
    fuzz_support::free_triggers(kept_table);
    kept_table = table;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::watch_inputs(INPUT_SECONDS);
    require(std::freopen(fuzz_support::scratch_path("stdout"), "w+", stdout) != nullptr,
            "cannot redirect standard output");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz_support::WatchedInput watched;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find(SEPARATOR);
    const std::string_view script = split == std::string_view::npos ? "" : input.substr(0, split);
    const std::string host_stream(split == std::string_view::npos
                                      ? input
                                      : input.substr(split + SEPARATOR.size()));

    require(load_script(fuzz_support::write_scratch(
                "script", reinterpret_cast<const uint8_t*>(script.data()), script.size())) == 0,
            "a readable script was refused");
    next_trigger = 0;
    skip_lines = 0;
    const Outcome expected = SessionModel(host_stream).run();

    std::string replies;
    {
        testing_support::LoopbackPeer host_end(
            [&host_stream](int fd) { testing_support::send_bytes(fd, host_stream); });
        {
            BufferedSocket host("TEL");
            require(host.connect("127.0.0.1", host_end.port()) == 0, "cannot connect to the host");
            // As the program does: each reply goes out at once, not after the host's delayed
            // acknowledgement.
            host.set_no_delay();
            run_session(host);
        }
        replies = host_end.received();
    }

    require(take_printed() == expected.printed, "wrong output");
    require(replies == expected.replies, "wrong replies to the host");
    require(next_trigger == expected.next_trigger, "wrong number of triggers fired");
    retire_table();
    return 0;
}
