// The nightly backup of a fleet, quilder beside the peers: for each size N (200 and 1000) and
// each client (quilder, expect with telnet, pexpect with telnet, Net::Telnet, and parallel
// alone: the floor), in a fresh folder,
//     quilder-device --fleet N -- parallel -j 100 quilder_fleet_measure ... :::: $HOSTS
// ($HOSTS: the file that quilder-device names in $QUILDER_FLEET_HOSTS), with quilder-device
// and quilder of this build; each job is one client's backup of one device (bench/peers/backup.*
// for the peers; quilder runs the README's fleet line). Every run is checked: each of the N
// devices has one result line of status 0 and a transcript that holds the whole listing followed
// by the logout. Each (client, N) is repeated, the clients' order rotating; the figures are
// medians of the runs:
//   wall:  parallel's run as a whole (fleet_measure.cpp --whole); span: the first job's start to
//          the last one's end;
//   cpu:   the sum over the jobs of the client's user and system time with what it waited for
//          (the telnet client of expect and pexpect); all cpu: parallel's with all it ran;
//   peak:  the sum over the jobs of the client's own peak resident size (VmHWM at its exit;
//          for expect and pexpect without their telnet client);
//   job:   the median of the jobs' times; in flight: the most jobs running at once (where it
//          stays below -j, parallel's start of the jobs sets the pace, not the clients).
// Exit status 0 when every run was whole and the targets hold, 1 otherwise, 2 on a bad command
// line.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "testbed/process.h"

namespace {

enum class Kind {
    quilder,
    peer,
    // quilder's line without -o, standard output redirected to the transcript as the peers'
    // versions write theirs (no temporary file, no sync, no last good file kept): what the safe
    // replace of -o costs. Not judged.
    variant,
    // Each job runs /bin/true in place of a client: what parallel, the shell and the measure cost
    // alone, the floor of every client's wall time. Not judged; no transcript.
    floor,
};

struct Client {
    const char* name;
    const char* job;    // its name on quilder_fleet_measure's command line
    const char* needs;  // a file that must exist for the client to run
    Kind kind;
};

const Client CLIENTS[] = {
    {"quilder", "quilder", QUILDER_BINARY, Kind::quilder},
    {"quilder > H.txt", "quilder-stdout", QUILDER_BINARY, Kind::variant},
    {"expect", "expect", "/usr/bin/expect", Kind::peer},
    {"pexpect", "pexpect", "/usr/lib/python3/dist-packages/pexpect/__init__.py", Kind::peer},
    {"Net::Telnet", "Net::Telnet", "/usr/share/perl5/Net/Telnet.pm", Kind::peer},
    {"parallel alone", "true", "/bin/true", Kind::floor},
};

constexpr double CPU_TARGET = 5;  // quilder's cpu at least this many times below the peer's

// One job's line of the results file (see fleet_measure.cpp).
struct Job {
    std::string client, host;
    int status = -1;
    double cpu_s = 0;
    long peak_kb = 0;
    double start_s = 0, end_s = 0;
};

// What one run of the fleet gave, and what was wrong with it.
struct FleetRun {
    bool ok = false;
    std::string problem;  // why ok is false
    double wall_s = 0, span_s = 0, cpu_s = 0, all_cpu_s = 0;
    double job_s = 0;       // the median of the jobs' times
    double in_flight = 0;   // the most jobs running at once
    double peak_kb = 0;     // the sum of the jobs' peaks
    int whole_status = -1;  // parallel's: the number of jobs that failed
};

// The results file: the jobs' lines by host, and the whole run's line. False (with why) on a line
// that cannot be read or a host that has more than one.
bool read_results(const std::string& path, std::map<std::string, Job>& jobs, FleetRun& run,
                  bool& have_whole, std::string& why) {
    std::ifstream in(path);
    have_whole = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first == "whole") {
            fields >> run.whole_status >> run.all_cpu_s >> run.wall_s;
            if (!fields) {
                why = "a line that cannot be read: \"" + line + "\"";
                return false;
            }
            have_whole = true;
            continue;
        }
        Job job;
        job.client = first;
        fields >> job.host >> job.status >> job.cpu_s >> job.peak_kb >> job.start_s >> job.end_s;
        if (!fields) {
            why = "a line that cannot be read: \"" + line + "\"";
            return false;
        }
        if (!jobs.emplace(job.host, job).second) {
            why = job.host + " has two lines";
            return false;
        }
    }
    return true;
}

