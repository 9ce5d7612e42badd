#include "runner/output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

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

void Output::give_up_on_reader(int signal_number) {
    if (give_up_signal == 0) give_up_signal = signal_number;
    if (waiting_now != 0) end_by_give_up();
}

// Ends the process by the signal given up with. In its handler the signal is blocked: it is
// taken, with its default action, as the handler returns.
void Output::end_by_give_up() {
    std::signal(give_up_signal, SIG_DFL);
    std::raise(give_up_signal);
}

// Whether the descriptor can take bytes now (a regular file always can).
bool Output::has_room() const {
    pollfd writable{descriptor, POLLOUT, 0};
    return poll(&writable, 1, 0) == 1;
}

int Output::write_out(const char* data, int32_t count) {
    if (count > 0 && descriptor < 0 && first_error == 0) first_error = EBADF;
    if (first_error != 0) count = 0;
    const auto started = std::chrono::steady_clock::now();
    // After a write that did not take every byte (a signal, a full pipe), the next one waits for
    // the reader when the descriptor has no room: only that write is the wait for the reader. The
    // flag is set before the request to give up is looked at, so that a request that comes in
    // between ends the wait as surely as one that came before.
    bool reader_awaited = false;
    while (count > 0) {
        if (reader_awaited) {
            waiting_now = 1;
            if (give_up_signal != 0) end_by_give_up();
        }
        const ssize_t written = write(descriptor, data, static_cast<size_t>(count));
        const int write_error = errno;
        waiting_now = 0;
        if (written > 0) {
            data += written;
            count -= static_cast<int32_t>(written);
            reader_awaited = count > 0 && !has_room();
            continue;
        }
        if (written < 0 && write_error == EINTR) {
            reader_awaited = !has_room();
            continue;
        }
        if (written < 0 && (write_error == EAGAIN || write_error == EWOULDBLOCK)) {
            // A descriptor that does not block: the wait is a poll.
            waiting_now = 1;
            if (give_up_signal != 0) end_by_give_up();
            pollfd writable{descriptor, POLLOUT, 0};
            poll(&writable, 1, -1);
            waiting_now = 0;
            continue;
        }
        // A write of bytes that takes none has no errno of its own.
        first_error = written < 0 ? write_error : EIO;
        break;
    }
    writing_time += std::chrono::steady_clock::now() - started;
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
