#ifndef QUILDER_TESTBED_FILES_H
#define QUILDER_TESTBED_FILES_H

#include <string>

// Files as the tests, the demo and the benchmarks look at them.

// The whole content of the file at path, byte for byte ("" when it cannot be read).
std::string read_file(const std::string& path);

// Whether anything is at path (a link is not followed: a dangling one exists).
bool path_exists(const std::string& path);

#endif
