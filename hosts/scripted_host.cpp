#include "hosts/scripted_host.h"

#include "hosts/host_connection.h"

#include <utility>

HostStep host_send(const std::string& bytes) { return HostStep{HostStep::SEND, bytes, 0}; }
HostStep host_send_for(const std::string& bytes, int32_t ms) {
    return HostStep{HostStep::SEND_FOR, bytes, ms};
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
const int32_t kUnmetExpectDrainMs = 5000;
const int32_t kFinalDrainMs = 5000;

}  // namespace

ScriptedHost::ScriptedHost(std::vector<HostStep> steps, int32_t port)
    : OneClientHost(port), steps_(std::move(steps)) {}

ScriptedHost::~ScriptedHost() { join(); }

const HostOutcome& ScriptedHost::finish() {
    join();
    return outcome_;
}

void ScriptedHost::serve(int fd) {
    outcome_.accepted = true;
    HostConnection connection(fd, outcome_.received);
    size_t scan_from = 0;
    for (const HostStep& step : steps_) {
        switch (step.kind) {
        case HostStep::SEND:
            connection.send(step.bytes);
            break;
        case HostStep::SEND_FOR: {
            const HostClock::time_point deadline = host_deadline(step.limit_ms);
            while (connection.send(step.bytes) && host_ms_until(deadline) > 0) {
            }
            break;
        }
        case HostStep::EXPECT:
            if (!connection.expect(step.bytes, &scan_from, step.limit_ms)) {
                // The rest of the steps were written for a client that sent these bytes: stop,
                // so that the test fails at once instead of waiting through them.
                outcome_.all_expected = false;
                outcome_.failed_expect = step.bytes;
                connection.close_orderly(kUnmetExpectDrainMs);
                return;
            }
            break;
        case HostStep::PAUSE:
            connection.receive_until(host_deadline(step.limit_ms));
            break;
        case HostStep::CLOSE:
            connection.close_orderly(step.limit_ms);
            return;
        case HostStep::RESET:
            connection.reset();
            return;
        }
    }
    connection.close_orderly(kFinalDrainMs);
}
