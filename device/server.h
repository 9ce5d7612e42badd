#ifndef QUILDER_DEVICE_SERVER_H
#define QUILDER_DEVICE_SERVER_H

#include <string>

#include <vector>

#include "device/description.h"
#include "device/replay.h"

// quilder-device's serving, on a listening descriptor, with its lines on standard error.

// Serves device to every client that connects to listener, each in a child process of its own
// (so several sessions run at once and a session that fails touches no other), until SIGINT or
// SIGTERM (or a failed wait, told on standard error): then it closes the listener, ends the
// sessions still running (SIGTERM to each) and waits for them. Each connection and its end get a
// line on standard error, and the stop one more. A client beyond 256 sessions at once is closed
// at once, with a line that says so. 0 after a stop by a signal; 1 when its signal pipe cannot
// be made or the wait failed (each with a line).
int serve_device(const DeviceDescription& device, int listener);

// A listening descriptor and the device that its clients get.
struct DeviceListener {
    int fd;
    const DeviceDescription* device;
};

// As serve_device, for every listener at once (one poll over all of them, all closed at the end),
// each client getting its listener's device; report false writes nothing on standard error but
// failures. A client beyond 256 sessions at once, over all listeners, is closed at once. 0, or 1
// as serve_device.
int serve_devices(const std::vector<DeviceListener>& listeners, bool report);

// Waits on listener for one client, closes the listener and plays the replay's steps
// (device/replay.h) to the client: 0 when it sent what the log shows, else 1 with the reason on
// standard error (1 also when SIGINT or SIGTERM comes before a client, or the signal pipe or the
// wait fails). Once the client has come, SIGINT and SIGTERM end the process at once by their
// default action. limit_ms: how long each step waits.
int serve_replay(const std::vector<ReplayStep>& steps, const std::string& log_name, int listener,
                 int32_t limit_ms);

#endif
