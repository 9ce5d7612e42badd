// End-to-end benchmark of the built program beside the programs a user would compare it with, in
// one run: the same host sessions played to each client in turn, in a private network namespace,
// with standard output to a file, to a pipe and to a pseudo-terminal.
//   clients: quilder; the limit client (limit.cpp: block receive, block write, one send per
//            answer; on a terminal, for rounds, also as "limit, answer first"); socat (a raw copy,
//            bulk only); expect with telnet, pexpect with telnet and Net::Telnet, each running the
//            session as its users write it (bench/peers/).
//   bulk:    the host sends 1 MiB and 16 MiB of 78-character lines (CR LF after each) and closes;
//            the script's one pattern never appears, so every byte is searched.
//   rounds:  the host sends a prompt without a line end and waits for the command, 200 and 5000
//            times, against a script of as many pairs.
//   memory:  quilder alone, on the bulk stream of 1 MiB, with scripts of 10 and 5000 pairs whose
//            patterns never appear: the table is held for the whole session.
// Times are taken by the host, from its accept to the client's end of the connection, so the
// start of the process and the reading of the script stay out of them. CPU time is the client's
// user and system time with what it waited for (the telnet client of expect and pexpect). Each
// case is repeated, the clients' order rotating; the figures are medians of the runs. Peak memory
// is VmHWM of the client's own process at its exit. On a terminal, one more run of each client
// under strace counts its write and receive system calls (not timed).
//
// A case that passes options to quilder (and, the peers having none of them, runs quilder and
// the limit alone): see extra_cases().
//
// Exit status 0 when every run completed and its output was whole, 1 otherwise.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "bench/figures.h"
#include "device/netns.h"
#include "testbed/process.h"

namespace {

const char PROMPT[] = "\r\nhost$ ";
const char PROMPT_PATTERN[] = "host$ ";
const char COMMAND[] = "echo ok";
// Shares its first words with the bulk text, so that the search follows partial matches.
const char BULK_PATTERN[] = "the lazy cat";
const char BULK_COMMAND[] = "never sent";

enum class ClientId { quilder, limit, limit_answer_first, socat, expect, pexpect, net_telnet };

struct Client {
    ClientId id;
    const char* name;
    const char* needs;  // a file that must exist for the client to run
    bool peer;          // a peer of the targets (socat and the limit client are limits)
};

const Client CLIENTS[] = {
    {ClientId::quilder, "quilder", QUILDER_BINARY, false},
    {ClientId::limit, "limit", QUILDER_LIMIT_BINARY, false},
    // The limit client answering before it writes, also into a terminal: rounds on a terminal
    // only, for comparison (not a yardstick of the targets).
    {ClientId::limit_answer_first, "limit, answer first", QUILDER_LIMIT_BINARY, false},
    {ClientId::socat, "socat", "/usr/bin/socat", false},
    {ClientId::expect, "expect", "/usr/bin/expect", true},
    {ClientId::pexpect, "pexpect", "/usr/lib/python3/dist-packages/pexpect/__init__.py", true},
    {ClientId::net_telnet, "Net::Telnet", "/usr/share/perl5/Net/Telnet.pm", true},
};

struct Case {
    std::string name;
    bool bulk = true;
    BenchPlan plan;
    std::string pattern, command;      // what the peers wait for and send
    std::string script;                // quilder's script file
    std::vector<std::string> options;  // quilder's options, before the host's name
    bool peers = true;                 // false: quilder and the limit client alone
    std::string baseline;              // a case whose quilder times this one's are judged by
    int64_t stream_bytes = 0;          // what the host sends
    int64_t units = 0;                 // bytes (bulk) or rounds
    int64_t expected_output = 0;       // what quilder, the limit and socat write
    int64_t expected_line_feeds = 0;   // of it (a terminal adds a CR before each)
    int64_t expected_clean = 0;        // what quilder -c writes: each line without its CR and
                                       // trailing blanks, and its LF; and its line feeds
    int64_t expected_clean_line_feeds = 0;
    std::string log_file;  // quilder's -l file, emptied before each run
};

bool runs(const Client& client, const Case& c) {
    if (access(client.needs, F_OK) != 0) return false;
    if (!c.peers) return client.id == ClientId::quilder || client.id == ClientId::limit;
    return client.id != ClientId::socat || c.bulk;
}

std::vector<std::string> client_argv(const Client& client, const Case& c) {
    const std::string address = "127.0.0.1";
    const std::string peers = QUILDER_BENCH_PEERS;
    std::vector<std::string> session = {address};
    if (c.bulk) {
        session.insert(session.end(), {"bulk", c.pattern, c.command});
    } else {
        session.insert(session.end(),
                       {"rounds", std::to_string(c.plan.rounds), c.pattern, c.command});
    }
    std::vector<std::string> argv;
    switch (client.id) {
    case ClientId::quilder:
        argv = {QUILDER_BINARY};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {address, c.script});
        return argv;
    case ClientId::limit:
        if (c.bulk) return {QUILDER_LIMIT_BINARY, "bulk", address};
        return {QUILDER_LIMIT_BINARY, "rounds", address, c.pattern.substr(c.pattern.size() - 1),
                c.command};
    case ClientId::limit_answer_first:
        return {QUILDER_LIMIT_BINARY, "rounds-answer-first", address,
                c.pattern.substr(c.pattern.size() - 1), c.command};
    case ClientId::socat: return {"/usr/bin/socat", "-u", "TCP4:" + address + ":23", "STDOUT"};
    case ClientId::expect: argv = {"/usr/bin/expect", peers + "/session.exp"}; break;
    case ClientId::pexpect:
        // Debian's interpreter, whose packages hold Debian's pexpect.
        argv = {"/usr/bin/python3", peers + "/session.py"};
        break;
    case ClientId::net_telnet: argv = {"/usr/bin/perl", peers + "/session.pl"}; break;
    }
    argv.insert(argv.end(), session.begin(), session.end());
    return argv;
}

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

