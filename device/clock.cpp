/*
 * A limit becomes one fixed deadline, so repeated waits draw on the same time.
 */
#include "device/clock.h"

HostClock::time_point host_deadline(int32_t limit_ms) {
    return HostClock::now() + std::chrono::milliseconds(limit_ms);
}

int host_ms_until(HostClock::time_point when) {
    // Truncated: 0.9 ms left gives 0.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(when - HostClock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
