#include "bench/bench_host.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "sockfuncs/primitives.h"

namespace {

// Receives into chunk; 0 at the client's end, -1 on failure. EINTR is retried.
int32_t receive(int fd, char* chunk, int32_t size) {
    for (;;) {
        const int32_t got = sock_recv(fd, chunk, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

}  // namespace

BenchHost::BenchHost(BenchPlan to_play, int32_t port)
    : OneClientHost(port), plan(std::move(to_play)) {
    // Until a client is served.
    outcome.problem = "no client connected";
}

BenchHost::~BenchHost() { join(); }

const BenchOutcome& BenchHost::finish() {
    join();
    return outcome;
}

void BenchHost::serve(int fd) {
    outcome.problem.clear();
    const HostClock::time_point begin = HostClock::now();
    outcome.accepted = true;
    // The prompt goes out at once, not when the previous reply's acknowledgement comes.
    sock_set_no_delay(fd);

    const bool played = plan.rounds > 0 ? play_rounds(fd) : play_bulk(fd);
    sock_shutdown(fd, "s");
    // The client's end of the connection: it has taken and handled everything.
    char chunk[4096];
    int32_t got;
    int64_t extra = 0;
    while ((got = receive(fd, chunk, static_cast<int32_t>(sizeof chunk))) > 0) extra += got;
    outcome.session_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(HostClock::now() - begin).count();
    sock_close(fd);

    if (!played) return;
    if (got < 0) {
        outcome.problem = "the connection failed at its end";
    } else if (extra > 0) {
        outcome.problem = "the client sent " + std::to_string(extra) + " unexpected bytes";
    } else {
        outcome.complete = true;
    }
}

bool BenchHost::play_bulk(int connection) {
    if (host_send_all(connection, plan.stream)) return true;
    outcome.problem = "the stream could not be sent";
    return false;
}

bool BenchHost::play_rounds(int connection) {
    const size_t reply_size = plan.reply.size();
    std::string got(reply_size, '\0');
    for (int32_t round = 0; round < plan.rounds; ++round) {
        if (!host_send_all(connection, plan.prompt)) {
            outcome.problem = "prompt " + std::to_string(round + 1) + " could not be sent";
            return false;
        }
        // Exactly the reply's bytes: the client sends nothing between its replies.
        size_t have = 0;
        while (have < reply_size) {
            const int32_t n =
                receive(connection, &got[have], static_cast<int32_t>(reply_size - have));
            if (n <= 0) {
                outcome.problem = "the client ended in round " + std::to_string(round + 1);
                return false;
            }
            have += static_cast<size_t>(n);
        }
        if (got != plan.reply) {
            outcome.problem =
                "round " + std::to_string(round + 1) + " got the reply \"" + got + "\"";
            return false;
        }
    }
    return true;
}