// The device addresses of a fleet of n: 127.0.0.2 onwards, as quilder-device --fleet gives them.
std::vector<std::string> fleet_hosts(int n) {
    std::vector<std::string> hosts;
    for (uint32_t a = (127u << 24) + 2; hosts.size() < static_cast<size_t>(n); ++a)
        hosts.push_back(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                        std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255));
    return hosts;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A transcript is whole when, without its CRs and each line's trailing blanks (the clean copy of
// quilder -c drops them), it holds the device's whole listing followed by the prompt and the
// echo of the logout.
bool transcript_whole(const std::string& transcript, const std::string& expected_end) {
    std::string clean;
    clean.reserve(transcript.size());
    for (const char ch : transcript) {
        if (ch == '\r') continue;
        if (ch == '\n')
            while (!clean.empty() && (clean.back() == ' ' || clean.back() == '\t'))
                clean.pop_back();
        clean += ch;
    }
    return clean.find(expected_end) != std::string::npos;
}

struct Options {
    int repetitions = 3;
    std::vector<int> sizes = {200, 1000};
    int jobs = 100;
    std::string clients;  // empty: all; else names separated by commas
    bool keep = false;    // keep the runs' folders
    std::string under;    // the folder the runs' folders are made in; empty: the temporary one
};

// The file system that holds path, as a line for the report: its device, its type and, for ext4,
// whether it has a journal. On ext4 without a journal, a hundred jobs that sync and rename in one
// folder at once spend most of their system time spinning on the folder's lock; with one, the
// same syncs cost a tenth of a millisecond a job. The figures of -o depend on it.
std::string file_system_of(const std::string& path) {
    std::error_code failed;
    const std::string real = std::filesystem::canonical(path, failed).string();
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, type, best_device, best_point, best_type;
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        fields >> device >> point >> type;
        const bool holds =
            real == point || point == "/" || real.compare(0, point.size() + 1, point + "/") == 0;
        if (fields && holds && point.size() >= best_point.size()) {
            best_device = device;
            best_point = point;
            best_type = type;
        }
    }
    std::string said = best_device + " on " + best_point + ", " + best_type;
    if (best_type == "ext4") {
        const std::string name = std::filesystem::path(best_device).filename().string();
        const bool journal = std::filesystem::exists("/proc/fs/jbd2/" + name + "-8", failed);
        said += journal ? " with a journal" : " without a journal";
    }
    return said;
}

