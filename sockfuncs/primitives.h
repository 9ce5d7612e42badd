#ifndef QUILDER_SOCKFUNCS_PRIMITIVES_H
#define QUILDER_SOCKFUNCS_PRIMITIVES_H

#include <cstdint>

#include "sockfuncs/address.h"

// Plain functions over socket descriptors: the only code of the system that calls the socket
// interface. Each is one operation of the platform: the call its contract names, and only where
// the contract says so the calls it takes around it (sock_connect and sock_bind resolve the host
// first, sock_set_blocking reads the flags before it sets them, sock_wait_readable waits in
// slices, sock_bind_to sets IPV6_V6ONLY, sock_pair sets up both ends). None keeps state or prints.
// After a failure errno is as the failing platform call left it; where a function fails before
// any platform call (bad arguments), errno is unchanged unless its contract below names a value.

// The domain and types of sock_create (and of the Socket classes), as the library has always
// numbered them.
constexpr int32_t SOCK_DOMAIN_IPV4 = 2;
constexpr int32_t SOCK_TYPE_STREAM = 1;
constexpr int32_t SOCK_TYPE_DATAGRAM = 2;

// Like socket(AF_INET, ..., 0) for domain 2 and type 1 (stream) or 2 (datagram): the new
// descriptor, or -1 (errno as socket left it). Any other domain or type: -1 without a call.
int sock_create(int32_t domain, int32_t type);

// Like connect(2) to make_address(host, port): 0 when connected, -1 on failure (errno as connect
// left it). A host that make_address cannot turn into an address gives -1 without a call; the
// descriptor is left open and untouched.
int sock_connect(int descriptor, const char* host, int32_t port);

// Like bind(2) to make_address(host, port); results as sock_connect.
int sock_bind(int descriptor, const char* host, int32_t port);

// The three above speak IPv4 only. These three take an Endpoint (sockfuncs/address.h) of either
// family, as lookup_endpoints gives it.

// Like socket(family, SOCK_STREAM, 0) for the family of endpoint (AF_INET or AF_INET6): the new
// descriptor, or -1 (errno as socket left it). Another family: -1 with errno EAFNOSUPPORT without
// a call.
int sock_create_for(const Endpoint& endpoint);

// Like connect(2) to endpoint: 0 when connected, -1 on failure (errno as connect left it,
// EINPROGRESS on a non-blocking descriptor).
int sock_connect_to(int descriptor, const Endpoint& endpoint);

// Like bind(2) to endpoint: 0 or -1 (errno as bind left it). An IPv6 endpoint is bound for IPv6
// alone (IPV6_V6ONLY on, one more call before the bind), so that "::" leaves IPv4 to others.
int sock_bind_to(int descriptor, const Endpoint& endpoint);

// Like socketpair(AF_UNIX, SOCK_STREAM, 0): a connected pair of local stream sockets, both ends
// close-on-exec (a program started later gets one only where it is passed on explicitly) and
// safe to send on as sock_send says. 0 with the two descriptors in descriptors[0] and [1], or -1
// (errno as the failing call left it; nothing is left open).
int sock_pair(int descriptors[2]);

// Like listen(2): 0 or -1.
int sock_listen(int descriptor, int32_t backlog);

// Like accept(2), discarding the peer's address: the new descriptor or -1.
int sock_accept(int descriptor);

// Like send(2) with flags 0, except that a send on a connection the peer has closed never raises
// SIGPIPE: bytes taken (possibly fewer than length), or -1 (errno as send left it, EPIPE there).
// A negative length gives -1 with errno EINVAL without a call.
int32_t sock_send(int descriptor, const char* data, int32_t length);

// As sock_send, without waiting for room (MSG_DONTWAIT): bytes taken (possibly fewer than
// length), or -1 (errno EAGAIN or EWOULDBLOCK when the socket had no room for any).
int32_t sock_send_nowait(int descriptor, const char* data, int32_t length);

