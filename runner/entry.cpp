#include "runner/entry.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "runner/output.h"
#include "runner/script.h"
#include "runner/session.h"
#include "sockets/buffered_socket.h"

namespace {

const char kUsage[] =
    "Quilder\n"
    "usage       : quilder hostname file\n"
    "file format : ( first and last \" removed )\n"
    "# comment to eol\n"
    "<\"pattern\"\n"
    ">\"command\"\n";

// The host argument, copied once before the script is read; kept until the process ends.
char* host_name = nullptr;

// The ways a person or a supervisor stops a session that waits for ever: Ctrl-C, a terminal that
// goes away, kill and timeout.
const int STOP_SIGNALS[] = {SIGINT, SIGHUP, SIGTERM};

void record_stop(int signal_number) { stop_signal = signal_number; }

// Catches the stop signals for the session: the handler only records the signal, and without
// SA_RESTART the receive that the session is blocked in fails at once. A signal that the program
// was started with ignored (nohup, a background job) stays ignored.
void catch_stop_signals() {
    for (const int signal_number : STOP_SIGNALS) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction stop {};
        stop.sa_handler = record_stop;
        sigemptyset(&stop.sa_mask);
        stop.sa_flags = 0;
        sigaction(signal_number, &stop, nullptr);
    }
}

// Ends the process by the signal that stopped the session, so that the parent sees that signal
// and not a status. What the session echoed is written out first: with standard output
// redirected, the end of it (the place where the script stuck) is still in the buffer.
[[noreturn]] void end_by(int signal_number) {
    standard_output.flush();
    for (const int s : STOP_SIGNALS) {
        struct sigaction current {};
        if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == record_stop)
            std::signal(s, SIG_DFL);
    }
    std::raise(signal_number);
    // Not reached while the default action of a stop signal ends the process.
    std::_Exit(128 + signal_number);
}

// The run from the connection object on: every path destroys the connection before it returns.
int run_script(char** argv) {
    BufferedSocket connection("TEL");
    host_name = strdup(argv[1]);
    if (host_name == nullptr) std::abort();

    if (load_script(argv[2]) != 0) {
        standard_output.put_format("Data file %s error\n", argv[2]);
        return -1;
    }
    if (connection.connect_service(host_name, "telnet") != 0) {
        standard_output.put_format("Connection to %s failed.\n", host_name);
        return -1;
    }
    // Several replies and commands may go out one after another between two receives; with
    // Nagle's algorithm on, each after the first would wait for the host's acknowledgement of the
    // one before. A failure changes nothing else.
    connection.set_no_delay();

    catch_stop_signals();
    run_session(connection);
    return 0;
}

}  // namespace

int quilder_main(int argc, char** argv) {
    set_up_standard_output();

    if (argc < 3) {
        standard_output.put_text(kUsage);
        standard_output.flush();
        return 0;
    }

    const int status = run_script(argv);
    // The connection has been shut down and closed by now, as at every other end of the run.
    if (stop_signal != 0) end_by(stop_signal);
    standard_output.flush();
    return status;
}