// One run of the fleet of n for client in the fresh folder dir; the jobs' lines are checked
// against the fleet's hosts and their transcripts.
FleetRun run_fleet(const Client& client, int n, const Options& o, const std::string& dir,
                   const std::string& expected_end) {
    FleetRun run;
    std::error_code failed;
    std::filesystem::create_directories(dir, failed);
    std::filesystem::copy_file(QUILDER_EXAMPLES "/save-config.qs", dir + "/save-config.qs", failed);
    if (failed || chdir(dir.c_str()) != 0) {
        run.problem = "cannot make " + dir;
        return run;
    }
    const std::string results = dir + "/results.txt";
    // The shell adds the hosts file that quilder-device names in the environment, as the
    // README's line does.
    const std::vector<std::string> argv = {QUILDER_DEVICE_BINARY,
                                           "--fleet",
                                           std::to_string(n),
                                           "--",
                                           "/bin/sh",
                                           "-c",
                                           "exec \"$@\" \"$QUILDER_FLEET_HOSTS\"",
                                           "sh",
                                           QUILDER_FLEET_MEASURE,
                                           "--whole",
                                           results,
                                           "/usr/bin/parallel",
                                           "-j",
                                           std::to_string(o.jobs),
                                           QUILDER_FLEET_MEASURE,
                                           results,
                                           client.job,
                                           "::::"};
    ProcessOptions options;
    options.stdout_into(dir + "/fleet.out");
    options.stderr_file = dir + "/fleet.err";
    options.memory = MemoryWatch::NONE;
    options.limit_ms = 3600000;
    const ProcessResult fleet = run_process(argv, options);
    if (chdir("/") != 0) {
        run.problem = "cannot leave " + dir;
        return run;
    }

    std::map<std::string, Job> jobs;
    bool have_whole = false;
    if (!read_results(results, jobs, run, have_whole, run.problem)) return run;
    std::vector<std::string> failures, incomplete, missing;
    double first = 0, last = 0;
    std::vector<double> times;
    std::vector<std::pair<double, int>> starts_and_ends;
    for (const std::string& host : fleet_hosts(n)) {
        const auto job = jobs.find(host);
        if (job == jobs.end() || job->second.client != client.job) {
            missing.push_back(host);
            continue;
        }
        const Job& j = job->second;
        if (j.status != 0)
            failures.push_back(host + " (" + std::to_string(j.status) + ")");
        else if (client.kind != Kind::floor &&
                 !transcript_whole(read_file(dir + "/" + host + ".txt"), expected_end))
            incomplete.push_back(host);
        run.cpu_s += j.cpu_s;
        run.peak_kb += static_cast<double>(j.peak_kb);
        first = first == 0 ? j.start_s : std::min(first, j.start_s);
        last = std::max(last, j.end_s);
        times.push_back(j.end_s - j.start_s);
        starts_and_ends.emplace_back(j.start_s, 1);
        starts_and_ends.emplace_back(j.end_s, -1);
    }
    run.span_s = last - first;
    run.job_s = median(times);
    // An end sorts before a start at the same time.
    std::sort(starts_and_ends.begin(), starts_and_ends.end());
    int running = 0;
    for (const auto& event : starts_and_ends) {
        running += event.second;
        run.in_flight = std::max(run.in_flight, static_cast<double>(running));
    }
    const auto some = [](const std::vector<std::string>& hosts) {
        std::string text;
        for (size_t i = 0; i < hosts.size() && i < 3; ++i) text += (i > 0 ? ", " : "") + hosts[i];
        return std::to_string(hosts.size()) + " (" + text + (hosts.size() > 3 ? ", ..." : "") + ")";
    };
    std::string why;
    if (fleet.exit_status != 0) {
        std::string said;
        std::getline(std::ifstream(options.stderr_file), said);
        why += "; quilder-device --fleet ended with " + std::to_string(fleet.exit_status) +
               (said.empty() ? "" : ": " + said);
    }
    if (!have_whole)
        why += "; no line of parallel's run";
    else if (run.whole_status != 0)
        why += "; parallel ended with " + std::to_string(run.whole_status);
    if (!missing.empty()) why += "; hosts without a result: " + some(missing);
    if (!failures.empty()) why += "; failed: " + some(failures);
    if (!incomplete.empty()) why += "; transcripts incomplete: " + some(incomplete);
    run.ok = why.empty();
    run.problem = run.ok ? "" : why.substr(2);
    return run;
}

struct Figures {
    const Client* client = nullptr;
    int runs = 0, failed_runs = 0;
    // Medians of the runs.
    double wall_s = 0, span_s = 0, cpu_s = 0, all_cpu_s = 0, peak_kb = 0, job_s = 0, in_flight = 0;
};

Figures figures_of(const Client& client, const std::vector<FleetRun>& runs) {
    Figures f;
    f.client = &client;
    std::vector<double> wall, span, cpu, all_cpu, peak, job, in_flight;
    for (const FleetRun& r : runs) {
        ++f.runs;
        if (!r.ok) {
            ++f.failed_runs;
            continue;
        }
        wall.push_back(r.wall_s);
        span.push_back(r.span_s);
        cpu.push_back(r.cpu_s);
        all_cpu.push_back(r.all_cpu_s);
        peak.push_back(r.peak_kb);
        job.push_back(r.job_s);
        in_flight.push_back(r.in_flight);
    }
    f.wall_s = median(wall);
    f.span_s = median(span);
    f.cpu_s = median(cpu);
    f.all_cpu_s = median(all_cpu);
    f.peak_kb = median(peak);
    f.job_s = median(job);
    f.in_flight = median(in_flight);
    return f;
}

void print_size(int n, int jobs, const std::vector<Figures>& figures) {
    std::printf("%d devices, parallel -j %d\n", n, jobs);
    std::printf("  %-16s %5s %7s %9s %9s %9s %12s %12s %12s %9s %8s %10s\n", "client", "runs",
                "failed", "wall (s)", "span (s)", "cpu (s)", "cpu/host ms", "all cpu (s)",
                "peak sum MiB", "cpu/quilder", "job (s)", "in flight");
    double quilder_cpu = 0;
    for (const Figures& f : figures)
        if (f.client->kind == Kind::quilder) quilder_cpu = f.cpu_s;
    for (const Figures& f : figures)
        std::printf("  %-16s %5d %7d %9.3f %9.3f %9.3f %12.2f %12.3f %12.1f %9.2f %8.3f %10.0f\n",
                    f.client->name, f.runs, f.failed_runs, f.wall_s, f.span_s, f.cpu_s,
                    f.cpu_s / n * 1000, f.all_cpu_s, f.peak_kb / 1024,
                    quilder_cpu > 0 ? f.cpu_s / quilder_cpu : 0.0, f.job_s, f.in_flight);
    std::fflush(stdout);
}

