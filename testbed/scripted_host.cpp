/*
 * Plays a list of steps against one connected client and records what came of it. The host_
 * functions build the steps; serve() walks them in order over a HostConnection that is given
 * outcome.received to fill, while the played counter shows progress to other threads. The outcome
 * has no lock, so it is to be read through finish(), which joins first. connections_drained()
 * reads the kernel's socket table to pace the bytewise sending.
 */
#include "testbed/scripted_host.h"

#include "testbed/host_connection.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

HostStep host_send(const std::string& bytes) { return HostStep{HostStep::SEND, bytes, 0}; }
HostStep host_send_for(const std::string& bytes, int32_t ms) {
    return HostStep{HostStep::SEND_FOR, bytes, ms};
}
HostStep host_send_bytewise(const std::string& bytes, int32_t limit_ms) {
    return HostStep{HostStep::SEND_BYTEWISE, bytes, limit_ms};
}
HostStep host_expect(const std::string& bytes, int32_t limit_ms) {
    return HostStep{HostStep::EXPECT, bytes, limit_ms};
}
HostStep host_pause(int32_t ms) { return HostStep{HostStep::PAUSE, "", ms}; }
HostStep host_close(int32_t limit_ms) { return HostStep{HostStep::CLOSE, "", limit_ms}; }
HostStep host_reset() { return HostStep{HostStep::RESET, "", 0}; }

namespace {

// How long the host waits for the client's end after an unmet EXPECT, and after a last step
// that was not CLOSE or RESET.
const int32_t UNMET_EXPECT_DRAIN_MS = 5000;
const int32_t FINAL_DRAIN_MS = 5000;

}  // namespace

ScriptedHost::ScriptedHost(std::vector<HostStep> to_play, int32_t port, const char* address)
    : OneClientHost(port, address), steps(std::move(to_play)) {}

// Joined here and not left to the base class: serve() uses steps, outcome and played, which are
// destroyed before the base destructor runs.
ScriptedHost::~ScriptedHost() { join(); }

const HostOutcome& ScriptedHost::finish() {
    join();
    return outcome;
}

int32_t ScriptedHost::steps_played() const { return played.load(); }

void ScriptedHost::serve(int fd) {
    outcome.accepted = true;
    HostConnection connection(fd, outcome.received);
    // Kept across steps, so that an EXPECT can match bytes that arrived during an earlier SEND or
    // PAUSE, but not bytes that an earlier EXPECT has matched.
    size_t scan_from = 0;
    for (const HostStep& step : steps) {
        switch (step.kind) {
        case HostStep::SEND: connection.send(step.bytes); break;
        case HostStep::SEND_FOR: {
            const HostClock::time_point deadline = host_deadline(step.limit_ms);
            while (connection.send(step.bytes) && host_ms_until(deadline) > 0) {}
            break;
        }
        case HostStep::SEND_BYTEWISE:
            for (const char byte : step.bytes) {
                if (!connection.send(std::string(1, byte))) break;
                const HostClock::time_point deadline = host_deadline(step.limit_ms);
                // Receiving for 1 ms at a time paces the polling. The break leaves only this wait,
                // and a passed deadline is no failure either: the next byte is still tried, so 3
                // bytes with a limit of 5000 can take about 15 s.
                while (!connections_drained(port()) && host_ms_until(deadline) > 0)
                    if (!connection.receive_for(1)) break;
            }
            break;
        case HostStep::EXPECT:
            if (!connection.expect(step.bytes, &scan_from, step.limit_ms)) {
                // The rest of the steps were written for a client that sent these bytes: stop,
                // so that the test fails at once instead of waiting through them.
                outcome.all_expected = false;
                outcome.failed_expect = step.bytes;
                connection.close_orderly(UNMET_EXPECT_DRAIN_MS);
                return;
            }
            break;
        case HostStep::PAUSE: connection.receive_until(host_deadline(step.limit_ms)); break;
        case HostStep::CLOSE: connection.close_orderly(step.limit_ms); return;
        case HostStep::RESET: connection.reset(); return;
        }
        ++played;
    }
    connection.close_orderly(FINAL_DRAIN_MS);
}

bool connections_drained(int32_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // The first line holds the column headings; reading it also fails when the table could not be
    // opened.
    if (!std::getline(table, line)) return false;
    // Each line: slot, local and remote address (hex address:port), state (01: established),
    // tx_queue:rx_queue.
    const auto port_of = [](const std::string& address) {
        const size_t colon = address.rfind(':');
        // The port is in hexadecimal: "0100007F:0017" gives 23.
        return colon == std::string::npos ? -1L : std::strtol(&address[colon + 1], nullptr, 16);
    };
    bool seen = false;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        // Either end may match, so a connection within this namespace counts with both its rows,
        // one for each socket.
        if (state != "01" || (port_of(local) != port && port_of(remote) != port)) continue;
        seen = true;
        if (queues != "00000000:00000000") return false;
    }
    return seen;
}
