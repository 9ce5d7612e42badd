#ifndef QUILDER_SOCKETS_FILE_H
#define QUILDER_SOCKETS_FILE_H

#include <cstdint>

// A caller's file as the socket-to-file transfers see it. The transfers call only these six
// operations; a derived class supplies them and may add others.
class File {
public:
    virtual ~File();

    // The current byte position.
    virtual int32_t position() = 0;
    // Moves to an absolute byte position. The transfers do not look at the result.
    virtual int set_position(int32_t position) = 0;
    // Writes count bytes. The transfers do not look at the result.
    virtual int32_t write_bytes(const char* data, int32_t count) = 0;
    // Reads up to count (1..4096) bytes: the number stored, 0 at the end and on failure, never
    // negative.
    virtual int32_t read_bytes(char* buffer, int32_t count) = 0;
    // Stores the next line, NUL-terminated, at most size - 1 characters, with or without its line
    // end: 0 when a line was stored, any other value at the end or on failure.
    virtual int get_line(char* buffer, int32_t size) = 0;
    // Writes printf-formatted text. The transfers do not look at the result.
    virtual int write_format(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

// Called with each line of a line transfer (after it is trimmed); the line may be changed in
// place. 0 lets it pass, anything else ends the transfer before the line is written or sent.
using LineFilter = int (*)(char* line);

// The context value of every transfer progress report.
constexpr int32_t TRANSFER_PROGRESS = 131075;

#endif
