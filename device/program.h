#ifndef QUILDER_DEVICE_PROGRAM_H
#define QUILDER_DEVICE_PROGRAM_H

// quilder-device [option...] [DEVICE-FILE]: serves the demo device (device/demo.h) or the device
// that DEVICE-FILE describes (device/device_file.h), or with -r LOG replays a logged session
// (device/replay.h), on 127.0.0.1:2323 unless -L says another address; with -n it only says what
// the file or the log holds; with -f it runs a command against a fleet (device/fleet.h). The exit
// statuses are the man page's EXIT STATUS (man/quilder-device.1): 0 after serving until SIGINT
// or SIGTERM, --help, --version, -n of a good file, or a replay that the client followed; 1 after
// one it did not follow, or when the device cannot listen; USAGE_ERROR (64) after a usage error,
// a device file that is not one or a log that cannot be read or is not one; with -f, run_fleet's.
int device_main(int argc, char** argv);

#endif