// The two targets at one size, as lines of the report; ok turns false where one does not hold.
std::vector<std::string> judge(int n, const std::vector<Figures>& figures, bool& ok) {
    std::vector<std::string> lines;
    const Figures* q = nullptr;
    const Figures *least_cpu = nullptr, *least_wall = nullptr;
    for (const Figures& f : figures) {
        if (f.client->kind == Kind::quilder) q = &f;
        if (f.client->kind != Kind::peer || f.failed_runs > 0) continue;
        if (least_cpu == nullptr || f.cpu_s < least_cpu->cpu_s) least_cpu = &f;
        if (least_wall == nullptr || f.wall_s < least_wall->wall_s) least_wall = &f;
    }
    char line[320];
    const std::string where = std::to_string(n) + " devices: ";
    if (q == nullptr || least_cpu == nullptr) {
        lines.push_back(where + "not judged: quilder or every peer missing or failed");
        ok = false;
        return lines;
    }
    if (q->failed_runs > 0) {
        std::snprintf(line, sizeof line, "%squilder failed in %d of %d runs: FAILS", where.c_str(),
                      q->failed_runs, q->runs);
        lines.push_back(line);
        ok = false;
        return lines;
    }
    const double below = least_cpu->cpu_s / q->cpu_s;
    std::snprintf(line, sizeof line,
                  "%stotal cpu %.3f s, %.2fx below %s's %.3f s (the least of the peers; target "
                  "%.0fx): %s",
                  where.c_str(), q->cpu_s, below, least_cpu->client->name, least_cpu->cpu_s,
                  CPU_TARGET, below >= CPU_TARGET ? "holds" : "FAILS");
    lines.push_back(line);
    for (const Figures& f : figures)
        if (f.client->kind == Kind::variant && f.failed_runs == 0) {
            std::snprintf(line, sizeof line,
                          "%s%s: total cpu %.3f s, %.2fx below %s's (without -o's safe replace, "
                          "as the peers write; not judged)",
                          where.c_str(), f.client->name, f.cpu_s, least_cpu->cpu_s / f.cpu_s,
                          least_cpu->client->name);
            lines.push_back(line);
        }
    const double wall = q->wall_s / least_wall->wall_s;
    // The floor of both: parallel running no client.
    std::string floor;
    for (const Figures& f : figures)
        if (f.client->kind == Kind::floor && f.failed_runs == 0)
            floor = ", parallel alone " + std::to_string(f.wall_s).substr(0, 5) + " s";
    std::snprintf(line, sizeof line,
                  "%swall %.3f s, %.2fx %s's %.3f s (the fastest peer; target at most 1x%s): %s",
                  where.c_str(), q->wall_s, wall, least_wall->client->name, least_wall->wall_s,
                  floor.c_str(), wall <= 1 ? "holds" : "FAILS");
    lines.push_back(line);
    ok = ok && below >= CPU_TARGET && wall <= 1;
    return lines;
}

