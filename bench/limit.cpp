// The least work a session client can do, as the benchmarks' yardstick: what socat does, and the
// answers.
//   quilder_limit bulk ADDRESS
//       receives whatever has arrived, up to a block of 4096 bytes (the program's own block), in
//       one recv(2), and writes the block to standard output in one write(2), until the host
//       closes;
//   quilder_limit rounds ADDRESS END REPLY
//       the same, and for each byte equal to the one byte of END (the prompt's last) in a block,
//       sends REPLY and CR LF together in one send. Into a file or a pipe the answers go first
//       and the block is written after them; into a terminal the block is written up to and
//       including that byte before its answer goes out, as the program must do there (the echo
//       of the byte that completes a pattern shows before the command is sent), and the rest
//       after the last answer;
//   quilder_limit rounds-answer-first ADDRESS END REPLY
//       rounds, with the answers first also into a terminal: the least work without that order,
//       for comparison.
// No telnet negotiation, no line state, no search beyond one byte. Connects to port 23 of ADDRESS
// (dotted IPv4) with Nagle's algorithm off. Exit status 0 after the host closed; 2 on a wrong
// command line; 1 when the connection or a write fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr size_t BLOCK = 4096;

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

bool write_all(const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = write(1, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Receives and writes block by block; with answer set, sends it for each end byte, after the
// block's bytes up to that one have been written when echo_first is set, else before the block
// is written.
bool relay(int fd, char end, const std::string* answer, bool echo_first) {
    char block[BLOCK];
    for (;;) {
        const ssize_t got = recv(fd, block, sizeof block, 0);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        const char* const stop = block + got;
        const char* written = block;
        for (const char* at = block; answer != nullptr && at < stop; ++at) {
            at = static_cast<const char*>(std::memchr(at, end, static_cast<size_t>(stop - at)));
            if (at == nullptr) break;
            if (echo_first) {
                if (!write_all(written, static_cast<size_t>(at + 1 - written))) return false;
                written = at + 1;
            }
            send(fd, answer->data(), answer->size(), MSG_NOSIGNAL);
        }
        if (!write_all(written, static_cast<size_t>(stop - written))) return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool is_bulk = argc == 3 && std::strcmp(argv[1], "bulk") == 0;
    const bool answer_first = argc == 5 && std::strcmp(argv[1], "rounds-answer-first") == 0;
    const bool is_rounds = argc == 5 && std::strlen(argv[3]) == 1 &&
                           (answer_first || std::strcmp(argv[1], "rounds") == 0);
    if (!is_bulk && !is_rounds) {
        std::fprintf(stderr,
                     "usage: quilder_limit bulk ADDRESS | rounds ADDRESS END REPLY"
                     " | rounds-answer-first ADDRESS END REPLY\n");
        return 2;
    }
    const int fd = connect_to(argv[2]);
    if (fd < 0) {
        std::fprintf(stderr, "quilder_limit: cannot connect to %s:23\n", argv[2]);
        return 1;
    }
    const std::string answer = is_rounds ? std::string(argv[4]) + "\r\n" : std::string();
    const bool echo_first = is_rounds && !answer_first && isatty(STDOUT_FILENO) != 0;
    const bool ok =
        relay(fd, is_rounds ? argv[3][0] : '\0', is_rounds ? &answer : nullptr, echo_first);
    close(fd);
    return ok ? 0 : 1;
}
