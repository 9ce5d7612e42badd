#ifndef QUILDER_DEVICE_FLEET_H
#define QUILDER_DEVICE_FLEET_H

#include <cstddef>
#include <vector>

#include "device/description.h"

// A fleet of simulated devices, for a command to run against: quilder-device -f.

// The fleet: descriptions (each device file once) and, for each device in address order (see
// fleet_address), the place of its description there.
struct Fleet {
    std::vector<DeviceDescription> descriptions;
    std::vector<size_t> devices;
};

// Runs command (its words; the first is looked up on PATH) in a private network namespace
// (device/netns.h) in which each device of fleet listens on port 23 of its address, served by
// one process that polls every listener and forks a session for each connection. command gets
// in $QUILDER_FLEET_HOSTS the path of a file of the addresses, one a line, and, when a device
// has a login, in $QUILDER_FLEET_SECRETS a folder (mode 0700) of ADDRESS.pw files (mode 0600)
// holding each such device's first password and a line end (else that variable is unset); both
// are in a private temporary folder (under $TMPDIR when it is an absolute path, else /tmp).
// SIGINT, SIGTERM and SIGHUP sent to this process go on to the command; a terminal's own signals
// reach the command by themselves. Once the command ends the devices and their sessions are ended
// and the temporary folder removed. The status: the command's, 128 + its signal when it was
// killed, 127 when it cannot be found (126 when it cannot be run); 1 when the fleet cannot be
// made or its server or the command cannot be started (fork), with the reason on standard error.
// What a user sees is the FLEET section of man/quilder-device.1.
int run_fleet(const Fleet& fleet, const std::vector<char*>& command);

#endif
