/*
 * Hands the command line to quilder_main and returns its result unchanged.
 */
#include "runner/entry.h"

int main(int argc, char** argv) { return quilder_main(argc, argv); }
