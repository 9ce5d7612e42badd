#ifndef QUILDER_SOCKETS_STDIO_FILE_H
#define QUILDER_SOCKETS_STDIO_FILE_H

#include <cstdio>

#include "sockets/file.h"

// A File over a C library FILE stream, always in binary mode, so byte counts and positions agree on
// every platform and line ends are stored as they come.
class StdioFile : public File {
public:
    // Opens path like fopen(3) with mode ("r", "w", "a", "r+", ...; a 'b' is added when missing).
    // Check is_open() afterwards; errno is as fopen left it when it failed.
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

    // ftell: the position, or -1 on failure or when not open (also past 2 GiB - 1).
    int32_t position() override;
    // fseek to the absolute position: 0 or -1.
    int set_position(int32_t position) override;
    // fwrite: the bytes written, 0 when not open or count <= 0.
    int32_t write_bytes(const char* data, int32_t count) override;
    // fread: the bytes stored, 0 at the end, on failure, when not open or count <= 0.
    int32_t read_bytes(char* buffer, int32_t count) override;
    // fgets: 0 when a line was stored (its LF kept; a line longer than size - 1 comes in pieces),
    // -1 at the end of the file, on failure, when not open or size < 2.
    int get_line(char* buffer, int32_t size) override;
    // vfprintf: the characters written, or -1.
    int write_format(const char* format, ...) override __attribute__((format(printf, 2, 3)));

private:
    std::FILE* stream;
};

#endif
