#ifndef QUILDER_TESTBED_SCRIPTED_HOST_H
#define QUILDER_TESTBED_SCRIPTED_HOST_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "testbed/host_connection.h"

// A telnet host that plays a fixed list of steps on the first connection it accepts and records
// every byte it receives (a OneClientHost, see testbed/host_connection.h); used by the end-to-end
// tests and the demo.
//
// A port that a host has closed its connection on stays taken in that network namespace for a
// while (TIME_WAIT), so a second host on the same port needs a namespace of its own (the tests
// run each in a process and namespace of its own) or port 0.

struct HostStep {
    enum Kind { SEND, SEND_FOR, SEND_BYTEWISE, EXPECT, PAUSE, CLOSE, RESET };
    Kind kind;
    std::string bytes;     // SEND, SEND_FOR: bytes to send; EXPECT: bytes the received stream
                           // must come to hold
    int32_t limit_ms = 0;  // SEND_FOR: how long to go on sending; EXPECT: how long to wait for
                           // the bytes; PAUSE: how long to wait; CLOSE: how long to wait for the
                           // client's end
};

// What each step does; bytes are taken as they are (NUL and 255 included). Everything received
// during any step, SEND and PAUSE included, is recorded.
//   SEND   sends every byte, receiving meanwhile; waits as long as the client neither reads nor
//          ends the connection, and goes on with the next step when the connection has failed.
//   SEND_FOR sends the bytes again and again, as SEND does, until the time has passed (a whole
//          round is always sent) or the connection has failed.
//   SEND_BYTEWISE sends the bytes one at a time, each once the client has read the one before
//          (the connection's queues empty, see connections_drained), so that each comes to the
//          client in a receive of its own; it waits at most limit_ms for each.
//   EXPECT waits until the bytes received since the end of the previous EXPECT's match hold
//          bytes (an empty text holds at once). When the limit passes or the client stops
//          sending first, the step is recorded as unmet and the host stops: it closes as CLOSE
//          does and plays no further step.
//   PAUSE  receives for the given time, or until the client stops sending.
//   CLOSE and RESET end the play; steps after them are not played.
// Steps, written as one line each in a test:
//   {host_send("Login: "), host_expect("admin\r\n"), host_pause(50), host_close()}
HostStep host_send(const std::string& bytes);
HostStep host_send_for(const std::string& bytes, int32_t ms);
HostStep host_send_bytewise(const std::string& bytes, int32_t limit_ms = 5000);
HostStep host_expect(const std::string& bytes, int32_t limit_ms = 5000);
HostStep host_pause(int32_t ms);
// Half-closes (stops sending), reads whatever is still coming (up to limit_ms) and closes: the
// client sees an orderly end of the connection and nothing it sent is lost.
HostStep host_close(int32_t limit_ms = 5000);
// Closes with linger 0: the client sees a reset.
HostStep host_reset();

struct HostOutcome {
    bool accepted = false;      // a client connected
    bool all_expected = true;   // every EXPECT was met in time
    std::string failed_expect;  // the first EXPECT that was not met
    std::string received;       // every byte received from the client, in order
};

// Serving is playing the steps; after the last step, when it was not CLOSE or RESET, the host
// closes as CLOSE does with a limit of 5 s.
class ScriptedHost : public OneClientHost {
public:
    ScriptedHost(std::vector<HostStep> to_play, int32_t port = 23,
                 const char* address = HOST_ADDRESS);
    ~ScriptedHost() override;

    // Waits for the playing to end and returns what happened (accepted stays false when no client
    // came in time, or start() was never called).
    const HostOutcome& finish();
    // How many steps have been played to their end so far; may be asked from any thread while the
    // host plays. An unmet EXPECT, CLOSE and RESET are not counted.
    int32_t steps_played() const;

private:
    void serve(int fd) override;

    std::vector<HostStep> steps;
    HostOutcome outcome;
    std::atomic<int32_t> played{0};
};

// True when every TCP connection of this network namespace with an end at 127.0.0.1:port has
// nothing queued either way, as the kernel's table (/proc/net/tcp) says: every byte one end sent
// has been acknowledged and read by the program at the other end. False when the table cannot be
// read or holds no such connection.
bool connections_drained(int32_t port);

#endif
