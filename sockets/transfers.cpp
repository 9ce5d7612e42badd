#include "sockets/buffered_socket.h"

#include <cstdint>
#include <cstring>

// Every transfer works through one block of its own on the stack and keeps nothing between calls.

namespace {

constexpr int32_t BLOCK_SIZE = 4096;

// Counts and file positions are 32-bit; a sum that would not fit stops at the nearest bound
// instead of wrapping, so more than 2 GiB moved reads as INT32_MAX, never as a negative count.
int32_t saturated(int64_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// A line in a transfer block is shorter than the block, so its length always fits.
int32_t line_length(const char* line) { return static_cast<int32_t>(std::strlen(line)); }

void report_progress(Socket& socket, int32_t count) {
    socket.report(TRANSFER_PROGRESS, "#%d", static_cast<int>(count));
}

// Cuts a trailing run of CR and LF, in any order; any other character ends the run.
void trim_line_end(char* line) {
    size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
        line[--length] = '\0';
    }
}

}  // namespace

int32_t BufferedSocket::receive_blocks(File& file) {
    char block[BLOCK_SIZE];
    int32_t count = 0;
    report_progress(*this, count);
    // read_block waits for a whole block, so only the last one can be short.
    for (;;) {
        const int32_t got = read_block(block, BLOCK_SIZE);
        if (got <= 0) break;
        file.write_bytes(block, got);
        count = saturated(int64_t{count} + got);
        report_progress(*this, count);
    }
    return count;
}

int32_t BufferedSocket::receive_lines(File& file, LineFilter filter) {
    char line[BLOCK_SIZE];
    const int32_t start = file.position();
    int32_t count = 0;
    report_progress(*this, count);
    while (receive_line(line, BLOCK_SIZE) == 0) {
        // The 2 stands for the line end, whichever one the line came with; a line that the
        // filter stops is never reported, so neither is its 2.
        count = saturated(int64_t{count} + 2);
        if (filter != nullptr && filter(line) != 0) break;
        file.write_format("%s\n", line);
        count = saturated(int64_t{count} + line_length(line));
        report_progress(*this, count);
    }
    // The growth as the file stores it, which may differ from the count by its own line ends.
    return saturated(int64_t{file.position()} - start);
}

int32_t BufferedSocket::send_lines(File& file, int32_t length, LineFilter filter) {
    char line[BLOCK_SIZE];
    const int32_t end = saturated(int64_t{file.position()} + length);
    int32_t count = 0;
    report_progress(*this, count);
    // The end is tested after each line, so the first line always goes, and a line that begins
    // before the end goes whole. A failed send does not stop the reading.
    while (file.get_line(line, BLOCK_SIZE) == 0) {
        trim_line_end(line);
        if (filter != nullptr && filter(line) != 0) break;
        send_line(line);
        count = saturated(int64_t{count} + line_length(line));
        report_progress(*this, count);
        if (file.position() >= end) break;
    }
    file.set_position(end);
    return 0;
}

int32_t BufferedSocket::send_blocks(File& file, int32_t length) {
    char block[BLOCK_SIZE];
    int32_t total = 0;
    int32_t remaining = length;
    // A short read is no end: the next pass asks for the rest. A negative length sends nothing.
    while (remaining > 0) {
        const int32_t chunk = remaining < BLOCK_SIZE ? remaining : BLOCK_SIZE;
        const int32_t got = file.read_bytes(block, chunk);
        if (got <= 0) break;
        if (send_all(block, got) != got) break;
        total += got;
        remaining -= got;
    }
    return total;
}
