// A BufferedSocket fed by a loopback peer in the same thread. The input decides a sequence of
// steps: the peer sends some of its bytes or closes its sending side, and the socket runs
// get_char, read_block, receive_line or reset_buffer with sizes from the input. A model of the
// stream (every byte the peer sent, how many the socket has delivered or dropped) predicts each
// result; the socket's buffer must always hold exactly the next bytes of the stream.
//
// Everything runs in one thread, so a read that would wait for bytes the peer has not sent would
// wait for ever. Before such a read the peer closes its sending side, so the read ends instead.

#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "sockets/buffered_socket.h"
#include "tests/support/loopback.h"

namespace {

using fuzz_support::require;

// Time limit of one input; the slowest take well under a second.
constexpr int INPUT_SECONDS = 20;

// Lets the checks see the receive buffer.
class InspectedSocket : public BufferedSocket {
public:
    InspectedSocket() : BufferedSocket("FUZZ") {}

    int32_t buffered() const { return pending; }
    const char* next_buffered() const { return read_pos; }
    bool buffered_bytes_inside() const {
        return pending >= 0 && pending <= BUFFER_SIZE && read_pos >= buffer &&
               read_pos + pending <= buffer + BUFFER_SIZE;
    }
};

// The bytes as the peer sent them and the socket's place in them.
struct Stream {
    std::string sent;
    size_t taken = 0;  // delivered by the socket or dropped by reset_buffer
    bool closed = false;

    size_t unread() const { return sent.size() - taken; }
};

// Largest size or count the steps ask for: past the receive buffer, so reads cross refills.
constexpr int32_t SIZE_LIMIT = 2 * BufferedSocket::BUFFER_SIZE + 16;
constexpr unsigned char CANARY = 0xA5;

// memcmp for n bytes, also where an empty destination has no storage.
bool same_bytes(const char* a, const char* b, size_t n) {
    return n == 0 || std::memcmp(a, b, n) == 0;
}

enum Step : uint8_t { SEND, CLOSE, GET_CHAR, READ_BLOCK, RECEIVE_LINE, RESET_BUFFER, STEP_COUNT };

class Exercise {
public:
    Exercise(InspectedSocket& under_test, int peer_end) : socket(under_test), peer(peer_end) {}

    void run(FuzzedDataProvider& input) {
        while (input.remaining_bytes() > 0) {
            switch (input.ConsumeIntegralInRange<int>(0, STEP_COUNT - 1)) {
            case SEND:
                send(input.ConsumeBytesAsString(input.ConsumeIntegralInRange(1, 1200)));
                break;
            case CLOSE: close_peer(); break;
            case GET_CHAR: get_char(); break;
            case READ_BLOCK: read_block(size(input, 0)); break;
            case RECEIVE_LINE: receive_line(size(input, 1)); break;
            case RESET_BUFFER: reset_buffer(); break;
            }
            check_buffer();
        }
        // Whatever is left comes out whole, and then the stream stays at its end.
        close_peer();
        read_block(static_cast<int32_t>(stream.unread()) + 1);
        get_char();
        receive_line(64);
        check_buffer();
    }

private:
    static int32_t size(FuzzedDataProvider& input, int32_t least) {
        return input.ConsumeIntegralInRange<int32_t>(least, SIZE_LIMIT);
    }

    void send(const std::string& bytes) {
        if (stream.closed || bytes.empty()) return;
        require(testing_support::send_bytes(peer, bytes), "peer send failed");
        stream.sent += bytes;
    }

    void close_peer() {
        if (stream.closed) return;
        require(shutdown(peer, SHUT_WR) == 0, "peer shutdown failed");
        stream.closed = true;
    }

    // Called with whether the next read would need more bytes than the peer has sent.
    void unless_waiting(bool needs_more) {
        if (needs_more) close_peer();
    }

    void get_char() {
        unless_waiting(stream.unread() == 0);
        const bool was_empty = socket.buffered() == 0;
        const int expected =
            stream.unread() > 0 ? static_cast<unsigned char>(stream.sent[stream.taken]) : -1;
        require(socket.get_char() == expected, "get_char gave the wrong byte");
        if (expected >= 0) ++stream.taken;
        require(!was_empty || socket.buffered() == 0, "get_char filled the buffer");
    }

