#include "runner/entry.h"

#include <unistd.h>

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

}  // namespace

int quilder_main(int argc, char** argv) {
    // Before anything is printed: the buffering cannot change once the stream is in use.
    set_up_standard_output();

    if (argc < 3) {
        std::printf("%s", kUsage);
        return 0;
    }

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

    run_session(connection);
    return 0;
}
