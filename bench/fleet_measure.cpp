// One job of the fleet benchmark (fleet_bench.cpp), as GNU parallel runs it in the run's folder:
//   quilder_fleet_measure RESULTS CLIENT HOST
//       runs CLIENT's nightly backup of HOST (CLIENT "true": /bin/true, the job without a client;
//       "quilder-stdout": quilder without -o, its standard output into HOST.txt) (HOST.txt the
//       transcript, HOST.err its standard error, standard output to /dev/null) and
//       appends one line to RESULTS:
//           CLIENT HOST STATUS CPU_S PEAK_KB START_S END_S
//       STATUS the client's exit status (-1: it did not exit; -2: it was killed at the limit;
//       -3: it did not start), CPU_S its user and system time with what it waited for, PEAK_KB
//       the sum of the peak resident sizes of its processes (the client and what it forked),
//       START_S and END_S the monotonic clock around it. Exits with the client's status (1 when it
//       has none).
//   quilder_fleet_measure --whole RESULTS COMMAND...
//       runs COMMAND (GNU parallel) and appends "whole STATUS CPU_S WALL_S" to RESULTS: its
//       status, the CPU time of all it ran, and its wall time. Exits with its status.
// Each line goes out in one write on a descriptor opened with O_APPEND, so that the lines of
// jobs that end together do not mix.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testbed/process.h"

namespace {

struct Use {
    int status = -3;
    double cpu_s = 0;
    long peak_kb = 0;
};

// The one place where a client is run and measured: its exit status, CPU time and, for a
// client (trace), the sum of the peak memory of its processes (expect's and pexpect's telnet
// client too), each read at its exit.
Use measure_client(const std::vector<std::string>& argv, const std::string& output_file,
                   const std::string& error_file, bool trace) {
    ProcessOptions options;
    options.stdout_into(output_file);
    options.stderr_file = error_file;
    options.memory = trace ? MemoryWatch::TREE_AT_EXIT : MemoryWatch::NONE;
    // A guard above the clients' own time-out of 30 s a prompt; parallel's run as a whole gets
    // an hour.
    options.limit_ms = trace ? 300000 : 3600000;
    const ProcessResult run = run_process(argv, options);
    Use use;
    use.status = !run.started ? -3 : run.timed_out ? -2 : run.exit_status;
    use.cpu_s = run.cpu_seconds;
    use.peak_kb = static_cast<long>(run.tree_peak_kb);
    return use;
}

std::vector<std::string> client_argv(const std::string& client, const std::string& host) {
    const std::string peers = QUILDER_BENCH_PEERS;
    // The README's fleet line; save-config.qs is in the run's folder.
    if (client == "quilder")
        return {QUILDER_BINARY, "-t", "30",          "-c", "-P",
                " --More-- ",   "-o", host + ".txt", host, "save-config.qs"};
    // The same line without -o, its standard output redirected to the transcript as the peers
    // write theirs: no temporary file, no sync, no keeping of the last good one.
    if (client == "quilder-stdout")
        return {QUILDER_BINARY, "-t", "30", "-c", "-P", " --More-- ", host, "save-config.qs"};
    if (client == "expect") return {"/usr/bin/expect", peers + "/backup.exp", host};
    // Debian's interpreter, whose packages hold Debian's pexpect.
    if (client == "pexpect") return {"/usr/bin/python3", peers + "/backup.py", host};
    if (client == "Net::Telnet") return {"/usr/bin/perl", peers + "/backup.pl", host};
    // No client: what the rest of the job costs.
    if (client == "true") return {"/bin/true"};
    return {};
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool append_line(const std::string& path, const std::string& line) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return close(fd) == 0 && written;
}

int exit_status(int status) { return status >= 0 ? status : 1; }

}  // namespace

int main(int argc, char** argv) {
    char line[512];
    if (argc >= 4 && std::strcmp(argv[1], "--whole") == 0) {
        const double start = now_s();
        const Use use = measure_client(std::vector<std::string>(argv + 3, argv + argc), "/dev/null",
                                       "parallel.err", false);
        std::snprintf(line, sizeof line, "whole %d %.6f %.6f\n", use.status, use.cpu_s,
                      now_s() - start);
        if (!append_line(argv[2], line)) return 1;
        return exit_status(use.status);
    }
    const std::vector<std::string> client =
        argc == 4 ? client_argv(argv[2], argv[3]) : std::vector<std::string>{};
    if (client.empty()) {
        std::fprintf(stderr,
                     "usage: quilder_fleet_measure RESULTS "
                     "quilder|quilder-stdout|expect|pexpect|Net::Telnet|true HOST\n"
                     "       quilder_fleet_measure --whole RESULTS COMMAND...\n");
        return 2;
    }
    const std::string host = argv[3];
    const double start = now_s();
    const std::string output =
        std::strcmp(argv[2], "quilder-stdout") == 0 ? host + ".txt" : "/dev/null";
    const Use use = measure_client(client, output, host + ".err", true);
    const double end = now_s();
    std::snprintf(line, sizeof line, "%s %s %d %.6f %ld %.6f %.6f\n", argv[2], host.c_str(),
                  use.status, use.cpu_s, use.peak_kb, start, end);
    if (!append_line(argv[1], line)) return 1;
    return exit_status(use.status);
}
