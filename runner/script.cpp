#include "runner/script.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

Trigger* triggers = nullptr;
int32_t trigger_count = 0;

namespace {

// One read of a script line: at most SCRIPT_LINE_SIZE - 1 bytes and the terminating NUL.
constexpr int SCRIPT_LINE_SIZE = 256;

// Running out of memory while the script loads leaves no sensible session to run; the process
// ends at once instead of carrying on with a table that lacks entries.
[[noreturn]] void out_of_memory() { std::abort(); }

char* copy_text(const char* text) {
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy == nullptr) out_of_memory();
    std::memcpy(copy, text, size);
    return copy;
}

// Reads the next piece of a line into piece, the way a text-mode fgets into SCRIPT_LINE_SIZE
// bytes does: CR LF becomes LF as it is read, before the piece is cut, so a piece holds up to and
// including the next LF but at most SCRIPT_LINE_SIZE - 1 bytes. A CR that fills the last place
// of a piece is therefore still joined with the LF after it, exactly as in a file written with
// LF. A CR not followed by LF stays as it is. A NUL is stored like any other byte and does not
// end the piece; the piece's text, as a NUL-terminated string, simply ends there. The number of
// bytes stored, NULs included; 0 at the end of the file or on a read error (a piece interrupted
// by an error is dropped, as fgets drops it).
int32_t read_piece(std::FILE* file, char (&piece)[SCRIPT_LINE_SIZE]) {
    int length = 0;
    while (length < SCRIPT_LINE_SIZE - 1) {
        int byte = std::getc(file);
        if (byte == EOF) break;
        if (byte == '\r') {
            const int next = std::getc(file);
            if (next == '\n') {
                byte = '\n';
            } else if (next != EOF) {
                std::ungetc(next, file);
            }
        }
        piece[length++] = static_cast<char>(byte);
        if (byte == '\n') break;
    }
    piece[length] = '\0';
    return std::ferror(file) ? 0 : length;
}

bool is_directory(std::FILE* file) {
    struct stat status;
    return fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

void add_trigger(const char* pattern, const char* command, int32_t skip_lines) {
    // The array is resized to exactly the new count each time; guard the count and the byte size
    // so that neither can wrap.
    if (trigger_count == INT32_MAX ||
        static_cast<size_t>(trigger_count) + 1 > SIZE_MAX / sizeof(Trigger)) {
        out_of_memory();
    }
    const int32_t index = trigger_count;
    void* grown = std::realloc(triggers, (static_cast<size_t>(index) + 1) * sizeof(Trigger));
    if (grown == nullptr) out_of_memory();
    triggers = static_cast<Trigger*>(grown);

    Trigger& added = triggers[index];
    added.pattern = copy_text(pattern);
    strip_quotes(added.pattern);
    added.command = copy_text(command);
    strip_quotes(added.command);
    added.skip_lines = skip_lines;
    trigger_count = index + 1;
}

void strip_quotes(char* text) {
    char* first = std::strchr(text, '"');
    if (first == nullptr) return;
    char* last = std::strrchr(text, '"');
    // With a single quote, first == last and the content is empty.
    const size_t length = last > first ? static_cast<size_t>(last - first - 1) : 0;
    std::memmove(text, first + 1, length);
    text[length] = '\0';
}

int load_script(const char* path) { return load_script(path, nullptr, nullptr); }

int load_script(const char* path, PieceObserver observer, void* context) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return -1;
    // A directory opens but yields no bytes; running a session on it as an empty script would
    // report a failure as success.
    if (is_directory(file)) {
        std::fclose(file);
        errno = EISDIR;
        return -1;
    }

    char line[SCRIPT_LINE_SIZE];
    char pending_pattern[SCRIPT_LINE_SIZE];
    pending_pattern[0] = '\0';
    ScriptPiece piece{1, false, false, 0, line, ScriptPiece::IGNORED};
    while ((piece.length = read_piece(file, line)) > 0) {
        piece.use = ScriptPiece::IGNORED;
        if (line[0] == '<') {
            std::memcpy(pending_pattern, line, std::strlen(line) + 1);
            piece.use = ScriptPiece::PATTERN;
        } else if (line[0] == '>' && pending_pattern[0] != '\0') {
            add_trigger(pending_pattern, line, 1);
            pending_pattern[0] = '\0';
            piece.use = ScriptPiece::PAIRED_COMMAND;
        } else if (line[0] == '>') {
            piece.use = ScriptPiece::DROPPED_COMMAND;
        }
        if (observer == nullptr) continue;
        piece.continued = line[piece.length - 1] != '\n';
        observer(piece, context);
        piece.continuation = piece.continued;
        if (!piece.continued) ++piece.line;
    }
    std::fclose(file);
    return 0;
}
