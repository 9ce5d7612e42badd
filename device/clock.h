#ifndef QUILDER_DEVICE_CLOCK_H
#define QUILDER_DEVICE_CLOCK_H

#include <chrono>
#include <cstdint>

// Time limits of the waits of the device and the test bed, in milliseconds on the steady clock.

using HostClock = std::chrono::steady_clock;

// The time limit_ms from now.
HostClock::time_point host_deadline(int32_t limit_ms);
// Milliseconds from now to when, never negative.
int host_ms_until(HostClock::time_point when);

#endif
