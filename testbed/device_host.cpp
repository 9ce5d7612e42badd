/*
 * Runs one device session on the base class's thread: serve() fills outcome there, and finish()
 * joins before returning it, so the caller reads it without a lock.
 */
#include "testbed/device_host.h"

namespace {

// How long the device waits for the client's end after it has closed its side.
const int32_t CLOSE_DRAIN_MS = 5000;

DeviceDescription demo_with_idle(int32_t idle_ms) {
    DeviceDescription demo = demo_device();
    demo.idle_ms = idle_ms;
    return demo;
}

}  // namespace

DeviceHost::DeviceHost(int32_t port, int32_t idle_ms, const char* address)
    : DeviceHost(demo_with_idle(idle_ms), port, address) {}

DeviceHost::DeviceHost(const DeviceDescription& description, int32_t port, const char* address)
    : OneClientHost(port, address), device(description), booted(HostClock::now()) {}

// Must join here: the thread calls the virtual serve() and uses device and outcome, which are gone
// once the base destructor runs.
DeviceHost::~DeviceHost() { join(); }

void DeviceHost::set_more_erasure(MoreErasure erasure) { device.erasure = erasure; }

const DeviceOutcome& DeviceHost::finish() {
    join();
    return outcome;
}

void DeviceHost::serve(int fd) {
    outcome.accepted = true;
    HostConnection connection(fd, outcome.received);
    run_device_session(device, connection, booted, outcome);
    connection.close_orderly(CLOSE_DRAIN_MS);
}
