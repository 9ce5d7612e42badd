#ifndef QUILDER_DEVICE_CONNECTION_H
#define QUILDER_DEVICE_CONNECTION_H

#include <cstdint>
#include <string>

#include "device/clock.h"

// The server side of a telnet connection, as the device and the test bed's hosts hold it: a
// listening socket on 127.0.0.1 (or another address, of either family), and sending and
// receiving on an accepted connection with limits in milliseconds. Waits are made with poll(2);
// every other socket operation goes through the sock_ functions. The sockets are closed on exec,
// so a client run as a child process holds no copy of them and sees the host's close.

// The address hosts listen on unless told another (any of 127.0.0.0/8 works on loopback).
extern const char HOST_ADDRESS[];  // "127.0.0.1"

// A socket listening on address:port (0: the system picks one) with the given backlog, closed on
// exec. address is an IPv4 address (or a name, resolved by make_address to its first IPv4
// address), or an IPv6 one ("::1", "[fd00::1]": any text with a colon), which is listened on for
// IPv6 alone. -1 when it cannot be made (errno as the failing call left
// it; EINVAL for a text with a colon that is no IPv6 address). reuse_address: bound even while
// earlier connections to the port are in TIME_WAIT (SO_REUSEADDR).
int host_listen(int32_t port, const char* address = HOST_ADDRESS, int32_t backlog = 1,
                bool reuse_address = false);
// Marks a descriptor closed on exec.
void host_close_on_exec(int fd);
// Sends every byte on a blocking descriptor, retrying interrupted sends. False when the
// connection fails first (errno as the failing send left it).
bool host_send_all(int fd, const std::string& bytes);

// An accepted connection, made non-blocking, so that the host keeps receiving while it sends (a
// client that sends while a long send is under way cannot stall either side). Every byte
// received is appended to the caller's record. Owns the descriptor: closes it when destroyed.
class HostConnection {
public:
    HostConnection(int fd, std::string& received);
    ~HostConnection();
    HostConnection(const HostConnection&) = delete;
    HostConnection& operator=(const HostConnection&) = delete;

    // Sends every byte, receiving meanwhile. False when the connection fails first. Waits as long
    // as the client neither reads nor ends the connection.
    bool send(const std::string& bytes);
    // Receives until the bytes recorded from *scan_from on hold expected, the client stops
    // sending or the limit passes. True on a match, with *scan_from moved past it.
    bool expect(const std::string& expected, size_t* scan_from, int32_t limit_ms);
    // Waits at most wait_ms (-1: no limit) for bytes and records what has arrived. False once
    // nothing more can come: the client has stopped sending, or the connection failed.
    bool receive_for(int wait_ms);
    // Receives until the time passes or the client stops sending.
    void receive_until(HostClock::time_point deadline);
    // True once the client has stopped sending (or the connection failed).
    bool ended() const { return has_ended; }

    // Stops sending, then receives what is still coming (up to limit_ms) before closing: the
    // client sees an orderly end and nothing it sent is lost.
    void close_orderly(int32_t limit_ms);
    // Takes what has already arrived, then closes with linger 0, so the client sees a reset.
    void reset();

private:
    bool wait(short events, int wait_ms);
    void receive_available();

    int descriptor;
    std::string& record;
    bool has_ended = false;
};

#endif
