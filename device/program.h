#ifndef QUILDER_DEVICE_PROGRAM_H
#define QUILDER_DEVICE_PROGRAM_H

// quilder-device [option...] [DEVICE-FILE]: serves the demo device (device/demo.h) or the device
// that DEVICE-FILE describes (device/device_file.h), or with -r LOG replays a logged session
// (device/replay.h), on 127.0.0.1:2323 unless -L says another address. Its exit status: 0 after
// serving until SIGINT or SIGTERM, after --help or --version, or after a replay that the client
// followed; 1 after a replay that it did not follow, or when the device cannot listen;
// USAGE_ERROR (64) after a usage error or a device file that is not one.
int device_main(int argc, char** argv);

#endif
