#include "sockets/buffered_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sockets/text_copy.h"
#include "sockfuncs/primitives.h"

namespace {

// The one place where a received char becomes a byte value, so 255 never reads as -1.
int byte_value(char c) { return static_cast<unsigned char>(c); }

}  // namespace

BufferedSocket::BufferedSocket(const char* given_name)
    : Socket(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM),
      buffer(static_cast<char*>(std::malloc(BUFFER_SIZE))),
      read_pos(buffer),
      pending(0),
      name(copy_text_or_abort(given_name)) {
    if (buffer == nullptr) std::abort();
    BufferedSocket::reset_buffer();
}

BufferedSocket::~BufferedSocket() {
    std::free(buffer);
    std::free(name);
}

void BufferedSocket::reset_buffer() {
    read_pos = buffer;
    pending = 0;
}

const char* BufferedSocket::get_name() const { return name; }

int BufferedSocket::receive_line(char* destination, int32_t size) {
    int32_t total = 0;
    bool ends = false;
    for (;;) {
        int32_t n = pending;
        if (pending > 0) {
            const void* lf = std::memchr(read_pos, '\n', static_cast<size_t>(pending));
            if (lf != nullptr) {
                n = static_cast<int32_t>(static_cast<const char*>(lf) - read_pos) + 1;
                ends = true;
            }
        }
        if (n > size - 1 - total) {
            n = size - 1 - total;
            ends = true;
        }
        std::memcpy(destination + total, read_pos, static_cast<size_t>(n));
        total += n;
        // A full destination is a piece of its own: waiting for more bytes could not change it, and
        // a peer that sent exactly this much and waits for an answer would wait for ever.
        if (total > 0 && total == size - 1) ends = true;

        if (ends) {
            if (total == 0) return -1;
            destination[total] = '\0';
            if (destination[total - 1] == '\n') {
                destination[total - 1] = '\0';
                if (total > 1 && destination[total - 2] == '\r') destination[total - 2] = '\0';
            }
            read_pos += n;
            pending -= n;
            return 0;
        }

        // Everything buffered is in destination now, so the whole buffer can be refilled.
        read_pos = buffer;
        pending = sock_recv(descriptor, buffer, BUFFER_SIZE);
        if (pending < 0) {
            pending = 0;
            return -1;
        }
        if (pending == 0) ends = true;
    }
}

int BufferedSocket::get_char() {
    if (pending > 0) {
        const int byte = byte_value(*read_pos);
        ++read_pos;
        --pending;
        return byte;
    }
    // One byte and no more: what follows stays in the socket, where a wait can still see it.
    char byte;
    if (sock_recv(descriptor, &byte, 1) != 1) return -1;
    return byte_value(byte);
}

int32_t BufferedSocket::read_block(char* destination, int32_t count) {
    int32_t total = 0;
    while (count > 0) {
        int32_t k;
        if (pending > 0) {
            k = std::min(count, pending);
            std::memcpy(destination, read_pos, static_cast<size_t>(k));
            read_pos += k;
            pending -= k;
        } else {
            k = sock_recv(descriptor, destination, count);
        }
        if (k <= 0) break;
        total += k;
        count -= k;
        destination += k;
    }
    return total;
}

int32_t BufferedSocket::receive_some(char* destination, int32_t size) {
    if (size <= 0) return 0;
    if (pending > 0) {
        const int32_t k = std::min(size, pending);
        std::memcpy(destination, read_pos, static_cast<size_t>(k));
        read_pos += k;
        pending -= k;
        return k;
    }
    return sock_recv(descriptor, destination, size);
}

int32_t BufferedSocket::receive_some_within(char* destination, int32_t size, int32_t milliseconds) {
    if (size > 0 && pending == 0) {
        const int ready = wait_readable_for(milliseconds);
        if (ready == 0) errno = ETIMEDOUT;
        if (ready <= 0) return -1;
    }
    return receive_some(destination, size);
}

int32_t BufferedSocket::send_all(const char* data, int32_t count) {
    int32_t total = 0;
    while (count > 0) {
        const int32_t sent = sock_send(descriptor, data, count);
        if (sent <= 0) break;
        total += sent;
        count -= sent;
        data += sent;
    }
    return total;
}

int32_t BufferedSocket::send_all_within(const char* data, int32_t count, int32_t milliseconds) {
    if (milliseconds <= 0) return send_all(data, count);
    int32_t total = 0;
    while (count > 0) {
        // The wait is for room; the send then takes what fits without waiting again, so that no
        // single call can block for longer than the limit.
        const int ready = sock_poll(descriptor, true, milliseconds);
        if (ready == 0) errno = EAGAIN;
        if (ready <= 0) break;
        const int32_t sent = sock_send_nowait(descriptor, data, count);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (sent <= 0) break;
        total += sent;
        count -= sent;
        data += sent;
    }
    return total;
}

int BufferedSocket::send_line(const char* text) { return send_line_within(text, 0); }

int BufferedSocket::send_line_within(const char* text, int32_t milliseconds) {
    const size_t size = std::strlen(text);
    // Together, the text and its line end travel in one segment: a peer that waits for the whole
    // line gets it at once, whatever Nagle's algorithm would make of a second small send.
    if (size <= static_cast<size_t>(BUFFER_SIZE - 2)) {
        char line[BUFFER_SIZE];
        std::memcpy(line, text, size);
        line[size] = '\r';
        line[size + 1] = '\n';
        const auto count = static_cast<int32_t>(size + 2);
        return send_all_within(line, count, milliseconds) == count ? 0 : -1;
    }
    const auto length = static_cast<int32_t>(size);
    if (send_all_within(text, length, milliseconds) < length) return -1;
    return send_all_within("\r\n", 2, milliseconds) == 2 ? 0 : -1;
}

int32_t BufferedSocket::put_char(int32_t value) {
    const char byte = static_cast<char>(static_cast<unsigned char>(value & 0xFF));
    return sock_send(descriptor, &byte, 1) == 1 ? value : -1;
}

int32_t BufferedSocket::send_format(const char* format, ...) {
    char text[BUFFER_SIZE];
    va_list values;
    va_start(values, format);
    // Bounded: a longer text is cut; a failed conversion sends nothing.
    const int formatted = std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    if (formatted < 0) return 0;
    return send_all(text, static_cast<int32_t>(std::strlen(text)));
}
