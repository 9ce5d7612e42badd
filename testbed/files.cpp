/*
 * Small file helpers; a stream that fails to open yields an empty string, just as an empty file
 * does.
 */
#include "testbed/files.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool path_exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}
