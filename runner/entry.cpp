#include "runner/entry.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

constexpr size_t OUTPUT_BUFFER_SIZE = 5120;

// Static, so that it outlives everything that can still write to standard output, the flush at
// the process exit included. (Handed a null buffer, the C library would choose its own size.)
char output_buffer[OUTPUT_BUFFER_SIZE];

// The host argument, copied once before the script is read; kept until the process ends.
char* host_name = nullptr;

void set_up_standard_output() {
    if (isatty(STDOUT_FILENO) != 0)
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    else
        std::setvbuf(stdout, output_buffer, _IOFBF, OUTPUT_BUFFER_SIZE);
}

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
    std::fflush(stdout);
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
        std::printf("Data file %s error\n", argv[2]);
        return -1;
    }
    if (connection.connect_service(host_name, "telnet") != 0) {
        std::printf("Connection to %s failed.\n", host_name);
        return -1;
    }
    // Commands go out as their text and then CR LF; with Nagle's algorithm on, the second write
    // would wait for the host's acknowledgement of the first. A failure changes nothing else.
    connection.set_no_delay();

    catch_stop_signals();
    run_session(connection);
    return 0;
}

}  // namespace

int quilder_main(int argc, char** argv) {
    // Before anything is printed: the buffering cannot change once the stream is in use.
    set_up_standard_output();

    if (argc < 3) {
        std::printf("%s", kUsage);
        return 0;
    }

    const int status = run_script(argv);
    // The connection has been shut down and closed by now, as at every other end of the run.
    if (stop_signal != 0) end_by(stop_signal);
    return status;
}