// Like recv(2) with flags 0: bytes stored (> 0), 0 once the peer has closed, -1 on failure
// (errno as recv left it, EINTR included: nothing is retried). A negative size gives -1 with
// errno EINVAL without a call.
int32_t sock_recv(int descriptor, char* buffer, int32_t size);

// Like shutdown(2). mode names the receiving direction when it holds 'r' or 'R' and the sending
// direction when it holds 's' or 'S' (other bytes are ignored): both give SHUT_RDWR, r alone
// SHUT_RD, s alone SHUT_WR. A mode naming neither gives -1 without a call.
int sock_shutdown(int descriptor, const char* mode);

// Like close(2): 0 or -1.
int sock_close(int descriptor);

// Sets SO_LINGER from a value in tenths of a second: lingering on when value > 0, linger time
// value / 10 seconds (toward zero; stored as computed even when off). 0 or -1 as setsockopt.
// So 5 means on with 0 seconds: the connection is reset when the descriptor is closed.
int sock_set_linger(int descriptor, int32_t value);

// Sets SO_REUSEADDR, so that a listener can be bound to a port whose earlier connections are
// still in TIME_WAIT. 0 or -1 as setsockopt.
int sock_set_reuse_address(int descriptor);
// Switches Nagle's algorithm off (TCP_NODELAY on), so that small writes go out at once.
// 0 or -1 as setsockopt.
int sock_set_no_delay(int descriptor);

// Like fcntl(2) setting or clearing O_NONBLOCK, keeping the other status flags (two calls: the
// flags are read first). 0 or -1.
int sock_set_blocking(int descriptor, bool blocking);

// Like poll(2) on descriptor alone, for reading (data or the peer's close) or for writing (room
// to send, or a connect in progress that has ended either way), at most milliseconds (0 does not
// wait; negative waits without a limit): 1 when it is ready (an error condition counts: the next
// operation reports it), 0 when the time passed first, -1 on failure (errno as poll left it,
// EINTR when a signal came; EBADF for a descriptor that is not open).
int sock_poll(int descriptor, bool for_writing, int32_t milliseconds);

// The bytes received on descriptor and not yet read (ioctl FIONREAD): 0 or more, or -1 on
// failure (errno as ioctl left it).
int32_t sock_unread(int descriptor);

// The socket's pending error (getsockopt SO_ERROR), which a connect in progress leaves: 0 for
// none, else the error number (clearing it); -1 when the query itself fails.
int sock_pending_error(int descriptor);

// Waits at most seconds for descriptor to become readable (data, or the peer closed): 1 when it
// is, 0 when the time passed first or the wait itself failed (errno as the wait left it, EINTR
// included; EBADF for a descriptor that is not open; EINVAL for negative seconds, without
// waiting). A negative descriptor gives -1 without waiting. Any descriptor number that the
// process can hold works; nothing outside the wait's own record is touched. A wait longer than
// the platform's single wait allows (about 24 days) goes on in consecutive waits.
int sock_wait_readable(int descriptor, int32_t seconds);

// The socket's own IPv4 address (getsockname), host byte order, first dotted number in the most
// significant byte; 0 on failure (as for 0.0.0.0).
uint32_t sock_local_address(int descriptor);

// The socket's own port (getsockname), 0 to 65535; 0 on failure.
int32_t sock_local_port(int descriptor);

// The connected peer's IPv4 address (getpeername), host byte order; 0 on failure, e.g. when the
// socket is not connected.
uint32_t sock_peer_address(int descriptor);

// The connected peer's port (getpeername), 0 to 65535; 0 on failure.
int32_t sock_peer_port(int descriptor);
// The connected peer's address of either family (getpeername): 0 with *endpoint set, or -1
// (errno as getpeername left it), *endpoint left as it was.
int sock_peer_endpoint(int descriptor, Endpoint* endpoint);

#endif