std::string pairs(int32_t count, const std::string& pattern, const std::string& command) {
    std::string text;
    for (int32_t i = 0; i < count; ++i) text += "<\"" + pattern + "\"\n>\"" + command + "\"\n";
    return text;
}

Case bulk_case(const std::string& folder, int mib) {
    Case c;
    c.name = "bulk " + std::to_string(mib) + " MiB";
    c.plan.stream = bulk_stream(static_cast<size_t>(mib) << 20);
    c.pattern = BULK_PATTERN;
    c.command = BULK_COMMAND;
    c.script = write_file(folder + "/bulk.txt", pairs(1, BULK_PATTERN, BULK_COMMAND));
    c.stream_bytes = c.units = c.expected_output = static_cast<int64_t>(c.plan.stream.size());
    c.expected_line_feeds = std::count(c.plan.stream.begin(), c.plan.stream.end(), '\n');
    return c;
}

Case rounds_case(const std::string& folder, int32_t rounds) {
    Case c;
    c.name = "rounds " + std::to_string(rounds);
    c.bulk = false;
    c.plan.prompt = PROMPT;
    c.plan.reply = std::string(COMMAND) + "\r\n";
    c.plan.rounds = rounds;
    c.pattern = PROMPT_PATTERN;
    c.command = COMMAND;
    c.script = write_file(folder + "/rounds" + std::to_string(rounds) + ".txt",
                          pairs(rounds, PROMPT_PATTERN, COMMAND));
    c.units = rounds;
    c.stream_bytes = c.expected_output =
        static_cast<int64_t>(rounds) * static_cast<int64_t>(std::strlen(PROMPT));
    c.expected_line_feeds = rounds;
    return c;
}

