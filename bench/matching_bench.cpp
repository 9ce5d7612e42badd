// The session's own work per received byte, apart from the receive and the echo's write:
// run_session over a stream that a BufferedSocket hands out from memory, so that receive_some
// makes no receive until the stream is used up (then one, on no descriptor, ends the session).
// Standard output goes to /dev/null through the program's output buffer, buffered as in a
// redirected run; the report goes to the original standard output.
//
// "fixed" only moves the same stream in blocks of 4096 bytes from receive_some to the output
// buffer: the difference between a session row and the fixed row of its line length is the
// session's own work. Each stream is
// about 1 MiB of lines of the given length (CR LF included), each line holding an IAC WILL ECHO
// and an IAC IAC, and the awaited pattern at the line's start (early), at its end (late) or
// nowhere (never). For early and late there is one trigger per line, so one fires in every line,
// and its command goes out with one failing send (the socket holds no descriptor), timed alone as
// fixed/failed_send. bulk_text is the end-to-end benchmark's bulk stream: lines of words without
// command sequences, and a pattern that never appears; bulk_text/16_a_4_P the same with its 16
// failure texts and 4 pager prompts; bulk_text/clean_copy the same through the clean copy (-c),
// bulk_text/two_secrets through the masking of two secrets (-S) that it never holds,
// bulk_text/log with the log of -l written to a file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runner/clean_copy.h"
#include "runner/event_log.h"
#include "runner/output.h"
#include "runner/script.h"
#include "runner/secrets.h"
#include "runner/session.h"
#include "sockets/buffered_socket.h"

namespace {

// Hands out a stream held in memory through the buffered path of receive_some.
class PreloadedSocket : public BufferedSocket {
public:
    PreloadedSocket() : BufferedSocket("TEL") {}
    ~PreloadedSocket() override { reset_buffer(); }

