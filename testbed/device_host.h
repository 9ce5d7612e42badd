#ifndef QUILDER_TESTBED_DEVICE_HOST_H
#define QUILDER_TESTBED_DEVICE_HOST_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "device/demo.h"
#include "device/engine.h"
#include "testbed/host_connection.h"

// The demo device (device/demo.h), or another description, served by the device's session
// (device/engine.h) on a OneClientHost (testbed/host_connection.h): it listens on 127.0.0.1 (or
// the address given) at the given port (23 inside a private network namespace) and serves the
// first connection it accepts; a later client is refused. The session runs until the client
// leaves, says "exit", runs out of login tries or stays idle for idle_ms.
class DeviceHost : public OneClientHost {
public:
    explicit DeviceHost(int32_t port = 23, int32_t idle_ms = 60000,
                        const char* address = HOST_ADDRESS);
    // Serves description as it is (its own idle time-out included).
    DeviceHost(const DeviceDescription& description, int32_t port,
               const char* address = HOST_ADDRESS);
    ~DeviceHost() override;

    // How the pager's prompt is erased in the session (MoreErasure::BACKSPACES until set). Called
    // before start(): the session reads it on its own thread.
    void set_more_erasure(MoreErasure erasure);

    // Waits for the session to end and returns what happened (accepted stays false when no
    // client came in time, or start() was never called).
    const DeviceOutcome& finish();

private:
    void serve(int fd) override;

    DeviceDescription device;
    const std::chrono::steady_clock::time_point booted;  // for the uptime of show version
    DeviceOutcome outcome;
};

#endif
