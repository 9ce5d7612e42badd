// fetch HOST PATH OUTFILE: gets PATH from the web server on HOST, reached by the service name
// "http" (port 80), with one HTTP/1.0 request, and stores the body of a 2xx answer in OUTFILE.
// While the body comes in, standard error shows a progress line, updated after every block.
//
// Exit status: 0 when the whole body was stored; 1 when the connection, the answer or the file
// failed (a message on standard error says which); 2 for a wrong command line.

#include <strings.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <quilder/sockets/buffered_socket.h>
#include <quilder/sockets/stdio_file.h>

namespace {

// The body's announced length, -1 when the server gave none. A reporter receives no data of its
// caller's besides the context value, so what it shows beside the count is kept here.
long long expected_bytes = -1;

// Reports come as "#count" after each block of the transfer, the first with 0.
void show_progress(int32_t context, const char* text) {
    if (context != TRANSFER_PROGRESS || text[0] != '#') return;
    const long long received = std::strtoll(text + 1, nullptr, 10);
    if (expected_bytes > 0) {
        std::fprintf(stderr, "\rfetch: %lld of %lld bytes (%lld%%)", received, expected_bytes,
                     received * 100 / expected_bytes);
    } else {
        std::fprintf(stderr, "\rfetch: %lld bytes", received);
    }
}

// The output file, noting a write that did not take every byte: the transfer hands blocks on
// without looking at the result.
class OutputFile : public StdioFile {
public:
    explicit OutputFile(const char* path) : StdioFile(path, "w") {}
    int32_t write_bytes(const char* data, int32_t count) override {
        const int32_t written = StdioFile::write_bytes(data, count);
        if (written != count) write_failed = true;
        return written;
    }
    bool write_failed = false;
};

// A host or path goes into the request as it is, so it must not hold blanks or control bytes
// (a CR LF in it would add lines to the request).
bool is_request_word(const char* text) {
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text) {
        const auto byte = static_cast<unsigned char>(*text);
        if (byte <= ' ' || byte == 127) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fetch HOST PATH OUTFILE\n");
        return 2;
    }
    const char* host = argv[1];
    const char* path = argv[2];
    const char* output_path = argv[3];
    if (!is_request_word(host) || path[0] != '/' || !is_request_word(path)) {
        std::fprintf(stderr,
                     "fetch: HOST and PATH may not hold blanks or control characters, "
                     "and PATH begins with /\n");
        return 2;
    }

    BufferedSocket server("HTTP");
    if (server.connect_service(host, "http") != 0) {
        std::fprintf(stderr, "fetch: cannot connect to %s\n", host);
        return 1;
    }
    const std::string request =
        std::string("GET ") + path + " HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    const auto request_size = static_cast<int32_t>(request.size());
    if (server.send_all(request.data(), request_size) != request_size) {
        std::fprintf(stderr, "fetch: sending the request to %s failed\n", host);
        return 1;
    }

    // The status line and the header lines; the bytes of the body that came with them stay in
    // the socket's buffer, where the transfer takes them first.
    char line[BufferedSocket::BUFFER_SIZE];
    int status = 0;
    if (server.receive_line(line, sizeof line) != 0 ||
        std::sscanf(line, "HTTP/%*d.%*d %d", &status) != 1) {
        std::fprintf(stderr, "fetch: %s gave no HTTP answer\n", host);
        return 1;
    }
    if (status < 200 || status > 299) {
        std::fprintf(stderr, "fetch: %s answered: %s\n", host, line);
        return 1;
    }
    for (;;) {
        if (server.receive_line(line, sizeof line) != 0) {
            std::fprintf(stderr, "fetch: the answer from %s ended in its header\n", host);
            return 1;
        }
        if (line[0] == '\0') break;
        static const char length_field[] = "Content-Length:";
        if (strncasecmp(line, length_field, sizeof length_field - 1) == 0) {
            expected_bytes = std::strtoll(line + sizeof length_field - 1, nullptr, 10);
        }
    }

    OutputFile output(output_path);
    if (!output.is_open()) {
        std::fprintf(stderr, "fetch: cannot write %s: %s\n", output_path, std::strerror(errno));
        return 1;
    }
    server.set_reporter(show_progress);
    const int32_t received = server.receive_blocks(output);
    std::fputc('\n', stderr);

    if (output.close() != 0 || output.write_failed) {
        std::fprintf(stderr, "fetch: writing %s failed\n", output_path);
        return 1;
    }
    if (expected_bytes >= 0 && received != expected_bytes) {
        std::fprintf(stderr, "fetch: the connection ended after %d of %lld bytes\n", received,
                     expected_bytes);
        return 1;
    }
    return 0;
}
