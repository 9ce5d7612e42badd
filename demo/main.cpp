// quilder-demo [--more-erase=WAY] [script [option...]]: a first real session with nothing else
// set up. Makes a private network namespace, serves the simulated device (testbed/device_host.h)
// on 127.0.0.1:23 there and runs the built quilder with the bundled script (or the one given)
// against it, its output shown as it comes; the options after the script go to quilder, before
// the host (quilder-demo examples/backup.qs -P ' --More-- ' runs quilder -P ' --More-- '
// 127.0.0.1 examples/backup.qs). --more-erase, the demo's own and only before the script, says
// how the device erases its pager's prompt: backspaces (as it does unless told), carriage-return,
// erase-line, cursor-left or none (see MoreErasure). Ends with quilder's exit status; 1 when the
// demo itself cannot run.

#include "device/netns.h"
#include "testbed/device_host.h"
#include "testbed/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A script that does not match what the device says would wait for ever; the device closes an
// idle session and quilder then ends.
const int32_t DEVICE_IDLE_MS = 30000;
const int32_t ACCEPT_MS = 10000;
const int32_t RUN_LIMIT_MS = 120000;

const char MORE_ERASE_OPTION[] = "--more-erase=";

// What the advice of a failed private network begins with.
const char DEMO_OPENING[] =
    "The demo serves its device on port 23 of a network namespace of its own, so that it never\n"
    "touches this machine's network. The reason above says what stood in the way. Either run it\n"
    "as root (where there is no sudo, log in as root or use su):\n";

// What the device saw, for the closing line: "no connection", "no login", "a login, 2 commands
// and exit", "a login and 1 command, but no exit", ... A command is a line typed at the prompt
// that holds a word, other than the exit that ended the session.
std::string seen_by(const DeviceOutcome& outcome) {
    if (!outcome.accepted) return "no connection";
    if (!outcome.logged_in) return "no login";
    size_t commands = 0;
    for (const std::string& line : outcome.commands)
        if (line.find_first_not_of(' ') != std::string::npos) ++commands;
    // The session ends at its exit: the last line typed, and one of those counted.
    if (outcome.said_exit) --commands;
    const std::string counted =
        std::to_string(commands) + (commands == 1 ? " command" : " commands");
    if (outcome.said_exit)
        return commands == 0 ? "a login and exit" : "a login, " + counted + " and exit";
    return commands == 0 ? "a login, but no command and no exit"
                         : "a login and " + counted + ", but no exit";
}

}  // namespace

int main(int argc, char** argv) {
    int next = 1;
    MoreErasure erasure = MoreErasure::BACKSPACES;
    const size_t option_length = sizeof MORE_ERASE_OPTION - 1;
    if (next < argc && std::strncmp(argv[next], MORE_ERASE_OPTION, option_length) == 0) {
        if (more_erasure_named(argv[next] + option_length, &erasure) != 0) {
            std::fprintf(stderr,
                         "quilder-demo: %s: the way is backspaces, carriage-return, erase-line, "
                         "cursor-left or none\n",
                         argv[next]);
            return 1;
        }
        ++next;
    }
    const std::string script = next < argc ? argv[next] : QUILDER_DEMO_SCRIPT;
    if (access(script.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "quilder-demo: cannot read the script %s: %s\n", script.c_str(),
                     std::strerror(errno));
        return 1;
    }

    // Before the device's thread starts: a namespace is entered by a single-threaded process.
    std::string why;
    if (enter_private_network(&why) != 0) {
        std::fprintf(stderr, "quilder-demo: cannot make a private network namespace.\n%s\n\n%s",
                     why.c_str(),
                     private_network_advice(DEMO_OPENING, "build/dev/demo/quilder-demo").c_str());
        return 1;
    }
    DeviceHost device(23, DEVICE_IDLE_MS);
    device.set_more_erasure(erasure);
    if (!device.listening()) {
        std::fprintf(stderr, "quilder-demo: the device cannot listen on 127.0.0.1:23: %s\n",
                     std::strerror(errno));
        return 1;
    }
    device.start(ACCEPT_MS);

    std::vector<std::string> command = {QUILDER_BINARY};
    std::string shown = QUILDER_BINARY;
    for (int i = next + 1; i < argc; ++i) {
        command.emplace_back(argv[i]);
        shown += std::string(" '") + argv[i] + "'";
    }
    command.insert(command.end(), {"127.0.0.1", script});
    std::fprintf(stderr,
                 "quilder-demo: a simulated device listens on 127.0.0.1:23 in a private network.\n"
                 "quilder-demo: running %s 127.0.0.1 %s\n\n",
                 shown.c_str(), script.c_str());
    ProcessOptions options;
    options.stdout_to = StdoutTo::INHERITED;
    options.limit_ms = RUN_LIMIT_MS;
    const ProcessResult run = run_process(command, options);
    const DeviceOutcome& outcome = device.finish();

    if (!run.started) {
        std::fprintf(stderr, "quilder-demo: %s\n", run.errors.c_str());
        return 1;
    }
    if (run.timed_out) {
        std::fprintf(stderr, "\nquilder-demo: quilder did not end within %d s and was stopped\n",
                     RUN_LIMIT_MS / 1000);
        return 1;
    }
    if (run.term_signal != 0) {
        std::fprintf(stderr, "\nquilder-demo: quilder was ended by signal %d\n", run.term_signal);
        return 1;
    }
    std::fprintf(stderr, "\nquilder-demo: quilder ended with status %d; the device saw %s.\n",
                 run.exit_status, seen_by(outcome).c_str());
    return run.exit_status;
}
