#ifndef QUILDER_BENCH_BENCH_HOST_H
#define QUILDER_BENCH_BENCH_HOST_H

#include <cstdint>
#include <string>

#include "testbed/host_connection.h"

// A telnet host for the benchmarks: plays one fixed session on the first connection it accepts,
// as fast as the client lets it, and times it. A OneClientHost (testbed/host_connection.h) that
// serves on a blocking connection.
//
// A host that closes first leaves its port in TIME_WAIT: a second host on the same port needs a
// network namespace of its own (see device/netns.h).

struct BenchPlan {
    // Bulk: the whole stream, handed to the connection in large sends.
    std::string stream;
    // Rounds: rounds times, prompt is sent in one send and the host waits until the client has
    // sent reply, byte for byte; any other byte ends the play as a failure.
    std::string prompt;
    std::string reply;
    int32_t rounds = 0;
};

struct BenchOutcome {
    bool accepted = false;  // a client connected
    // Everything was sent, every reply came as expected, and the client then ended the
    // connection without sending anything more.
    bool complete = false;
    std::string problem;     // why complete is false
    int64_t session_ns = 0;  // from the accept to the client's end of the connection
};

// Plays bulk (the stream, then the end) when plan.rounds is 0, else rounds: after the plan the
// host half-closes and waits for the client's end, which ends the timing.
class BenchHost : public OneClientHost {
public:
    BenchHost(BenchPlan to_play, int32_t port);
    ~BenchHost() override;

    // Waits for the play to end. A client that neither reads nor ends keeps it waiting: the
    // caller bounds the client's life.
    const BenchOutcome& finish();

private:
    void serve(int fd) override;
    bool play_bulk(int connection);
    bool play_rounds(int connection);

    BenchPlan plan;
    BenchOutcome outcome;
};

#endif
