#include "runner/script.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

Trigger* triggers = nullptr;
int32_t trigger_count = 0;

namespace {

// One read of a script line: at most SCRIPT_LINE_SIZE - 1 bytes and the terminating NUL.
constexpr int SCRIPT_LINE_SIZE = SCRIPT_PIECE_SIZE + 1;

// Running out of memory while the script loads leaves no sensible session to run; the process
// ends at once instead of carrying on with a table that lacks entries.
[[noreturn]] void out_of_memory() { std::abort(); }

}  // namespace

// A block of texts: its header, then its bytes. Blocks are chained from the newest back. A block
// is large enough for the C library to map it on its own: its pages cost memory only once texts
// are written to them, and the array of records, left alone in the heap, can mostly grow where it
// stands.
struct TriggerTexts {
    TriggerTexts* previous;
    size_t size;  // bytes after the header
    size_t used;
};

namespace {

// What the loader keeps beside the table's globals: the room of the array it grew last, and the
// blocks that hold the texts.
class TableStore {
public:
    // Makes room for one more record: the array grows by half its size, from 16 records on.
    void make_room() {
        const int32_t room = triggers == grown_table ? grown_room : trigger_count;
        if (trigger_count < room) return;
        if (room == INT32_MAX) out_of_memory();
        const int32_t wanted = room < 16 ? 16 : room + std::min(room / 2, INT32_MAX - room);
        if (static_cast<size_t>(wanted) > SIZE_MAX / sizeof(Trigger)) out_of_memory();
        void* grown = std::realloc(triggers, static_cast<size_t>(wanted) * sizeof(Trigger));
        if (grown == nullptr) out_of_memory();
        triggers = static_cast<Trigger*>(grown);
        grown_table = triggers;
        grown_room = wanted;
    }

    // A copy of text, cut down by strip_quotes, among the kept texts; only the cut-down text and
    // its NUL stay taken. A text equal to same (the text of the same kind of the record before, or
    // null) is not kept twice: same is given back instead. Scripts repeat their prompts and
    // commands.
    char* keep_stripped(const char* text, char* same) {
        const size_t size = std::strlen(text) + 1;
        char* copy = text_room(size);
        std::memcpy(copy, text, size);
        strip_quotes(copy);
        if (same != nullptr && std::strcmp(copy, same) == 0) return same;
        newest_texts->used += std::strlen(copy) + 1;
        return copy;
    }

    // The script lines of the pattern and the command of the record at index, as the loader
    // read them; 0 unknown.
    void set_lines(int32_t index, int32_t pattern, int32_t command) {
        const auto at = static_cast<size_t>(index);
        if (lines.size() <= at) lines.resize(at + 1, {0, 0});
        lines[at] = {pattern, command};
    }
    int32_t pattern_line(int32_t index) const { return line_of(index).first; }
    int32_t command_line(int32_t index) const { return line_of(index).second; }

    // Hands over every block filled so far; texts kept later go into new blocks.
    TriggerTexts* take_texts() {
        TriggerTexts* taken = newest_texts;
        newest_texts = nullptr;
        return taken;
    }

private:
    static char* text_bytes(TriggerTexts* block) { return reinterpret_cast<char*>(block + 1); }

    // Room for size bytes at the end of the newest block, which a new block gives when it lacks
    // it.
    char* text_room(size_t size) {
        if (newest_texts == nullptr || newest_texts->size - newest_texts->used < size) {
            const size_t block_size = std::max(size, static_cast<size_t>(TEXT_BLOCK_SIZE));
            if (block_size > SIZE_MAX - sizeof(TriggerTexts)) out_of_memory();
            auto* block =
                static_cast<TriggerTexts*>(std::malloc(sizeof(TriggerTexts) + block_size));
            if (block == nullptr) out_of_memory();
            *block = TriggerTexts{newest_texts, block_size, 0};
            newest_texts = block;
        }
        return text_bytes(newest_texts) + newest_texts->used;
    }

    // The room counts only while triggers still points at the array it was made for: the table's
    // globals are open to every part of the program (a test may take the table away or put one
    // of its own in place).
    const Trigger* grown_table = nullptr;
    int32_t grown_room = 0;
    TriggerTexts* newest_texts = nullptr;
    std::pair<int32_t, int32_t> line_of(int32_t index) const {
        const auto at = static_cast<size_t>(index);
        return index >= 0 && at < lines.size() ? lines[at] : std::pair<int32_t, int32_t>{0, 0};
    }

    std::vector<std::pair<int32_t, int32_t>> lines;
};

TableStore table_store;

// Reads the next piece of a line into piece, as load_script reads its lines (runner/script.h):
// getc by getc, joining CR LF before the piece is cut. The number of bytes stored, NULs included;
// 0 at the end of the file or on a read error (a piece interrupted by an error is dropped).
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
    table_store.make_room();
    const Trigger* before = trigger_count > 0 ? &triggers[trigger_count - 1] : nullptr;
    Trigger& added = triggers[trigger_count];
    added.pattern =
        table_store.keep_stripped(pattern, before != nullptr ? before->pattern : nullptr);
    added.command =
        table_store.keep_stripped(command, before != nullptr ? before->command : nullptr);
    added.skip_lines = skip_lines;
    ++trigger_count;
}

TriggerTexts* take_trigger_texts() { return table_store.take_texts(); }

int32_t trigger_pattern_line(int32_t index) { return table_store.pattern_line(index); }

int32_t trigger_command_line(int32_t index) { return table_store.command_line(index); }

void free_trigger_texts(TriggerTexts* texts) {
    while (texts != nullptr) {
        TriggerTexts* previous = texts->previous;
        std::free(texts);
        texts = previous;
    }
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
    int32_t pattern_line = 0;
    ScriptPiece piece{1, false, false, 0, line, ScriptPiece::IGNORED};
    while ((piece.length = read_piece(file, line)) > 0) {
        piece.use = ScriptPiece::IGNORED;
        if (line[0] == '<') {
            std::memcpy(pending_pattern, line, std::strlen(line) + 1);
            pattern_line = piece.line;
            piece.use = ScriptPiece::PATTERN;
        } else if (line[0] == '>' && pending_pattern[0] != '\0') {
            add_trigger(pending_pattern, line, 1);
            table_store.set_lines(trigger_count - 1, pattern_line, piece.line);
            pending_pattern[0] = '\0';
            piece.use = ScriptPiece::PAIRED_COMMAND;
        } else if (line[0] == '>') {
            piece.use = ScriptPiece::DROPPED_COMMAND;
        }
        piece.continued = line[piece.length - 1] != '\n';
        if (observer != nullptr) observer(piece, context);
        piece.continuation = piece.continued;
        if (!piece.continued) ++piece.line;
    }
    std::fclose(file);
    return 0;
}