// Cases that pass options to quilder go here: a bulk or rounds case with its options set and
// peers off (the peers have no such options, so quilder is compared with the limit client
// alone), for instance
//     Case c = bulk_case(folder, 16);
//     c.name = "bulk 16 MiB, 16 failure texts";
//     c.options = {"-a", "text 1", ...};
//     c.peers = false;
// With options quilder may write more than the stream, so its output is checked for at least
// the stream's bytes, not exactly (output_check).
//
// Failure texts and pager prompts: 16 of the one and 4 of the other, none of which the stream
// holds (so every byte is searched for all of them), judged by the same stream without them:
// the time per byte within 1.5 times of it. The clean copy (-c) of the same stream, and the same
// stream with two secrets to mask (-S), judged the same way.
std::vector<Case> extra_cases(const std::string& folder) {
    Case c = bulk_case(folder, 16);
    c.name = "bulk 16 MiB, 16 -a and 4 -P";
    for (const char* text :
         {"% Invalid input", "% Login invalid", "Permission denied", "% Unknown command",
          "Authentication failed", "Access denied", "% Bad passwords", "Connection refused",
          "% Ambiguous command", "% Incomplete command", "Error:", "ERROR", "failed",
          "Login incorrect", "not found", "timed out"})
        c.options.insert(c.options.end(), {"-a", text});
    for (const char* text : {" --More-- ", "-- More --", "<--- More --->", "Press any key"})
        c.options.insert(c.options.end(), {"-P", text});
    c.peers = false;
    c.baseline = "bulk 16 MiB";
    Case clean = bulk_case(folder, 16);
    clean.name = "bulk 16 MiB, -c";
    clean.options = {"-c"};
    for (size_t start = 0; start < clean.plan.stream.size();) {
        size_t end = clean.plan.stream.find('\n', start);
        if (end == std::string::npos) end = clean.plan.stream.size();
        const size_t kept =
            clean.plan.stream.find_last_not_of(" \r", end == start ? start : end - 1);
        clean.expected_clean +=
            kept == std::string::npos || kept < start ? 1 : static_cast<int64_t>(kept - start + 2);
        ++clean.expected_clean_line_feeds;
        start = end + 1;
    }
    clean.peers = false;
    clean.baseline = "bulk 16 MiB";
    // Two secrets, neither of which the stream holds (so every byte is looked at for both),
    // judged the same way. A script with ${NAME} in it would need a command; the masking of the
    // echo does not.
    Case secrets = bulk_case(folder, 16);
    secrets.name = "bulk 16 MiB, two -S";
    secrets.options = {"-S", "first=env:QUILDER_BENCH_FIRST", "-S",
                       "second=env:QUILDER_BENCH_SECOND"};
    secrets.peers = false;
    secrets.baseline = "bulk 16 MiB";
    setenv("QUILDER_BENCH_FIRST", "the quick brown cat", 1);
    setenv("QUILDER_BENCH_SECOND", "lazy dog jumps", 1);
    // The log of -l, emptied before each run so that the runs write the same.
    Case logged = bulk_case(folder, 16);
    logged.name = "bulk 16 MiB, -l";
    logged.log_file = folder + "/bench.log";
    logged.options = {"-l", logged.log_file};
    logged.peers = false;
    logged.baseline = "bulk 16 MiB";
    return {c, clean, secrets, logged};
}

// Where a client's standard output goes: a regular file, a pipe that this process drains, or a
// pseudo-terminal whose master this process drains (with the terminal's default settings, so a
// line feed reaches the master as CR LF, as on a user's terminal; the client's controlling
// terminal, in a session of its own).
const char* sink_name(StdoutTo sink) {
    switch (sink) {
    case StdoutTo::NAMED_FILE: return "file";
    case StdoutTo::PIPE: return "pipe";
    case StdoutTo::TERMINAL: return "terminal";
    default: return "?";
    }
}

// A client run into sink (the file of a NAMED_FILE in folder), its output counted and not kept,
// its standard error into a file, traced for its peak memory at its exit; the limit a guard only.
ProcessOptions child_options(StdoutTo sink, const std::string& folder) {
    ProcessOptions options;
    options.stdout_to = sink;
    options.stdout_file = folder + "/output";
    options.stderr_file = folder + "/errors";
    options.output_counted_only = true;
    options.memory = MemoryWatch::CHILD_AT_EXIT;
    options.limit_ms = 120000;
    return options;
}

constexpr double BASELINE_RATIO_TARGET = 1.5;

struct Run {
    bool ok = false;
    bool short_output = false;  // a peer wrote less than the stream (see measure)
    double session_s = 0;
    double cpu_s = 0;
    long peak_kb = 0;
};

