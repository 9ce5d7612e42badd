/*
 * Hands the command line to device_main, whose result becomes the exit status.
 */
#include "device/program.h"

int main(int argc, char** argv) { return device_main(argc, argv); }
