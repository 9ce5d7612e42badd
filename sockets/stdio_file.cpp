#include "sockets/stdio_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The 'b' goes right behind the first letter: "rb", "rb+", "wbx" are all standard spellings, and
// the flags after the letter (and a ",ccs=" suffix) stay as the caller wrote them.
std::string binary_mode(const char* mode) {
    std::string binary(mode);
    const size_t flags_end = std::strcspn(mode, ",");
    if (!binary.empty() && binary.find('b') >= flags_end) binary.insert(1, 1, 'b');
    return binary;
}

// Every operation on a StdioFile without a stream fails at once, as a call on a closed descriptor
// would.
bool not_open(const std::FILE* stream) {
    if (stream != nullptr) return false;
    errno = EBADF;
    return true;
}

}  // namespace

StdioFile::StdioFile(const char* path, const char* mode) : stream(nullptr) {
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return;
    }
    stream = std::fopen(path, binary_mode(mode).c_str());
}

StdioFile::~StdioFile() {
    if (stream != nullptr) std::fclose(stream);
}

bool StdioFile::is_open() const { return stream != nullptr; }

int StdioFile::close() {
    if (not_open(stream)) return -1;
    const int result = std::fclose(stream);
    stream = nullptr;
    return result == 0 ? 0 : -1;
}

int StdioFile::flush() {
    // fflush(nullptr) would flush every stream of the process.
    if (not_open(stream)) return -1;
    if (std::fflush(stream) != 0) return -1;
    last = Direction::none;
    return 0;
}

int32_t StdioFile::position() {
    if (not_open(stream)) return -1;
    const long at = std::ftell(stream);
    if (at < 0) return -1;
    if (at > INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<int32_t>(at);
}

int StdioFile::set_position(int32_t position) {
    if (not_open(stream)) return -1;
    if (std::fseek(stream, position, SEEK_SET) != 0) return -1;
    last = Direction::none;
    return 0;
}

int32_t StdioFile::write_bytes(const char* data, int32_t count) {
    if (not_open(stream)) return 0;
    if (count <= 0) return 0;
    turn_to(Direction::writing);
    return static_cast<int32_t>(std::fwrite(data, 1, static_cast<size_t>(count), stream));
}

int32_t StdioFile::read_bytes(char* buffer, int32_t count) {
    if (not_open(stream)) return 0;
    if (count <= 0) return 0;
    turn_to(Direction::reading);
    return static_cast<int32_t>(std::fread(buffer, 1, static_cast<size_t>(count), stream));
}

int StdioFile::get_line(char* buffer, int32_t size) {
    if (not_open(stream)) return -1;
    // fgets with size 1 would store an empty text and report success at every call.
    if (size < 2) return -1;
    turn_to(Direction::reading);
    return std::fgets(buffer, size, stream) != nullptr ? 0 : -1;
}

int StdioFile::write_format(const char* format, ...) {
    if (not_open(stream)) return -1;
    turn_to(Direction::writing);
    va_list values;
    va_start(values, format);
    const int written = std::vfprintf(stream, format, values);
    va_end(values);
    return written < 0 ? -1 : written;
}

void StdioFile::turn_to(Direction next) {
    // A seek by 0 from the current place is the positioning call that lets a stream change
    // direction; it moves nothing.
    if (last != Direction::none && last != next) std::fseek(stream, 0, SEEK_CUR);
    last = next;
}