// How a client's output is checked against the stream.
enum class OutputCheck {
    exact,     // the expected bytes exactly (on a terminal with its CR before each line feed)
    at_least,  // at least the stream's bytes (quilder with options that write more)
    clean,     // the expected bytes without the CR before each line feed (quilder -c)
    // Not checked, but noted when it is shorter than the stream: the telnet client of the peers
    // drops what it still holds for its terminal when the host closes, a few KB at the end of a
    // fast stream. The host's check of the whole session stands.
    noted,
};

OutputCheck output_check(const Client& client, const Case& c) {
    if (client.peer) return OutputCheck::noted;
    if (client.id == ClientId::quilder &&
        std::find(c.options.begin(), c.options.end(), "-c") != c.options.end())
        return OutputCheck::clean;
    return client.id == ClientId::quilder && !c.options.empty() ? OutputCheck::at_least
                                                                : OutputCheck::exact;
}

// One session of c played to argv in a fresh network namespace (the previous host's port 23 is
// still in TIME_WAIT in the old one).
Run measure(const Case& c, const std::vector<std::string>& argv, const ProcessOptions& setup,
            OutputCheck check, const std::string& label) {
    Run run;
    if (!c.log_file.empty() && truncate(c.log_file.c_str(), 0) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "%s: cannot empty %s\n", c.name.c_str(), c.log_file.c_str());
        return run;
    }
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
    const ProcessResult child = run_process(argv, setup);
    const BenchOutcome& outcome = host.finish();

    const int64_t expected =
        c.expected_output + (setup.stdout_to == StdoutTo::TERMINAL ? c.expected_line_feeds : 0);
    const bool output_whole =
        check == OutputCheck::exact ? child.output_bytes == expected
        : check == OutputCheck::clean
            ? child.output_bytes ==
                  c.expected_clean +
                      (setup.stdout_to == StdoutTo::TERMINAL ? c.expected_clean_line_feeds : 0)
        : check == OutputCheck::at_least ? child.output_bytes >= expected
                                         : true;
    if (!child.started || child.timed_out || child.exit_status != 0 || !outcome.complete ||
        !output_whole) {
        std::string said;
        std::getline(std::ifstream(setup.stderr_file), said);
        const char* how = !child.started    ? "not started"
                          : child.timed_out ? "killed at the limit"
                                            : "ran";
        std::fprintf(stderr,
                     "%s: %s failed: %s, exit status %d, %s; output %lld bytes (expected %lld); "
                     "standard error: %s\n",
                     label.c_str(), argv[0].c_str(), how, child.exit_status,
                     outcome.complete ? "the host saw the whole session" : outcome.problem.c_str(),
                     static_cast<long long>(child.output_bytes), static_cast<long long>(expected),
                     said.c_str());
        return run;
    }
    run.ok = true;
    run.short_output = child.output_bytes < c.stream_bytes;
    run.session_s = static_cast<double>(outcome.session_ns) / 1e9;
    run.cpu_s = child.cpu_seconds;
    run.peak_kb = static_cast<long>(child.exit_peak_kb);
    return run;
}

// What one strace run counted: write and writev; read, recvfrom and recvmsg (the telnet client
// and socat read their sockets with read, which also reads files); recvfrom and recvmsg alone.
struct Calls {
    bool ok = false;
    int64_t writes = 0, receives = 0, socket_receives = 0;
};

// strace -c's table: "% time  seconds  usecs/call  calls  [errors]  syscall".
Calls parse_strace_counts(const std::string& path) {
    Calls calls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        if (f.size() < 5 || f[0].find_first_not_of("0123456789.") != std::string::npos) continue;
        const int64_t n = std::atoll(f[3].c_str());
        const std::string& name = f.back();
        if (name == "write" || name == "writev") calls.writes += n;
        if (name == "read" || name == "recvfrom" || name == "recvmsg") calls.receives += n;
        if (name == "recvfrom" || name == "recvmsg") calls.socket_receives += n;
        calls.ok = true;
    }
    return calls;
}

