// quilder_answers_bench [--repetitions N]: what failure texts and pager prompts cost per received
// byte. The built program takes a stream of 16 MiB (lines of 78 characters, CR LF after each)
// from a fast host in a private network namespace, its output to a file, awaiting a pattern
// that never comes; once with no -a and -P, once with 16 failure texts and 4 pager prompts, none
// of which the stream holds (so the whole stream is searched for all of them). The runs of the
// two alternate; each row shows the medians of the wall time (accept to close, at the host), of
// the program's CPU time (user and system), and the largest peak memory (VmHWM).
//
// Targets: with the texts, at most 1.5 times the time per byte of the run without them, and a
// peak memory under 2 MiB.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "hosts/netns.h"
#include "hosts/process.h"

namespace {

constexpr size_t STREAM_SIZE = size_t{16} << 20;
constexpr double RATIO_TARGET = 1.5;
constexpr int64_t MEMORY_TARGET_KB = 2048;

const char* const FAILURE_TEXTS[] = {
    "% Invalid input",      "% Login invalid",      "Permission denied",
    "% Unknown command",    "Authentication failed", "Access denied",
    "% Bad passwords",      "Connection refused",   "% Ambiguous command",
    "% Incomplete command", "Error:",               "ERROR",
    "failed",               "Login incorrect",      "not found",
    "timed out",
};
const char* const PAGER_PROMPTS[] = {" --More-- ", "-- More --", "<--- More --->",
                                     "Press any key"};

// Lines of 78 characters from a sentence that shares many first bytes with the texts (t, f, n,
// blanks), so that the search keeps leaving its start.
std::string bulk_stream() {
    const std::string words = "the quick brown fox jumps over the lazy dog ";
    std::string stream;
    stream.reserve(STREAM_SIZE + 80);
    for (size_t line = 0; stream.size() < STREAM_SIZE; ++line) {
        for (size_t i = 0; i < 78; ++i) stream += words[(line + i) % words.size()];
        stream += "\r\n";
    }
    stream.resize(STREAM_SIZE);
    return stream;
}

struct Run {
    bool ok = false;
    double wall_s = 0;
    double cpu_s = 0;
    int64_t peak_kb = 0;
};

double cpu_of_children() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One run in a fresh network namespace (the previous host's port is still in TIME_WAIT).
Run measure(const BenchPlan& plan, const std::vector<std::string>& options,
            const std::string& script, const std::string& output) {
    Run run;
    std::string why;
    if (enter_private_network(&why) != 0) {
        std::fprintf(stderr, "no private network namespace: %s\n", why.c_str());
        return run;
    }
    BenchHost host(plan, 23);
    if (!host.listening()) {
        std::fprintf(stderr, "the host cannot listen on 127.0.0.1:23\n");
        return run;
    }
    host.start(10000);
    std::vector<std::string> argv{QUILDER_BINARY};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"127.0.0.1", script});
    ProcessOptions process;
    process.stdout_file = output;
    process.limit_ms = 120000;
    const double cpu_before = cpu_of_children();
    const ProcessResult result = run_process(argv, process);
    const double cpu_after = cpu_of_children();
    const BenchOutcome& outcome = host.finish();
    if (!result.started || result.exit_status != 0 || !outcome.complete ||
        result.output.size() != plan.stream.size()) {
        std::fprintf(stderr, "a run failed: exit status %d, %s, %zu bytes of output; %s\n",
                     result.exit_status, outcome.complete ? "complete" : outcome.problem.c_str(),
                     result.output.size(), result.errors.c_str());
        return run;
    }
    run.ok = true;
    run.wall_s = static_cast<double>(outcome.session_ns) / 1e9;
    run.cpu_s = cpu_after - cpu_before;
    run.peak_kb = result.peak_rss_kb;
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Row {
    const char* name;
    std::vector<std::string> options;
    std::vector<double> wall, cpu;
    int64_t peak_kb = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int repetitions = 7;
    if (argc == 3 && std::strcmp(argv[1], "--repetitions") == 0) repetitions = std::atoi(argv[2]);
    if (repetitions < 1) {
        std::fprintf(stderr, "usage: quilder_answers_bench [--repetitions N]\n");
        return 2;
    }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "quilder-answers-bench";
    std::filesystem::create_directories(folder);
    const std::string script = (folder / "never.qs").string();
    std::ofstream(script) << "<\"the lazy cat\"\n>\"never sent\"\n";
    const std::string output = (folder / "output").string();

    BenchPlan plan;
    plan.stream = bulk_stream();
    Row none{"no texts", {}, {}, {}};
    Row texts{"16 -a, 4 -P", {}, {}, {}};
    for (const char* text : FAILURE_TEXTS) texts.options.insert(texts.options.end(), {"-a", text});
    for (const char* text : PAGER_PROMPTS) texts.options.insert(texts.options.end(), {"-P", text});
    // -t too in both, so that the runs differ in the texts alone.
    for (Row* row : {&none, &texts}) row->options.insert(row->options.begin(), {"-t", "100"});

    for (int i = 0; i < repetitions; ++i) {
        for (Row* row : {&none, &texts}) {
            const Run run = measure(plan, row->options, script, output);
            if (!run.ok) return 1;
            row->wall.push_back(run.wall_s);
            row->cpu.push_back(run.cpu_s);
            row->peak_kb = std::max(row->peak_kb, run.peak_kb);
        }
    }
    std::filesystem::remove_all(folder);

    std::printf("stream of %zu MiB, %d runs each\n\n", STREAM_SIZE >> 20, repetitions);
    std::printf("| case | wall, median | CPU, median | CPU per MiB | peak memory |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const Row* row : {&none, &texts})
        std::printf("| %s | %.3f s | %.3f s | %.2f ms | %lld KB |\n", row->name, median(row->wall),
                    median(row->cpu), median(row->cpu) * 1000 / (STREAM_SIZE >> 20),
                    static_cast<long long>(row->peak_kb));
    const double wall_ratio = median(texts.wall) / median(none.wall);
    const double cpu_ratio = median(texts.cpu) / median(none.cpu);
    const bool fast = wall_ratio <= RATIO_TARGET && cpu_ratio <= RATIO_TARGET;
    const bool small = texts.peak_kb < MEMORY_TARGET_KB;
    std::printf("\nwith the texts / without: wall x%.2f, CPU x%.2f (target at most x%.1f): %s\n",
                wall_ratio, cpu_ratio, RATIO_TARGET, fast ? "holds" : "missed");
    std::printf("peak memory with the texts: %lld KB (target under %lld KB): %s\n",
                static_cast<long long>(texts.peak_kb), static_cast<long long>(MEMORY_TARGET_KB),
                small ? "holds" : "missed");
    return 0;
}
