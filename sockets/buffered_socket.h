#ifndef QUILDER_SOCKETS_BUFFERED_SOCKET_H
#define QUILDER_SOCKETS_BUFFERED_SOCKET_H

#include <cstdint>

#include "sockets/file.h"
#include "sockets/socket.h"

// An IPv4 stream Socket with a 4096-byte receive buffer and a name. Only receive_line fills the
// buffer; get_char, read_block and receive_some take what it left there first and then receive
// directly.
// Sending never goes through a buffer. Receives and sends block; receive_some_within,
// send_all_within and send_line_within have a time-out.
class BufferedSocket : public Socket {
public:
    static constexpr int32_t BUFFER_SIZE = 4096;

    // Allocates the receive buffer and a copy of name (not null). When memory for either cannot be
    // had, the process is aborted: every other operation relies on both being there.
    explicit BufferedSocket(const char* name);
    // Frees the buffer and the name; the Socket destructor then shuts down and closes.
    ~BufferedSocket() override;

    // Drops every buffered byte.
    virtual void reset_buffer();

    const char* get_name() const;

    // Stores the next received line in destination (size >= 1 bytes), NUL-terminated, without its
    // LF and without a CR directly before that LF; a lone CR stays. A line longer than size - 1
    // comes in pieces of size - 1. A last line without LF is delivered when the peer closes.
    // 0 when a line was stored; -1 when none was: the peer closed with nothing gathered, size 1,
    // or a receive failed (the bytes gathered for that line are then lost, the buffer emptied).
    int receive_line(char* destination, int32_t size);
    // The next byte, 0..255: from the buffer, else exactly one receive of one byte (never reads
    // ahead, so unread bytes stay in the socket). -1 when the peer closed or the receive failed.
    int get_char();
    // Up to count bytes, buffered ones first, then straight from the connection until count is
    // reached or the peer closes or a receive fails. The number stored, never negative. A count
    // of 0 (or a negative one) makes no call and gives 0.
    int32_t read_block(char* destination, int32_t count);
    // Whatever is at hand, up to size bytes: when bytes are buffered, as many of them as fit and no
    // receive; else one receive of at most size bytes straight into destination, like recv(2).
    // The number stored (> 0); 0 once the peer has closed; -1 when the receive failed (errno as
    // recv left it). A size of 0 (or a negative one) makes no call and gives 0.
    int32_t receive_some(char* destination, int32_t size);
    // As receive_some, waiting at most milliseconds (> 0) for the receive when nothing is
    // buffered: -1 with errno ETIMEDOUT when the time passed first, and -1 with errno EINTR when
    // a signal interrupted the wait.
    int32_t receive_some_within(char* destination, int32_t size, int32_t milliseconds);

    // Sends count bytes, repeating the send until all are gone or one sends nothing or fails. The
    // number sent. A count of 0 (or a negative one) makes no call and gives 0.
    int32_t send_all(const char* data, int32_t count);
    // As send_all, giving up when the connection takes nothing for milliseconds (> 0; 0 or less:
    // exactly send_all): each wait for room counts from the last byte taken. The number sent;
    // fewer than count when it gave up (errno EAGAIN, as a send past SO_SNDTIMEO gives), a wait
    // was interrupted by a signal (errno EINTR) or a send failed (errno as it left it).
    int32_t send_all_within(const char* data, int32_t count, int32_t milliseconds);
    // Sends text and then CR LF: 0 when both went out in full, else -1 (CR LF is not sent after a
    // short text). A text of up to BUFFER_SIZE - 2 bytes goes out together with its CR LF, in one
    // send when the connection takes it whole; a longer one in a send of its own before the CR LF.
    int send_line(const char* text);
    // As send_line, each send made as send_all_within with milliseconds: -1 with errno as that
    // left it when the line did not go out in full.
    int send_line_within(const char* text, int32_t milliseconds);
    // Sends the low 8 bits of value in one send: value unchanged when sent, else -1.
    int32_t put_char(int32_t value);
    // Formats like vsnprintf into a 4096-byte buffer and sends the text up to its first NUL. A text
    // longer than 4095 characters is cut to its first 4095; a format that cannot be converted
    // sends nothing. The number of bytes sent.
    int32_t send_format(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Copies everything the peer sends into file, in blocks of 4096 (the last shorter), until the
    // peer closes or a receive fails. Reports "#%d" with the running byte count (TRANSFER_PROGRESS)
    // first with 0 and after each block. The number of bytes handed to file.write_bytes (the count
    // stops at INT32_MAX; the copying goes on).
    int32_t receive_blocks(File& file);
    // Copies received lines into file, each written as "%s\n", until the peer closes, a receive
    // fails or filter (may be null) returns non-zero for a line, which is then not written. Reports
    // 0 first, then after each line the sum of the lines' lengths plus 2 each (stopping at
    // INT32_MAX). The file's growth (position at the end minus position at the start, computed in
    // 64 bits and clamped to the 32-bit range).
    int32_t receive_lines(File& file, LineFilter filter);
    // Sends the lines of file from its position over length bytes (at least one line, even for
    // length 0; a line that begins before the end is sent whole), each with trailing CR and LF
    // trimmed and CR LF appended, until the span or the file ends or filter returns non-zero.
    // Reports 0 first, then after each line the sum of the trimmed lengths. Always leaves the file
    // at its start position plus length (at most INT32_MAX), and returns 0.
    int32_t send_lines(File& file, int32_t length, LineFilter filter);
    // Sends length bytes of file from its position in chunks of at most 4096, stopping at a read
    // that yields nothing or a chunk not sent in full. Reports nothing. The bytes read and sent in
    // full; a negative length sends nothing and gives 0.
    int32_t send_blocks(File& file, int32_t length);

protected:
    char* buffer;
    char* read_pos;
    int32_t pending;
    char* name;
};

#endif
