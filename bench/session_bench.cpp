// End-to-end benchmark of the built program against its limit: the same host sessions played
// once to the program and once to quilder_limit, which does only the session's fixed costs (see
// limit.cpp), in a private network namespace, with standard output redirected to a file.
//   bulk:   the host sends 1 MiB and 16 MiB of 78-character lines (CR LF after each) and closes;
//           the script's one pattern never appears, so every byte is searched.
//   rounds: the host sends a prompt without a line end and waits for the command, 200 and 5000
//           times, against a script of as many pairs.
// Times are taken by the host, from its accept to the client's end of the connection, so the
// start of the process and the reading of the script stay out of them. Each case is repeated
// (at least 5 times, and until each client has run for 2 s in all), alternating program and
// limit; the medians are compared. Peak memory is the client's peak resident size, the largest
// over the repetitions.
// Exit status 0 when every run completed and its output was whole, 1 otherwise.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_host.h"
#include "hosts/netns.h"

namespace {

using Clock = std::chrono::steady_clock;

// A guard only: a client that hangs is killed and its run reported as failed.
constexpr int64_t CHILD_LIMIT_MS = 600000;

const char kPrompt[] = "\r\nhost$ ";
const char kCommand[] = "echo ok";

struct ChildRun {
    bool started = false;
    bool timed_out = false;
    int status = -1;   // the exit status, -1 when the child did not exit
    long peak_kb = 0;  // VmHWM just before the child's exit
    double cpu_s = 0;  // user and system time, from wait4
};

// The peak resident size of a process that is about to exit, from /proc/PID/status; 0 if unknown.
long peak_resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Runs argv[0] with standard input from /dev/null and standard output and error into the files
// at out and err, and reaps it with wait4 for its resource use.
//
// The peak memory is read from the child itself at its exit (it is traced for that one event,
// which costs nothing while it runs): wait4's ru_maxrss would not do, because exec carries the
// resident size of the process that started the child into it, and that is this one's, with its
// streams of many megabytes.
ChildRun run_child(const std::vector<std::string>& args, const std::string& out,
                   const std::string& err) {
    ChildRun run;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = in_fd >= 0 && out_fd >= 0 && err_fd >= 0 ? fork() : -1;
    if (pid == 0) {
        // Only calls that are safe after fork in a process with threads.
        if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 ||
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    for (const int fd : {in_fd, out_fd, err_fd})
        if (fd >= 0) close(fd);
    if (pid < 0) return run;

    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(CHILD_LIMIT_MS);
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t reaped = wait4(pid, &status, WNOHANG, &usage);
        if (reaped < 0 && errno != EINTR) return run;
        if (reaped == pid && WIFEXITED(status)) {
            run.status = WEXITSTATUS(status);
            break;
        }
        if (reaped == pid && WIFSIGNALED(status)) break;
        if (reaped == pid && WIFSTOPPED(status)) {
            int deliver = 0;
            if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
                run.peak_kb = peak_resident_kb(pid);
            } else if (WSTOPSIG(status) == SIGTRAP && !run.started) {
                // Stopped after the exec: from here on only its exit is of interest.
                run.started = true;
                ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
            } else {
                deliver = WSTOPSIG(status);
            }
            ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
            continue;
        }
        if (Clock::now() >= deadline && !run.timed_out) {
            run.timed_out = true;
            kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return run;
}

struct Case {
    std::string name;
    BenchPlan plan;
    std::vector<std::string> program_args;  // after the binary
    std::vector<std::string> limit_args;
    int64_t units;            // bytes (bulk) or rounds
    int64_t expected_output;  // bytes each client must have written
};

// size bytes of lines of 78 characters, each followed by CR LF; the last line may be cut short.
std::string bulk_stream(size_t size) {
    const std::string words = "the quick brown fox jumps over the lazy dog ";
    std::string stream;
    stream.reserve(size + 80);
    for (size_t line = 0; stream.size() < size; ++line) {
        for (size_t i = 0; i < 78; ++i) stream += words[(line + i) % words.size()];
        stream += "\r\n";
    }
    stream.resize(size);
    return stream;
}

std::string write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

Case bulk_case(const std::string& folder, int mib) {
    Case c;
    c.name = "bulk " + std::to_string(mib) + " MiB";
    c.plan.stream = bulk_stream(static_cast<size_t>(mib) << 20);
    // Shares its first words with the text, so that the search follows partial matches.
    const std::string script =
        write_file(folder + "/bulk.txt", "<\"the lazy cat\"\n>\"never sent\"\n");
    c.program_args = {"127.0.0.1", script};
    c.limit_args = {"bulk", "127.0.0.1"};
    c.units = static_cast<int64_t>(c.plan.stream.size());
    c.expected_output = c.units;
    return c;
}

Case rounds_case(const std::string& folder, int32_t rounds) {
    Case c;
    c.name = "rounds " + std::to_string(rounds);
    c.plan.prompt = kPrompt;
    c.plan.reply = std::string(kCommand) + "\r\n";
    c.plan.rounds = rounds;
    std::string text;
    for (int32_t i = 0; i < rounds; ++i)
        text += "<\"host$ \"\n>\"" + std::string(kCommand) + "\"\n";
    const std::string script =
        write_file(folder + "/rounds" + std::to_string(rounds) + ".txt", text);
    c.program_args = {"127.0.0.1", script};
    c.limit_args = {"rounds", "127.0.0.1", " ", kCommand};
    c.units = rounds;
    c.expected_output = static_cast<int64_t>(rounds) * static_cast<int64_t>(std::strlen(kPrompt));
    return c;
}

struct Run {
    bool ok = false;
    double session_s = 0;
    long peak_kb = 0;
    double cpu_s = 0;
};

// One session of c played to binary with args, in a fresh network namespace (the previous
// host's port 23 is still in TIME_WAIT in the old one).
Run measure(const Case& c, const std::string& binary, const std::vector<std::string>& args,
            const std::string& folder) {
    Run run;
    std::string why;
    if (enter_private_network(&why) != 0) {
        std::fprintf(stderr, "no private network namespace: %s\n", why.c_str());
        return run;
    }
    BenchHost host(c.plan, 23);
    if (!host.listening()) {
        std::fprintf(stderr, "%s: the host cannot listen on 127.0.0.1:23\n", c.name.c_str());
        return run;
    }
    host.start(10000);
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = folder + "/output", err = folder + "/errors";
    const ChildRun child = run_child(argv, out, err);
    const BenchOutcome& outcome = host.finish();

    struct stat written {};
    const bool output_whole =
        stat(out.c_str(), &written) == 0 && written.st_size == c.expected_output;
    if (!child.started || child.timed_out || child.status != 0 || !outcome.complete ||
        !output_whole) {
        std::string said;
        std::getline(std::ifstream(err), said);
        const char* how = !child.started    ? "not started"
                          : child.timed_out ? "killed at the limit"
                                            : "ran";
        std::fprintf(stderr,
                     "%s: %s failed: %s, exit status %d, %s; output %s; standard error: %s\n",
                     c.name.c_str(), binary.c_str(), how, child.status,
                     outcome.complete ? "the host saw the whole session" : outcome.problem.c_str(),
                     output_whole ? "whole" : "not whole", said.c_str());
        return run;
    }
    run.ok = true;
    run.session_s = static_cast<double>(outcome.session_ns) / 1e9;
    run.peak_kb = child.peak_kb;
    run.cpu_s = child.cpu_s;
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Summary {
    std::string name;
    bool bulk = false;
    int runs = 0;                           // of each client
    double ratio = 0;                       // median program time / median limit time
    double ratio_low = 0, ratio_high = 0;   // range of the ratios of the single repetitions
    double program_s = 0, limit_s = 0;      // medians
    double program_cpu_s = 0, limit_cpu_s = 0;
    double per_unit_s = 0;                  // program: seconds per byte or per round
    long program_kb = 0, limit_kb = 0;      // largest peaks
};

// Repeats c at least repetitions times, and until each client has run for min_seconds in all:
// the short cases get enough runs for a steady median.
bool run_case(const Case& c, int repetitions, double min_seconds, const std::string& folder,
              Summary& s) {
    constexpr int MAX_RUNS = 1000;
    std::vector<double> program, limit, program_cpu, limit_cpu, ratios;
    double total_s = 0;
    s.name = c.name;
    s.bulk = c.plan.rounds == 0;
    for (int r = 0; (r < repetitions || total_s < min_seconds) && r < MAX_RUNS; ++r) {
        // Alternating which goes first evens out a drift of the machine over the repetitions.
        Run p, l;
        if (r % 2 == 0) {
            p = measure(c, QUILDER_BINARY, c.program_args, folder);
            l = measure(c, QUILDER_LIMIT_BINARY, c.limit_args, folder);
        } else {
            l = measure(c, QUILDER_LIMIT_BINARY, c.limit_args, folder);
            p = measure(c, QUILDER_BINARY, c.program_args, folder);
        }
        if (!p.ok || !l.ok) return false;
        program.push_back(p.session_s);
        limit.push_back(l.session_s);
        program_cpu.push_back(p.cpu_s);
        limit_cpu.push_back(l.cpu_s);
        ratios.push_back(p.session_s / l.session_s);
        s.program_kb = std::max(s.program_kb, p.peak_kb);
        s.limit_kb = std::max(s.limit_kb, l.peak_kb);
        total_s += std::min(p.session_s, l.session_s);
    }
    s.runs = static_cast<int>(program.size());
    s.program_s = median(program);
    s.limit_s = median(limit);
    s.program_cpu_s = median(program_cpu);
    s.limit_cpu_s = median(limit_cpu);
    s.ratio = s.program_s / s.limit_s;
    s.ratio_low = *std::min_element(ratios.begin(), ratios.end());
    s.ratio_high = *std::max_element(ratios.begin(), ratios.end());
    s.per_unit_s = s.program_s / static_cast<double>(c.units);
    return true;
}

void print_summary(const Summary& s) {
    char rate[32];
    if (s.bulk)
        std::snprintf(rate, sizeof rate, "%.3f MiB/s", 1.0 / s.per_unit_s / (1 << 20));
    else
        std::snprintf(rate, sizeof rate, "%.1f us/round", s.per_unit_s * 1e6);
    std::printf("%-12s %6.3f  %5.3f-%5.3f %5d  %15s  %9.4f %9.4f  %9.4f %9.4f  %7ld %7ld\n",
                s.name.c_str(), s.ratio, s.ratio_low, s.ratio_high, s.runs, rate, s.program_s,
                s.limit_s, s.program_cpu_s, s.limit_cpu_s, s.program_kb, s.limit_kb);
    std::fflush(stdout);
}

// How the program's figures change from the small size (s) to the large one (l) of a kind.
void print_growth(const Summary& small, const Summary& large) {
    std::printf("  %-6s time per %s x%.3f, ratio %.3f -> %.3f, peak memory %ld -> %ld KB\n",
                small.bulk ? "bulk" : "rounds", small.bulk ? "byte" : "round",
                large.per_unit_s / small.per_unit_s, small.ratio, large.ratio, small.program_kb,
                large.program_kb);
}

}  // namespace

int main(int argc, char** argv) {
    int repetitions = 5;
    double min_seconds = 2;
    std::string only;
    bool usage_error = false;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 < argc && std::strcmp(argv[i], "--repetitions") == 0)
            repetitions = std::atoi(argv[i + 1]);
        else if (i + 1 < argc && std::strcmp(argv[i], "--min-seconds") == 0)
            min_seconds = std::atof(argv[i + 1]);
        else if (i + 1 < argc && std::strcmp(argv[i], "--only") == 0)
            only = argv[i + 1];
        else
            usage_error = true;
    }
    if (usage_error || repetitions < 1) {
        std::fprintf(stderr,
                     "usage: quilder_session_bench [--repetitions N] [--min-seconds S]"
                     " [--only TEXT]\n"
                     "  each case runs at least N times (5) and until each client has run S\n"
                     "  seconds (2) in all; --only TEXT: just the cases whose name holds TEXT\n");
        return 2;
    }
    std::string folder = (std::filesystem::temp_directory_path() / "quilder-bench-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }

    std::vector<Case> cases;
    cases.push_back(bulk_case(folder, 1));
    cases.push_back(bulk_case(folder, 16));
    cases.push_back(rounds_case(folder, 200));
    cases.push_back(rounds_case(folder, 5000));
    const auto unwanted = [&only](const Case& c) { return c.name.find(only) == std::string::npos; };
    cases.erase(std::remove_if(cases.begin(), cases.end(), unwanted), cases.end());

    std::printf("The program against its limit: medians over the runs of the time from the host's "
                "accept to the client's\nend; ratio: program / limit; range: of the single runs' "
                "ratios; peak: peak resident size.\n\n");
    std::printf("%-12s %6s  %11s %5s  %15s  %19s  %19s  %15s\n", "", "", "", "", "", "time (s)",
                "cpu (s)", "peak (KB)");
    std::printf("%-12s %6s  %11s %5s  %15s  %9s %9s  %9s %9s  %7s %7s\n", "case", "ratio", "range",
                "runs", "program", "program", "limit", "program", "limit", "program", "limit");
    std::vector<Summary> done;
    bool ok = true;
    for (const Case& c : cases) {
        Summary s;
        if (!run_case(c, repetitions, min_seconds, folder, s)) {
            ok = false;
            continue;
        }
        print_summary(s);
        done.push_back(s);
    }
    std::printf("\nFrom the small to the large size:\n");
    for (size_t i = 0; i + 1 < done.size(); ++i)
        if (done[i].bulk == done[i + 1].bulk) print_growth(done[i], done[i + 1]);

    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return ok ? 0 : 1;
}