std::vector<int> parse_sizes(const std::string& text) {
    std::vector<int> sizes;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        const int n = std::atoi(item.c_str());
        if (n < 1 || n > 1000) return {};
        sizes.push_back(n);
    }
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool usage_error = false;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (has_value && std::strcmp(argv[i], "--repetitions") == 0)
            o.repetitions = std::atoi(argv[++i]);
        else if (has_value && std::strcmp(argv[i], "--sizes") == 0)
            o.sizes = parse_sizes(argv[++i]);
        else if (has_value && std::strcmp(argv[i], "--jobs") == 0)
            o.jobs = std::atoi(argv[++i]);
        else if (has_value && std::strcmp(argv[i], "--clients") == 0)
            o.clients = argv[++i];
        else if (has_value && std::strcmp(argv[i], "--folder") == 0)
            o.under = argv[++i];
        else if (std::strcmp(argv[i], "--keep") == 0)
            o.keep = true;
        else
            usage_error = true;
    }
    if (usage_error || o.repetitions < 1 || o.sizes.empty() || o.jobs < 1) {
        std::fprintf(stderr,
                     "usage: quilder_fleet_bench [--repetitions N] [--sizes LIST] [--jobs J]"
                     " [--clients NAMES] [--folder DIR] [--keep]\n"
                     "  each client backs up each fleet N times (3); --sizes: the fleets' sizes,\n"
                     "  1 to 1000 (\"200,1000\"); --jobs: parallel's -j (100); --clients: just\n"
                     "  these clients (\"quilder,expect\"); --folder: where the runs' folders are\n"
                     "  made (the temporary folder); --keep: keep the runs' folders\n");
        return 2;
    }
    if (access("/usr/bin/parallel", X_OK) != 0) {
        std::fprintf(stderr,
                     "quilder_fleet_bench: GNU parallel is missing (apt-get install parallel)\n");
        return 1;
    }
    // Absolute: each run works in its own folder, and the runs' paths must hold from there.
    std::error_code no_folder;
    const std::filesystem::path under = std::filesystem::absolute(
        o.under.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(o.under),
        no_folder);
    std::string folder = (under / "quilder-fleet-bench-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) {
        std::fprintf(stderr, "quilder_fleet_bench: cannot make %s: %s\n", folder.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const std::string expected_end =
        read_file(QUILDER_EXAMPLES "/devices/demo-running-config.txt") + "demo-router# exit";
    std::vector<const Client*> clients;
    for (const Client& client : CLIENTS) {
        if (!named_in(client.name, o.clients)) continue;
        if (access(client.needs, F_OK) != 0) {
            std::printf("%s is missing (%s): not run\n", client.name, client.needs);
            continue;
        }
        clients.push_back(&client);
    }
    std::printf(
        "The nightly backup of a fleet through parallel -j %d; medians over the runs.\n"
        "wall: parallel's run; span: first job's start to last job's end; cpu: the clients' "
        "user and\nsystem time with what they waited for, summed; all cpu: parallel's with all "
        "it ran; peak sum:\nthe clients' VmHWM, summed; cpu/quilder: the client's cpu over "
        "quilder's;\njob: a job's time, the median of the run's; in flight: the most jobs "
        "running at once.\n",
        o.jobs);
    std::printf("The runs' folders are made on %s.\n\n", file_system_of(folder).c_str());

    bool ok = true;
    std::vector<std::string> verdicts, rows;
    for (const int n : o.sizes) {
        std::vector<std::vector<FleetRun>> runs(clients.size());
        for (int r = 0; r < o.repetitions; ++r) {
            for (size_t k = 0; k < clients.size(); ++k) {
                const size_t i = (k + static_cast<size_t>(r)) % clients.size();
                // A path without blanks: parallel passes it through the shell.
                std::string name = clients[i]->job;
                std::replace(name.begin(), name.end(), ':', '-');
                const std::string dir =
                    folder + "/" + name + "-" + std::to_string(n) + "-" + std::to_string(r + 1);
                const FleetRun run = run_fleet(*clients[i], n, o, dir, expected_end);
                if (!run.ok) {
                    std::printf("%d devices, %s, run %d: %s\n", n, clients[i]->name, r + 1,
                                run.problem.c_str());
                    ok = false;
                }
                runs[i].push_back(run);
                std::error_code ignored;
                if (!o.keep) std::filesystem::remove_all(dir, ignored);
            }
        }
        std::vector<Figures> figures;
        for (size_t i = 0; i < clients.size(); ++i)
            figures.push_back(figures_of(*clients[i], runs[i]));
        print_size(n, o.jobs, figures);
        std::printf("\n");
        for (const std::string& v : judge(n, figures, ok)) verdicts.push_back(v);
        for (const Figures& f : figures) {
            char row[256];
            std::snprintf(row, sizeof row,
                          "| %d | %s | %.2f | %.2f | %.2f | %.2f | %.0f | %d of %d |", n,
                          f.client->name, f.wall_s, f.span_s, f.cpu_s, f.all_cpu_s,
                          f.peak_kb / 1024, f.failed_runs, f.runs);
            rows.push_back(row);
        }
    }
    std::printf("Targets:\n");
    for (const std::string& v : verdicts) std::printf("  %s\n", v.c_str());
    std::printf(
        "\nMedians (markdown):\n\n| devices | client | wall (s) | span (s) | cpu (s) | all cpu (s) "
        "| peak sum (MiB) | failed runs |\n|---|---|---|---|---|---|---|---|\n");
    for (const std::string& row : rows) std::printf("%s\n", row.c_str());
    std::error_code ignored;
    if (o.keep)
        std::printf("\nthe runs' folders: %s\n", folder.c_str());
    else
        std::filesystem::remove_all(folder, ignored);
    return ok ? 0 : 1;
}