    void read_block(int32_t count) {
        unless_waiting(stream.unread() < static_cast<size_t>(count));
        const bool was_empty = socket.buffered() == 0;
        const size_t expected = std::min(stream.unread(), static_cast<size_t>(count));
        std::vector<char> destination(static_cast<size_t>(count));
        const int32_t stored = socket.read_block(destination.data(), count);
        require(stored == static_cast<int32_t>(expected), "read_block stored the wrong count");
        require(same_bytes(destination.data(), stream.sent.data() + stream.taken, expected),
                "read_block stored the wrong bytes");
        stream.taken += expected;
        require(!was_empty || socket.buffered() == 0, "read_block filled the buffer");
    }

    // The length of the next line as receive_line takes it (line end included, at most size - 1),
    // or 0 when it delivers none; needs_more when it would have to wait for the peer.
    size_t next_line_length(int32_t size, bool& needs_more) const {
        const size_t limit = static_cast<size_t>(size - 1);
        const size_t seen = std::min(stream.unread(), limit);
        const size_t lf = stream.sent.find('\n', stream.taken);
        needs_more = false;
        if (limit == 0) {
            // Nothing fits, but with an empty buffer one receive is still made.
            needs_more = stream.unread() == 0 && !stream.closed;
            return 0;
        }
        if (lf != std::string::npos && lf - stream.taken < seen) return lf - stream.taken + 1;
        if (seen == limit) return limit;
        needs_more = !stream.closed;
        return seen;
    }

    void receive_line(int32_t size) {
        bool needs_more = false;
        next_line_length(size, needs_more);
        unless_waiting(needs_more);
        const size_t length = next_line_length(size, needs_more);

        std::vector<char> destination(static_cast<size_t>(size), static_cast<char>(CANARY));
        const int result = socket.receive_line(destination.data(), size);
        if (length == 0) {
            require(result == -1, "receive_line delivered a line that is not there");
            require(std::all_of(destination.begin(), destination.end(),
                                [](char c) { return static_cast<unsigned char>(c) == CANARY; }),
                    "receive_line wrote without delivering a line");
            return;
        }
        require(result == 0, "receive_line did not deliver a line");
        std::string expected = stream.sent.substr(stream.taken, length);
        expected.push_back('\0');
        if (expected[length - 1] == '\n') {
            expected[length - 1] = '\0';
            if (length > 1 && expected[length - 2] == '\r') expected[length - 2] = '\0';
        }
        require(std::memcmp(destination.data(), expected.data(), length + 1) == 0,
                "receive_line stored the wrong line");
        require(std::all_of(destination.begin() + static_cast<std::ptrdiff_t>(length + 1),
                            destination.end(),
                            [](char c) { return static_cast<unsigned char>(c) == CANARY; }),
                "receive_line wrote past the line's end");
        stream.taken += length;
    }

    void reset_buffer() {
        stream.taken += static_cast<size_t>(socket.buffered());
        socket.reset_buffer();
    }

    void check_buffer() const {
        require(socket.buffered_bytes_inside(), "buffered bytes lie outside the buffer");
        const auto buffered = static_cast<size_t>(socket.buffered());
        require(buffered <= stream.unread(), "more bytes buffered than were sent");
        require(same_bytes(socket.next_buffered(), stream.sent.data() + stream.taken, buffered),
                "the buffer does not hold the next bytes of the stream");
    }

    InspectedSocket& socket;
    const int peer;
    Stream stream;
};

int listener = -1;
int32_t listener_port = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::watch_inputs(INPUT_SECONDS);
    listener = testing_support::listen_loopback(&listener_port);
    require(listener >= 0, "cannot listen on 127.0.0.1");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz_support::WatchedInput watched;
    FuzzedDataProvider input(data, size);
    InspectedSocket socket;
    require(socket.connect("127.0.0.1", listener_port) == 0, "cannot connect to the listener");
    const int peer = accept(listener, nullptr, nullptr);
    require(peer >= 0, "cannot accept the connection");
    // Each send goes out at once, so a read never waits for the peer's delayed acknowledgement.
    const int on = 1;
    require(setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0, "TCP_NODELAY");
    Exercise(socket, peer).run(input);
    // The peer closes first, so the lingering end of the connection is the accepted one and
    // connects never run short of ports.
    close(peer);
    return 0;
}
