// The fixed costs of a session and nothing else, as the benchmarks' yardstick for the program:
//   quilder_limit bulk ADDRESS
//       takes the stream one recv(2) of one byte at a time and writes each byte with
//       printf("%c") until the host closes;
//   quilder_limit rounds ADDRESS END REPLY
//       the same, and after each byte equal to the one byte of END, the prompt's last, sends
//       REPLY and then CR LF, in two sends.
// Connects to port 23 of ADDRESS (dotted IPv4) with Nagle's algorithm off, and fully buffers
// standard output in 5120 bytes, as the program does when its output is not a terminal.
// Exit status 0 after the host closed; 2 on a wrong command line; 1 when the connection fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

char output_buffer[5120];

int connect_to(const char* address) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(23);
    if (inet_pton(AF_INET, address, &peer.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void bulk(int fd) {
    char c;
    while (recv(fd, &c, 1, 0) == 1) std::printf("%c", c);
}

void rounds(int fd, char end, const char* reply) {
    const size_t length = std::strlen(reply);
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        std::printf("%c", c);
        if (c != end) continue;
        send(fd, reply, length, MSG_NOSIGNAL);
        send(fd, "\r\n", 2, MSG_NOSIGNAL);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    const bool is_bulk = argc == 3 && std::strcmp(argv[1], "bulk") == 0;
    const bool is_rounds = argc == 5 && std::strcmp(argv[1], "rounds") == 0 &&
                           std::strlen(argv[3]) == 1;
    if (!is_bulk && !is_rounds) {
        std::fprintf(stderr, "usage: quilder_limit bulk ADDRESS | rounds ADDRESS END REPLY\n");
        return 2;
    }
    const int fd = connect_to(argv[2]);
    if (fd < 0) {
        std::fprintf(stderr, "quilder_limit: cannot connect to %s:23\n", argv[2]);
        return 1;
    }
    if (is_bulk)
        bulk(fd);
    else
        rounds(fd, argv[3][0], argv[4]);
    close(fd);
    return 0;
}
