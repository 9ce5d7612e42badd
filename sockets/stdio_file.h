#ifndef QUILDER_SOCKETS_STDIO_FILE_H
#define QUILDER_SOCKETS_STDIO_FILE_H

#include <cstdio>

#include "sockets/file.h"

// A File over a C library FILE stream, always in binary mode, so byte counts and positions agree on
// every platform and line ends are stored as they come. On an update stream ("r+", "w+", "a+")
// reads and writes may follow each other directly: the class repositions the stream at its current
// place between the two, as the C library requires. Every operation on a StdioFile that is not open
// fails at once with errno EBADF.
class StdioFile : public File {
public:
    // Opens path like fopen(3) with mode ("r", "w", "a", "r+", "wx", ...). A mode without 'b' gets
    // one right behind its first letter ("r+" opens as "rb+"). Check is_open() afterwards; errno is
    // as fopen left it when it failed, EINVAL for a null path or mode.
    StdioFile(const char* path, const char* mode);
    // Closes the stream when still open.
    ~StdioFile() override;

    StdioFile(const StdioFile&) = delete;
    StdioFile& operator=(const StdioFile&) = delete;

    bool is_open() const;
    // Like fclose(3): 0, or -1 (also when not open). The stream is forgotten either way.
    int close();
    // Like fflush(3): 0 or -1.
    int flush();

    // ftell: the position, or -1 on failure (errno as ftell left it) or when not open; also -1,
    // with errno EOVERFLOW, for a position past 2 GiB - 1, which 32 bits cannot hold.
    int32_t position() override;
    // fseek to the absolute position: 0 or -1 (a negative position fails with EINVAL).
    int set_position(int32_t position) override;
    // fwrite: the bytes written, 0 when not open or count <= 0.
    int32_t write_bytes(const char* data, int32_t count) override;
    // fread: the bytes stored, 0 at the end, on failure, when not open or count <= 0.
    int32_t read_bytes(char* buffer, int32_t count) override;
    // fgets: 0 when a line was stored (its LF kept; a line longer than size - 1 comes in pieces),
    // -1 at the end of the file, on failure, when not open or size < 2 (buffer then untouched).
    int get_line(char* buffer, int32_t size) override;
    // vfprintf: the characters written, or -1.
    int write_format(const char* format, ...) override __attribute__((format(printf, 2, 3)));

private:
    enum class Direction { none, reading, writing };

    // Inserts the repositioning that the C library requires when a stream turns from reading to
    // writing or back.
    void turn_to(Direction next);

    std::FILE* stream;
    Direction last = Direction::none;
};

#endif
