// An arbitrary script against an arbitrary host stream, through a real loopback connection. The
// input is the script's bytes, then SEPARATOR, then what the host sends (no separator: an empty
// script and the whole input from the host). The host sends everything, half-closes and reads
// what comes back until the session's side closes. The session's model predicts what the host
// gets back and what is printed; the real run must match it byte for byte.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "runner/script.h"
#include "runner/session.h"
#include "sockets/buffered_socket.h"
#include "tests/model/session_model.h"
#include "tests/support/loopback.h"

namespace {

using fuzz_support::require;

// Time limit of one input; the slowest take well under a second.
constexpr int INPUT_SECONDS = 20;

constexpr std::string_view SEPARATOR = "\n%%\n";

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
    const std::string host_stream(
        split == std::string_view::npos ? input : input.substr(split + SEPARATOR.size()));

    require(load_script(fuzz_support::write_scratch(
                "script", reinterpret_cast<const uint8_t*>(script.data()), script.size())) == 0,
            "a readable script was refused");
    next_trigger = 0;
    skip_lines = 0;
    session_model::Script entries;
    for (int32_t i = 0; i < trigger_count; ++i)
        entries.push_back({triggers[i].pattern, triggers[i].command, triggers[i].skip_lines});
    const session_model::Outcome expected = session_model::run(entries, host_stream);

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
    require(next_trigger == expected.fired, "wrong number of triggers fired");
    retire_table();
    return 0;
}