// One more run of client under strace -f -c, not timed; the counts of all its processes.
Calls count_calls(const Case& c, const Client& client, const ProcessOptions& setup,
                  const std::string& folder, const std::string& label) {
    ProcessOptions counted = setup;
    counted.memory = MemoryWatch::NONE;  // strace is the child's tracer
    const std::string counts = folder + "/strace";
    std::vector<std::string> argv = {"/usr/bin/strace",
                                     "-f",
                                     "-qq",
                                     "-c",
                                     "-o",
                                     counts,
                                     "-e",
                                     "trace=write,writev,read,recvfrom,recvmsg",
                                     "--"};
    const std::vector<std::string> client_args = client_argv(client, c);
    argv.insert(argv.end(), client_args.begin(), client_args.end());
    if (access(argv[0].c_str(), X_OK) != 0 || !measure(c, argv, counted, output_check(client, c),
                                                       label + ", " + client.name + " (counted)")
                                                   .ok)
        return Calls{};
    return parse_strace_counts(counts);
}

struct Figures {
    const Client* client = nullptr;
    int runs = 0;
    int short_runs = 0;               // runs whose output was shorter than the stream
    double session_s = 0, cpu_s = 0;  // medians
    double peak_kb = 0;               // median
    Calls calls;                      // terminal only
};

struct Options {
    int repetitions = 5;
    double min_seconds = 1;
    int max_runs = 25;
    bool count_calls = true;
    std::string only;
    std::string clients;  // empty: every client; else the names to run, separated by commas
};

