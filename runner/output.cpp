#include "runner/output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

Output standard_output(STDOUT_FILENO);

Output::Output(int to) : descriptor(to) {}

Output::~Output() { flush(); }

void Output::set_interactive(bool interactive) { interactive_mode = interactive; }

void Output::put(const char* data, int32_t count) {
    while (count > 0) {
        if (held_count == SIZE) flush();
        const int32_t taken = std::min(count, SIZE - held_count);
        std::memcpy(buffer + held_count, data, static_cast<size_t>(taken));
        held_count += taken;
        data += taken;
        count -= taken;
    }
}

void Output::put_text(const char* text) { put(text, static_cast<int32_t>(std::strlen(text))); }

void Output::put_format(const char* format, ...) {
    va_list values;
    va_start(values, format);
    va_list again;
    va_copy(again, values);
    // The program's own lines fit the local buffer; a longer text (a long path in a message) is
    // formatted a second time into room of its size.
    char text[256];
    const int length = std::vsnprintf(text, sizeof text, format, values);
    if (length >= 0 && static_cast<size_t>(length) < sizeof text) {
        put(text, length);
    } else if (length >= 0) {
        std::vector<char> long_text(static_cast<size_t>(length) + 1);
        std::vsnprintf(long_text.data(), long_text.size(), format, again);
        put(long_text.data(), length);
    }
    va_end(again);
    va_end(values);
}

int Output::flush() {
    const int32_t count = held_count;
    // Emptied first: whatever the write makes of them, the bytes are not written twice.
    held_count = 0;
    return write_out(buffer, count);
}

int Output::close() {
    flush();
    // A close that a signal interrupts has closed the descriptor all the same.
    if (descriptor >= 0 && ::close(descriptor) != 0 && errno != EINTR && first_error == 0)
        first_error = errno;
    descriptor = -1;
    if (first_error == 0) return 0;
    errno = first_error;
    return -1;
}

int Output::write_out(const char* data, int32_t count) {
    if (count > 0 && descriptor < 0 && first_error == 0) first_error = EBADF;
    if (first_error != 0) count = 0;
    writing_now = 1;
    while (count > 0) {
        const ssize_t written = write(descriptor, data, static_cast<size_t>(count));
        if (written > 0) {
            data += written;
            count -= static_cast<int32_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd writable{descriptor, POLLOUT, 0};
            poll(&writable, 1, -1);
            continue;
        }
        // A write of bytes that takes none has no errno of its own.
        first_error = written < 0 ? errno : EIO;
        break;
    }
    writing_now = 0;
    if (first_error == 0) return 0;
    errno = first_error;
    return -1;
}

void open_standard_descriptors() {
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is this one: those below it are open by now.
        const int opened = open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != descriptor) close(opened);
    }
}

void set_up_standard_output() { standard_output.set_interactive(isatty(STDOUT_FILENO) != 0); }
