// quilder_consumer PORT: greets the peer on 127.0.0.1:PORT with one line, prints the line that
// comes back and the port of the "http" service. Status 0 when both lines went through.

#include <cstdio>
#include <cstdlib>

#include <quilder/sockets/buffered_socket.h>
#include <quilder/sockfuncs/services.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    BufferedSocket peer("PEER");
    if (peer.connect("127.0.0.1", static_cast<int32_t>(std::atoi(argv[1]))) != 0) return 1;
    if (peer.send_line("hello from the consumer") != 0) return 1;
    char line[256];
    if (peer.receive_line(line, sizeof line) != 0) return 1;
    std::printf("peer said: %s\nhttp is port %d\n", line, static_cast<int>(service_port("http")));
    return 0;
}