// Every client of c into sink: each repeated at least repetitions times, and more, up to
// max_runs, until it has run min_seconds in all; the clients' order rotates from run to run.
bool run_sink(const Case& c, StdoutTo sink, const Options& o, const std::string& folder,
              std::vector<Figures>& figures) {
    std::vector<const Client*> clients;
    for (const Client& client : CLIENTS) {
        if (client.id == ClientId::limit_answer_first && (c.bulk || sink != StdoutTo::TERMINAL))
            continue;
        if (runs(client, c) && named_in(client.name, o.clients)) clients.push_back(&client);
    }
    const size_t n = clients.size();
    std::vector<std::vector<double>> session(n), cpu(n), peak(n);
    std::vector<double> total(n, 0);
    std::vector<int> short_runs(n, 0);
    const ProcessOptions setup = child_options(sink, folder);
    const std::string label = c.name + ", to a " + sink_name(sink);
    for (int r = 0; r < o.max_runs; ++r) {
        for (size_t k = 0; k < n; ++k) {
            const size_t i = (k + static_cast<size_t>(r)) % n;
            if (r >= o.repetitions && total[i] >= o.min_seconds) continue;
            const Run run = measure(c, client_argv(*clients[i], c), setup,
                                    output_check(*clients[i], c), label + ", " + clients[i]->name);
            if (!run.ok) return false;
            session[i].push_back(run.session_s);
            cpu[i].push_back(run.cpu_s);
            peak[i].push_back(static_cast<double>(run.peak_kb));
            total[i] += run.session_s;
            short_runs[i] += run.short_output ? 1 : 0;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        Figures f;
        f.client = clients[i];
        f.runs = static_cast<int>(session[i].size());
        f.short_runs = short_runs[i];
        f.session_s = median(session[i]);
        f.cpu_s = median(cpu[i]);
        f.peak_kb = median(peak[i]);
        if (sink == StdoutTo::TERMINAL && o.count_calls)
            f.calls = count_calls(c, *clients[i], setup, folder, label);
        figures.push_back(f);
    }
    return true;
}

double per_mib(int64_t count, int64_t bytes) {
    return static_cast<double>(count) * static_cast<double>(1 << 20) / static_cast<double>(bytes);
}

void print_sink(const Case& c, StdoutTo sink, const std::vector<Figures>& figures) {
    std::printf("%s, to a %s\n", c.name.c_str(), sink_name(sink));
    std::printf("  %-20s %5s %10s %10s %14s %9s %12s %11s %9s\n", "client", "runs", "wall (s)",
                "cpu (s)", c.bulk ? "MiB/s" : "us/round", "peak KB",
                c.bulk ? "writes/MiB" : "writes/round", "writes/recv", "/quilder");
    const double quilder_s =
        figures.front().client->id == ClientId::quilder ? figures.front().session_s : 0;
    for (const Figures& f : figures) {
        const double rate = c.bulk ? static_cast<double>(c.units) / (1 << 20) / f.session_s
                                   : f.session_s / static_cast<double>(c.units) * 1e6;
        char writes[32] = "", per_receive[32] = "";
        if (f.calls.ok) {
            std::snprintf(writes, sizeof writes, "%.1f",
                          c.bulk
                              ? per_mib(f.calls.writes, c.stream_bytes)
                              : static_cast<double>(f.calls.writes) / static_cast<double>(c.units));
            std::snprintf(per_receive, sizeof per_receive, "%.3f",
                          static_cast<double>(f.calls.writes) /
                              static_cast<double>(std::max<int64_t>(f.calls.receives, 1)));
        }
        std::printf("  %-20s %5d %10.4f %10.4f %14.3f %9.0f %12s %11s %9.2f", f.client->name,
                    f.runs, f.session_s, f.cpu_s, rate, f.peak_kb, writes, per_receive,
                    quilder_s > 0 ? f.session_s / quilder_s : 0.0);
        if (f.short_runs > 0) std::printf("  output short in %d runs", f.short_runs);
        std::printf("\n");
    }
    std::fflush(stdout);
}

const Figures* find(const std::vector<Figures>& figures, ClientId id) {
    for (const Figures& f : figures)
        if (f.client->id == id) return &f;
    return nullptr;
}

// The targets of one case and sink, as lines of the report.
std::vector<std::string> judge(const Case& c, StdoutTo sink, const std::vector<Figures>& figures) {
    std::vector<std::string> lines;
    const Figures* q = find(figures, ClientId::quilder);
    const Figures* limit = find(figures, ClientId::limit);
    if (q == nullptr) return lines;
    const Figures* fastest = nullptr;
    for (const Figures& f : figures)
        if (f.client->peer && (fastest == nullptr || f.session_s < fastest->session_s))
            fastest = &f;
    const std::string where = c.name + ", " + sink_name(sink) + ": ";
    char line[256];
    const bool judged_rounds = !c.bulk && c.plan.rounds >= 5000;
    if (fastest != nullptr && limit != nullptr && (c.bulk || judged_rounds)) {
        const double faster = fastest->session_s / q->session_s;
        const double to_limit = q->session_s / limit->session_s;
        const double limit_faster = fastest->session_s / limit->session_s;
        if (c.bulk) {
            // Where the limit client itself is not 5 times faster than the fastest peer (on a
            // terminal, which is then what everyone waits for), no client can be: said so.
            const char* verdict = faster >= 5        ? "holds"
                                  : limit_faster < 5 ? "FAILS, out of reach: the limit is under 5x"
                                                     : "FAILS";
            std::snprintf(line, sizeof line,
                          "%s%.2fx faster than %s (target 5x), the limit %.2fx: %s; %.2fx the "
                          "limit's time (target 2x): %s",
                          where.c_str(), faster, fastest->client->name, limit_faster, verdict,
                          to_limit, to_limit <= 2 ? "holds" : "FAILS");
        } else {
            // Where the limit client itself is not 5 times faster than the fastest peer, being
            // within 1.2 times of it is the target.
            const bool holds = faster >= 5 || (limit_faster < 5 && to_limit <= 1.2);
            std::snprintf(line, sizeof line,
                          "%s%.2fx faster than %s (target 5x), the limit %.2fx; %.2fx the "
                          "limit's time (target 1.2x where the limit is under 5x): %s",
                          where.c_str(), faster, fastest->client->name, limit_faster, to_limit,
                          holds ? "holds" : "FAILS");
        }
        lines.push_back(line);
    }
    // A script of 5000 pairs is judged against one of 10 (measure_script_memory).
    if (c.bulk || c.plan.rounds < 5000) {
        std::snprintf(line, sizeof line, "%speak memory %.0f KB (target under 2048 KB): %s",
                      where.c_str(), q->peak_kb, q->peak_kb < 2048 ? "holds" : "FAILS");
        lines.push_back(line);
    }
    if (q->calls.ok) {
        // The receive that meets the host's close brings no block.
        const int64_t blocks = std::max<int64_t>(q->calls.socket_receives - 1, 1);
        const double per_block = static_cast<double>(q->calls.writes) / static_cast<double>(blocks);
        std::snprintf(line, sizeof line,
                      "%s%lld writes for %lld received blocks, %.3f a block (target: one): %s",
                      where.c_str(), static_cast<long long>(q->calls.writes),
                      static_cast<long long>(blocks), per_block,
                      per_block <= 1.0 ? "holds" : "FAILS");
        lines.push_back(line);
    }
    return lines;
}

// One markdown row of the times: wall / cpu seconds of every client.
std::string markdown_row(const Case& c, StdoutTo sink, const std::vector<Figures>& figures) {
    std::string row = "| " + c.name + " | " + sink_name(sink) + " |";
    for (const Client& client : CLIENTS) {
        const Figures* f = find(figures, client.id);
        char cell[64] = " – |";
        if (f != nullptr)
            std::snprintf(cell, sizeof cell, " %.4f / %.4f |", f->session_s, f->cpu_s);
        row += cell;
    }
    const Figures* q = find(figures, ClientId::quilder);
    char tail[96] = " |";
    if (q != nullptr && q->calls.ok)
        std::snprintf(tail, sizeof tail, " %.0f | %.1f%s |", q->peak_kb,
                      c.bulk ? per_mib(q->calls.writes, c.stream_bytes)
                             : static_cast<double>(q->calls.writes) / static_cast<double>(c.units),
                      c.bulk ? " a MiB" : " a round");
    else if (q != nullptr)
        std::snprintf(tail, sizeof tail, " %.0f | |", q->peak_kb);
    return row + tail;
}

// quilder's peak memory with scripts of 10 and of 5000 pairs on the bulk stream of 1 MiB.
bool measure_script_memory(const std::string& folder, const Options& o,
                           std::vector<std::string>& verdicts) {
    Case c = bulk_case(folder, 1);
    const ProcessOptions setup = child_options(StdoutTo::NAMED_FILE, folder);
    std::printf(
        "memory: quilder's peak, bulk 1 MiB to a file, the script's patterns never "
        "appearing\n");
    std::map<int32_t, double> peak;
    for (const int32_t count : {10, 5000}) {
        c.script = write_file(folder + "/pairs" + std::to_string(count) + ".txt",
                              pairs(count, PROMPT_PATTERN, COMMAND));
        std::vector<double> peaks;
        for (int r = 0; r < std::max(o.repetitions, 11); ++r) {
            const Run run = measure(c, client_argv(CLIENTS[0], c), setup, OutputCheck::exact,
                                    "memory, " + std::to_string(count) + " pairs");
            if (!run.ok) return false;
            peaks.push_back(static_cast<double>(run.peak_kb));
        }
        peak[count] = median(peaks);
        std::printf("  %5d pairs: %.0f KB (median of %zu runs, %.0f to %.0f)\n", count, peak[count],
                    peaks.size(), *std::min_element(peaks.begin(), peaks.end()),
                    *std::max_element(peaks.begin(), peaks.end()));
    }
    const double more = peak[5000] - peak[10];
    char line[160];
    std::snprintf(line, sizeof line,
                  "memory: 5000 pairs %.0f KB above 10 pairs (target at most 300 KB): %s", more,
                  more <= 300 ? "holds" : "FAILS");
    verdicts.push_back(line);
    std::printf("\n");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool usage_error = false;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (has_value && std::strcmp(argv[i], "--repetitions") == 0)
            o.repetitions = std::atoi(argv[++i]);
        else if (has_value && std::strcmp(argv[i], "--min-seconds") == 0)
            o.min_seconds = std::atof(argv[++i]);
        else if (has_value && std::strcmp(argv[i], "--max-runs") == 0)
            o.max_runs = std::atoi(argv[++i]);
        else if (has_value && std::strcmp(argv[i], "--only") == 0)
            o.only = argv[++i];
        else if (has_value && std::strcmp(argv[i], "--clients") == 0)
            o.clients = argv[++i];
        else if (std::strcmp(argv[i], "--no-count") == 0)
            o.count_calls = false;
        else
            usage_error = true;
    }
    if (usage_error || o.repetitions < 1 || o.max_runs < o.repetitions) {
        std::fprintf(stderr,
                     "usage: quilder_session_bench [--repetitions N] [--min-seconds S]"
                     " [--max-runs M] [--only TEXT] [--clients NAMES] [--no-count]\n"
                     "  each client runs at least N times (5), and more, up to M (25), until it\n"
                     "  has run S seconds (1) in all; --only TEXT: just the cases whose name and\n"
                     "  sink (\"bulk 1 MiB, to a pipe\", \"memory\") hold TEXT; --no-count: no\n"
                     "  strace runs on the terminal; --clients NAMES: just these clients\n"
                     "  (\"quilder,limit\"; names as in the report)\n");
        return 2;
    }
    std::string folder = (std::filesystem::temp_directory_path() / "quilder-bench-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    std::printf(
        "Medians over the runs; wall: from the host's accept to the client's end of the "
        "connection;\ncpu: user and system time; peak: VmHWM; writes: under strace, on a "
        "terminal;\n/quilder: the client's wall time over quilder's (above 1: quilder is "
        "faster).\n\n");
    for (const Client& client : CLIENTS)
        if (access(client.needs, F_OK) != 0)
            std::printf("%s is missing (%s): not run\n", client.name, client.needs);

    std::vector<Case> cases = {bulk_case(folder, 1), bulk_case(folder, 16),
                               rounds_case(folder, 200), rounds_case(folder, 5000)};
    for (Case& c : extra_cases(folder)) cases.push_back(std::move(c));
    std::vector<std::string> verdicts, rows;
    // quilder's figures of each case and sink, for the cases judged by another.
    std::map<std::string, Figures> quilder_figures;
    bool ok = true;
    for (const Case& c : cases) {
        for (const StdoutTo sink : {StdoutTo::NAMED_FILE, StdoutTo::PIPE, StdoutTo::TERMINAL}) {
            if ((c.name + ", to a " + sink_name(sink)).find(o.only) == std::string::npos) continue;
            std::vector<Figures> figures;
            if (!run_sink(c, sink, o, folder, figures)) {
                ok = false;
                continue;
            }
            print_sink(c, sink, figures);
            std::printf("\n");
            for (const std::string& v : judge(c, sink, figures)) verdicts.push_back(v);
            rows.push_back(markdown_row(c, sink, figures));
            const std::string to = std::string(", to a ") + sink_name(sink);
            if (const Figures* q = find(figures, ClientId::quilder))
                quilder_figures[c.name + to] = *q;
            const auto base = quilder_figures.find(c.baseline + to);
            const auto own = quilder_figures.find(c.name + to);
            if (!c.baseline.empty() && base != quilder_figures.end() &&
                own != quilder_figures.end()) {
                const double wall = own->second.session_s / base->second.session_s;
                const double cpu = own->second.cpu_s / base->second.cpu_s;
                char line[256];
                std::snprintf(line, sizeof line,
                              "%s, %s: %.2fx the wall time and %.2fx the cpu time of %s (target "
                              "at most %.1fx): %s",
                              c.name.c_str(), sink_name(sink), wall, cpu, c.baseline.c_str(),
                              BASELINE_RATIO_TARGET,
                              wall <= BASELINE_RATIO_TARGET && cpu <= BASELINE_RATIO_TARGET
                                  ? "holds"
                                  : "FAILS");
                verdicts.push_back(line);
            }
        }
    }
    if (std::string("memory").find(o.only) != std::string::npos)
        ok = measure_script_memory(folder, o, verdicts) && ok;

    std::printf("Targets:\n");
    for (const std::string& v : verdicts) std::printf("  %s\n", v.c_str());
    std::printf("\nWall / cpu seconds, medians (markdown):\n\n| case | to |");
    for (const Client& client : CLIENTS) std::printf(" %s |", client.name);
    std::printf(" quilder peak KB | quilder writes (terminal) |\n|---|---|");
    for (size_t i = 0; i < sizeof CLIENTS / sizeof CLIENTS[0] + 2; ++i) std::printf("---|");
    std::printf("\n");
    for (const std::string& row : rows) std::printf("%s\n", row.c_str());

    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return ok ? 0 : 1;
}
