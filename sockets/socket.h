#ifndef QUILDER_SOCKETS_SOCKET_H
#define QUILDER_SOCKETS_SOCKET_H

#include <cstdint>
#include <string>

#include "sockfuncs/address.h"

// A progress callback: the context value passed to Socket::report unchanged, and the formatted
// text, which lives only until the reporter returns.
using Reporter = void (*)(int32_t context, const char* text);

// The reporter every new Socket starts with: ignores both arguments.
void silent_reporter(int32_t context, const char* text);

// What Socket::connect_any did.
struct ConnectAttempt {
    // 0 connected, -1 not.
    int status = -1;
    // lookup_endpoints's status and error (sockfuncs/address.h): not 0 when host gave no address
    // to try (lookup_error_text tells why); nothing was tried then.
    int lookup_status = 0;
    int lookup_error = 0;
    // host was an address rather than a name.
    bool literal = false;
    // How many addresses were tried, and the last of them in numeric text ("" when none was).
    int32_t tried = 0;
    std::string address;
    // Why the last address tried failed: errno of its socket or connect, ETIMEDOUT when its share
    // of the time passed. 0 when connected or nothing was tried.
    int error = 0;
};

// Owns one socket descriptor (-1 while it holds none) and a progress reporter. Every failure is a
// result value; nothing is printed. A Socket belongs to one thread at a time.
class Socket {
public:
    // domain 2 (SOCK_DOMAIN_IPV4) is IPv4; type 1 stream, 2 datagram (sockfuncs/primitives.h).
    // Creates no socket. Every function but connect_any and open_pair speaks IPv4 alone, and so
    // do the address queries.
    Socket(int32_t domain, int32_t type);
    // Shuts a descriptor greater than 0 down in both directions and closes it (results ignored).
    // Descriptor 0 is left alone, and so is one that close() has already released.
    virtual ~Socket();

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Like close(2) on the held descriptor: 0 or -1 (-1 also when none is held). The Socket
    // forgets the descriptor either way, so the destructor never touches that number again.
    virtual int close();
    // Ends receiving on the held descriptor (shutdown for reading; nothing goes to the peer): a
    // receive blocked in it returns at once, and so does every later one, with what is already
    // queued or else 0, as at the peer's close. 0, or -1 (also when no descriptor is held). May be
    // called in a signal handler.
    int shutdown_receiving();
    // Ends the connection in both directions (shutdown for reading and writing; the peer sees the
    // end of what was sent): a receive blocked in it returns at once with what is queued or else
    // 0, a send blocked in it returns at once with the bytes it had taken, and every later send
    // fails (EPIPE). 0, or -1 (also when no descriptor is held). May be called in a signal
    // handler.
    int shutdown_connection();

    // A null reporter is taken as silent_reporter, so report() always has one to call.
    void set_reporter(Reporter reporter);
    Reporter get_reporter() const;

    // Creates a socket (sock_create with domain and type) and connects it to host:port.
    // 0 connected, -1 failed. The created descriptor is kept also when the connect fails (the
    // destructor releases it); -1 is stored when creation failed. Overwrites a held descriptor
    // without closing it: meant for a Socket that holds none.
    int connect(const char* host, int32_t port);
    // As connect, giving up when the connection is not made within milliseconds (> 0) of the
    // connect call (name resolution, before it, keeps the resolver's own limits): -1 then, with
    // errno ETIMEDOUT. The descriptor is left blocking, as connect leaves it.
    int connect_within(const char* host, int32_t port, int32_t milliseconds);
    // As connect, with a bind to host:port in place of the connect.
    int bind(const char* host, int32_t port);
    // Like listen(2) on the held descriptor: 0 or -1.
    int listen(int32_t backlog);
    // Accepts a connection on listener and stores the new descriptor here (overwriting a held
    // one; -1 on failure). 0 or -1.
    int accept(const Socket& listener);
    // Creates a connected pair of local stream sockets (sock_pair) and holds one end; the other
    // end's descriptor goes to *far_end, which the caller owns (it is close-on-exec, so a program
    // started later gets it only where it is passed on explicitly). 0, or -1 with none held and
    // *far_end -1. Overwrites a held descriptor without closing it: meant for a Socket that holds
    // none. The address queries answer 0 on such a socket.
    int open_pair(int* far_end);
    // Connects a stream socket of either family to host:port, whatever the domain and type given
    // at construction: every address of lookup_endpoints(host, port, family) in its order (IPv4
    // first, then IPv6), until one connects. milliseconds > 0 bounds the attempts together,
    // counted after the lookup (which keeps the resolver's own limits): each address gets an
    // equal share of the time that is left, so that one that never answers cannot take it all,
    // and one that fails at once hands its share on at once; 0 or less: no limit, each connect
    // blocks as connect(2) does. Connected, the descriptor is held (blocking); a failed address's
    // descriptor is closed before the next is tried, and after a failure none is held (-1).
    // Overwrites a held descriptor without closing it: meant for a Socket that holds none. The
    // address queries of a connection of IPv6 answer 0: use the descriptor.
    ConnectAttempt connect_any(const char* host, int32_t port, int32_t milliseconds,
                               IpFamily family = IpFamily::ANY);
    // connect() to the port of a named service from the built-in table (service_port). An unknown
    // name gives -1 without creating a socket; the descriptor is left as it was.
    int connect_service(const char* host, const char* service);

    // Waits at most seconds for data or the peer's close: 1 readable, 0 timed out or the wait
    // failed, -1 at once when no descriptor is held.
    int wait_readable(int32_t seconds);

    // Waits at most milliseconds (negative: without a limit) for data or the peer's close: 1
    // readable, 0 when the time passed, -1 when the wait failed (errno EINTR when a signal came)
    // or no descriptor is held.
    int wait_readable_for(int32_t milliseconds);

    // The bytes that have arrived and wait to be received (sock_unread): 0 or more, -1 when that
    // cannot be told or no descriptor is held.
    int32_t unread() const;

    // Local and peer IPv4 address (host byte order) and port; 0 on failure or without descriptor.
    uint32_t local_address() const;
    int32_t local_port() const;
    uint32_t peer_address() const;
    int32_t peer_port() const;

    // SO_LINGER from tenths of a second: on when > 0, for tenths / 10 seconds. 0 or -1.
    int set_linger(int32_t tenths);
    // Switches Nagle's algorithm off on the held descriptor. 0 or -1.
    int set_no_delay();

    // Formats like vsnprintf into a 256-byte buffer and hands context and text to the reporter.
    // A text longer than 255 characters is cut to its first 255; a format that cannot be
    // converted is reported as the empty text. The reporter is called on every report.
    void report(int32_t context, const char* format, ...) __attribute__((format(printf, 3, 4)));

    int get_descriptor() const;

protected:
    int32_t domain;
    int32_t type;
    int descriptor = -1;
    Reporter reporter = silent_reporter;
};

#endif