    void load(std::string& stream) {
        read_pos = stream.data();
        pending = static_cast<int32_t>(stream.size());
    }
};

enum class Place { EARLY, LATE, NEVER };

char PATTERN[] = "login: ";
char COMMAND[] = "x";

struct Stream {
    std::string bytes;
    std::vector<Trigger> table;
    int32_t firings = 0;
    SessionLimits limits;
    const char* log_path = nullptr;  // emptied before each round
};

// One line of length bytes on the wire, CR LF included.
std::string make_line(size_t length, Place place) {
    const std::string words = "the quick brown fox jumps over the lazy dog ";
    const std::string pattern = PATTERN;
    std::string text;
    while (text.size() + 2 < length) text += words[text.size() % words.size()];
    if (place == Place::EARLY) text.replace(0, pattern.size(), pattern);
    if (place == Place::LATE) text.replace(text.size() - pattern.size(), pattern.size(), pattern);
    // Command sequences inside the line, where they stay out of the pattern.
    text.replace(length / 3, 3, "\xFF\xFB\x01");
    text.replace(2 * length / 3, 2, "\xFF\xFF");
    return text + "\r\n";
}

// The end-to-end benchmark's bulk stream and pattern: lines of 78 characters and CR LF, every
// line a turn of the same words, and a pattern that shares its first words with them and never
// appears, so that the search follows partial matches in every line.
char BULK_PATTERN[] = "the lazy cat";

// The end-to-end benchmark's failure texts and pager prompts, none of which the stream holds.
const std::vector<const char*> FAILURE_TEXTS = {"% Invalid input",
                                                "% Login invalid",
                                                "Permission denied",
                                                "% Unknown command",
                                                "Authentication failed",
                                                "Access denied",
                                                "% Bad passwords",
                                                "Connection refused",
                                                "% Ambiguous command",
                                                "% Incomplete command",
                                                "Error:",
                                                "ERROR",
                                                "failed",
                                                "Login incorrect",
                                                "not found",
                                                "timed out"};
const std::vector<const char*> PAGER_PROMPTS = {" --More-- ", "-- More --", "<--- More --->",
                                                "Press any key"};

Stream make_bulk_stream() {
    const std::string words = "the quick brown fox jumps over the lazy dog ";
    Stream s;
    for (size_t line = 0; s.bytes.size() < (size_t{1} << 20); ++line) {
        for (size_t i = 0; i < 78; ++i) s.bytes += words[(line + i) % words.size()];
        s.bytes += "\r\n";
    }
    s.table.assign(1, Trigger{BULK_PATTERN, COMMAND, 1});
    return s;
}

Stream make_stream(size_t line_length, Place place) {
    Stream s;
    const std::string line = make_line(line_length, place);
    const size_t lines = std::max<size_t>(1, (size_t{1} << 20) / line_length);
    for (size_t i = 0; i < lines; ++i) s.bytes += line;
    const size_t triggers = place == Place::NEVER ? 1 : lines;
    s.table.assign(triggers, Trigger{PATTERN, COMMAND, 1});
    s.firings = place == Place::NEVER ? 0 : static_cast<int32_t>(lines);
    return s;
}

void per_byte_counters(benchmark::State& state, const Stream& s) {
    const auto bytes = static_cast<int64_t>(s.bytes.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
    state.counters["per_byte"] = benchmark::Counter(
        static_cast<double>(bytes),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void fixed_costs(benchmark::State& state, Stream* s) {
    PreloadedSocket socket;
    for (auto _ : state) {
        socket.load(s->bytes);
        char block[4096];
        for (int32_t n; (n = socket.receive_some(block, sizeof block)) > 0;)
            standard_output.put(block, n);
    }
    per_byte_counters(state, *s);
}

// The cost of one firing's send apart from the matching: send_line on no descriptor, one failing
// send. Subtract it, per line, from the early and late rows.
void failed_send(benchmark::State& state) {
    PreloadedSocket socket;
    for (auto _ : state) benchmark::DoNotOptimize(socket.send_line(COMMAND));
}

void session(benchmark::State& state, Stream* s) {
    PreloadedSocket socket;
    for (auto _ : state) {
        triggers = s->table.data();
        trigger_count = static_cast<int32_t>(s->table.size());
        next_trigger = 0;
        skip_lines = 0;
        socket.load(s->bytes);
        if (s->log_path != nullptr && truncate(s->log_path, 0) != 0)
            state.SkipWithError("truncate");
        run_session(socket, s->limits);
    }
    if (next_trigger != s->firings) {
        state.SkipWithError(("fired " + std::to_string(next_trigger) + " triggers, not " +
                             std::to_string(s->firings))
                                .c_str());
    }
    per_byte_counters(state, *s);
}

}  // namespace

int main(int argc, char** argv) {
    // The echo must not reach the report: the report keeps the original standard output.
    const int console = dup(STDOUT_FILENO);
    if (console < 0 || std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    standard_output.set_interactive(false);
    std::ofstream report("/dev/fd/" + std::to_string(console));

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    struct Row {
        const char* name;
        size_t line;
        Place place;
    };
    // 16000: a line longer than the line buffer holds.
    const Row rows[] = {
        {"line:80/early", 80, Place::EARLY},       {"line:80/late", 80, Place::LATE},
        {"line:80/never", 80, Place::NEVER},       {"line:4000/early", 4000, Place::EARLY},
        {"line:4000/late", 4000, Place::LATE},     {"line:4000/never", 4000, Place::NEVER},
        {"line:16000/never", 16000, Place::NEVER},
    };
    std::vector<Stream> streams;
    streams.reserve(std::size(rows) + 8);
    for (const size_t line : {size_t{80}, size_t{4000}, size_t{16000}}) {
        streams.push_back(make_stream(line, Place::NEVER));
        benchmark::RegisterBenchmark(("fixed/line:" + std::to_string(line)).c_str(), fixed_costs,
                                     &streams.back());
    }
    for (const Row& row : rows) {
        streams.push_back(make_stream(row.line, row.place));
        benchmark::RegisterBenchmark((std::string("session/") + row.name).c_str(), session,
                                     &streams.back());
    }

    streams.push_back(make_bulk_stream());
    benchmark::RegisterBenchmark("session/bulk_text", session, &streams.back());
    streams.push_back(make_bulk_stream());
    streams.back().limits.failure_texts = FAILURE_TEXTS;
    streams.back().limits.pager_prompts = PAGER_PROMPTS;
    benchmark::RegisterBenchmark("session/bulk_text/16_a_4_P", session, &streams.back());
    streams.push_back(make_bulk_stream());
    static CleanCopy clean(standard_output);
    streams.back().limits.clean_copy = &clean;
    benchmark::RegisterBenchmark("session/bulk_text/clean_copy", session, &streams.back());
    streams.push_back(make_bulk_stream());
    static Masker masker({{"first", "the quick brown cat"}, {"second", "lazy dog jumps"}},
                         standard_output);
    streams.back().limits.masker = &masker;
    benchmark::RegisterBenchmark("session/bulk_text/two_secrets", session, &streams.back());
    // The log written to a file that each round empties first.
    static char log_path[] = "/tmp/quilder-bench-log-XXXXXX";
    const int log_file = mkstemp(log_path);
    if (log_file >= 0) close(log_file);
    static EventLog log;
    if (log_file >= 0 && log.open(log_path).empty()) {
        streams.push_back(make_bulk_stream());
        streams.back().limits.log = &log;
        streams.back().log_path = log_path;
        benchmark::RegisterBenchmark("session/bulk_text/log", session, &streams.back());
    }

    benchmark::RegisterBenchmark("fixed/failed_send", failed_send);

    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    unlink(log_path);
    return 0;
}
