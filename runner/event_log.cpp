#include "runner/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "runner/escape.h"

namespace {

// How a "<" text shows each byte, escape_bytes's form with "$" as \x24: one to four characters.
struct Form {
    char text[4];
    unsigned char length;
};

struct Forms {
    Form of[256];
    Forms() {
        for (int byte = 0; byte < 256; ++byte) {
            const char c = static_cast<char>(byte);
            std::string text;
            escape_bytes(&c, 1, true, text);
            std::memcpy(of[byte].text, text.data(), text.size());
            of[byte].length = static_cast<unsigned char>(text.size());
        }
    }
};
const Forms FORMS;

// Sixteen bytes, tested together (the compiler makes one vector compare of each test).
using Bytes16 = unsigned char __attribute__((vector_size(16)));
constexpr size_t WIDE = sizeof(Bytes16);

// The place of the first byte of the eight in word that is 0xff (one is), in memory order.
size_t first_set_byte(uint64_t word) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return static_cast<size_t>(__builtin_clzll(word)) / 8;
#else
    return static_cast<size_t>(__builtin_ctzll(word)) / 8;
#endif
}

// Whether one of the 16 bytes at bytes has a form other than itself: all but 32..126 other than
// backslash, double quote and "$" (escape.h); *plain then holds how many come before the first.
bool has_escape(const char* bytes, size_t* plain) {
    Bytes16 wide;
    std::memcpy(&wide, bytes, WIDE);
    const auto found = (wide < 32) | (wide > 126) | (wide == '\\') | (wide == '"') | (wide == '$');
    // Each byte found is 0xff, each other 0.
    uint64_t halves[2];
    std::memcpy(halves, &found, WIDE);
    if ((halves[0] | halves[1]) == 0) return false;
    *plain = halves[0] != 0 ? first_set_byte(halves[0]) : 8 + first_set_byte(halves[1]);
    return true;
}

// Writes the forms of bytes[0, count) up to and including the first LF at out, which has room
// for escaped_room(count) bytes: where they end; *taken the bytes taken. No write goes past the
// forms of the bytes it covers, at most four characters each.
constexpr size_t escaped_room(size_t count) { return 4 * count; }
char* escape_piece(const char* bytes, size_t count, char* out, size_t* taken) {
    size_t at = 0;
    for (;;) {
        // Sixteen at a time while they hold no byte to escape; each is copied whole, and what
        // comes after the first such byte is written again.
        size_t plain = 0;
        if (count - at >= WIDE) {
            std::memcpy(out, bytes + at, WIDE);
            if (!has_escape(bytes + at, &plain)) {
                out += WIDE;
                at += WIDE;
                continue;
            }
            out += plain;
            at += plain;
        } else if (at == count) {
            break;
        }
        const auto byte = static_cast<unsigned char>(bytes[at++]);
        const Form& form = FORMS.of[byte];
        std::memcpy(out, form.text, sizeof form.text);
        out += form.length;
        // The usual end of a line, CR LF, in one step.
        if (byte == '\r' && at < count && bytes[at] == '\n') {
            const Form& line_feed = FORMS.of[static_cast<unsigned char>('\n')];
            std::memcpy(out, line_feed.text, sizeof line_feed.text);
            out += line_feed.length;
            ++at;
            break;
        }
        if (byte == '\n') break;
    }
    *taken = at;
    return out;
}

}  // namespace

EventLog::~EventLog() {
    if (descriptor >= 0) close(descriptor);
}

EventLog::EventLog() = default;

// Room for the lines of a write and those of the next received block, as a rule.
EventLog::Gathered::Gathered()
    : store(new char[WRITE_SIZE + 32 * 1024]), capacity(WRITE_SIZE + 32 * 1024) {}

char* EventLog::Gathered::room(size_t count) {
    if (capacity - used < count) {
        const size_t larger = std::max(2 * capacity, used + count);
        std::unique_ptr<char[]> moved(new char[larger]);
        std::memcpy(moved.get(), store.get(), used);
        store = std::move(moved);
        capacity = larger;
    }
    return store.get() + used;
}

void EventLog::Gathered::append(const char* bytes, size_t count) {
    std::memcpy(room(count), bytes, count);
    used += count;
}

void EventLog::Gathered::drop(size_t count) {
    std::memmove(store.get(), store.get() + count, used - count);
    used -= count;
}

std::string EventLog::open(const char* path) {
    // Not blocking, so that a FIFO without a reader fails at once instead of waiting for one.
    const int opened =
        ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (opened < 0) {
        if (errno == ELOOP) return "a symbolic link";
        // A FIFO without a reader, a folder.
        if (errno == ENXIO || errno == EISDIR) return "not a regular file";
        return std::strerror(errno);
    }
    struct stat status;
    if (fstat(opened, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(opened);
        return "not a regular file";
    }
    fcntl(opened, F_SETFL, O_WRONLY | O_APPEND);
    descriptor = opened;
    return "";
}

void EventLog::set_secrets(const std::vector<Secret>& secrets) {
    for (const Secret& secret : secrets) {
        if (secret.value.size() < SHORTEST_MASKED) continue;
        values.push_back(secret);
        first_bytes[static_cast<unsigned char>(secret.value[0])] = true;
    }
}

char* EventLog::stamp(char* out, const char* mark) {
    // The clock is read once between two receives: the lines of one received block, and what
    // was sent for them, share its time.
    if (!time_valid) {
        clock_gettime(CLOCK_REALTIME, &now);
        time_valid = true;
        // The date and time of day change once a second: made again only then.
        if (now.tv_sec != last_second) {
            last_second = now.tv_sec;
            tm parts{};
            gmtime_r(&now.tv_sec, &parts);
            std::strftime(time_text, sizeof time_text, "%Y-%m-%dT%H:%M:%S", &parts);
        }
        const auto millisecond = static_cast<int>((now.tv_nsec / 1000000) % 1000);
        time_text[19] = '.';
        time_text[20] = static_cast<char>('0' + millisecond / 100);
        time_text[21] = static_cast<char>('0' + millisecond / 10 % 10);
        time_text[22] = static_cast<char>('0' + millisecond % 10);
        time_text[23] = 'Z';
        time_text[24] = ' ';
    }
    std::memcpy(out, time_text, TIME_SIZE);
    out += TIME_SIZE;
    const size_t mark_size = std::strlen(mark);
    std::memcpy(out, mark, mark_size);
    out += mark_size;
    *out++ = ' ';
    return out;
}

void EventLog::line(const char* mark, const std::string& text) {
    end_piece();
    char* out = stamp(gathered.room(STAMP_ROOM + text.size() + 1), mark);
    std::memcpy(out, text.data(), text.size());
    out += text.size();
    *out++ = '\n';
    gathered.end_at(out);
}

void EventLog::start_piece() {
    if (piece_open) return;
    gathered.end_at(stamp(gathered.room(STAMP_ROOM), "<"));
    piece_open = true;
}

void EventLog::end_piece() {
    if (!piece_open) return;
    gathered.append("\n", 1);
    piece_open = false;
}

void EventLog::put_data(const char* bytes, size_t count) {
    // In parts of a bounded size, so that the room asked for stays small whatever the count.
    constexpr size_t PART = 4096;
    while (count > 0) {
        const size_t part = std::min(count, PART);
        char* out = gathered.room(STAMP_ROOM + escaped_room(part) + 1);
        if (!piece_open) out = stamp(out, "<");
        size_t taken = 0;
        out = escape_piece(bytes, part, out, &taken);
        piece_open = bytes[taken - 1] != '\n';
        if (!piece_open) *out++ = '\n';
        gathered.end_at(out);
        bytes += taken;
        count -= taken;
    }
}

void EventLog::release(const Item& item) {
    if (item.kind == Item::LINE) {
        line(item.mark, item.text);
        return;
    }
    put_data(&item.byte, 1);
}

void EventLog::take(Item item) {
    if (held.empty() && (item.kind == Item::LINE || !item.echoed ||
                         !may_begin(static_cast<unsigned char>(item.byte)))) {
        release(item);
        return;
    }
    if (item.kind == Item::DATA && item.echoed) held_echoed += item.byte;
    held.push_back(std::move(item));
    if (held.back().kind == Item::DATA && held.back().echoed) resolve(false);
}

void EventLog::resolve(bool ended) {
    while (!held.empty()) {
        bool under_way = false;
        const Secret* whole = nullptr;
        for (const Secret& secret : values) {
            if (secret.value.size() > held_echoed.size() &&
                secret.value.compare(0, held_echoed.size(), held_echoed) == 0)
                under_way = true;
            if (held_echoed.compare(0, secret.value.size(), secret.value) == 0 &&
                (whole == nullptr || secret.value.size() > whole->value.size()))
                whole = &secret;
        }
        if (under_way && !ended) return;
        if (whole != nullptr) {
            // The value, from its first byte to its last, becomes its name; what came between
            // them but data follows it.
            start_piece();
            gathered.append("${" + whole->name + "}");
            size_t echoed = 0;
            while (echoed < whole->value.size()) {
                const Item item = held.front();
                held.pop_front();
                if (item.kind == Item::LINE) release(item);
                if (item.kind == Item::DATA && item.echoed) ++echoed;
            }
        } else {
            // No value begins at the first held byte: it goes.
            release(held.front());
            held.pop_front();
        }
        // And so does all up to the next byte that may begin one.
        while (!held.empty() && !(held.front().kind == Item::DATA && held.front().echoed &&
                                  may_begin(static_cast<unsigned char>(held.front().byte)))) {
            release(held.front());
            held.pop_front();
        }
        held_echoed.clear();
        for (const Item& item : held)
            if (item.kind == Item::DATA && item.echoed) held_echoed += item.byte;
    }
}

void EventLog::received(const char* bytes, size_t count, bool echoed) {
    if (descriptor < 0) return;
    while (count > 0) {
        // Nothing held: the bytes up to the next that may begin a secret's value (all of them,
        // when there are no secrets or they are not echoed) go straight into the piece.
        if (held.empty()) {
            size_t free = count;
            if (echoed && !values.empty()) {
                free = 0;
                while (free < count && !may_begin(static_cast<unsigned char>(bytes[free]))) ++free;
            }
            put_data(bytes, free);
            bytes += free;
            count -= free;
            if (count == 0) return;
        }
        take(Item{Item::DATA, *bytes, echoed, nullptr, {}});
        ++bytes;
        --count;
    }
}

void EventLog::log_line(const char* mark, std::string text) {
    if (descriptor < 0) return;
    if (held.empty()) {
        line(mark, text);
    } else {
        take(Item{Item::LINE, 0, false, mark, std::move(text)});
    }
}

void EventLog::event(const std::string& words) { log_line("#", words); }

void EventLog::telnet_received(const std::string& command) { log_line("!<", command); }

void EventLog::telnet_sent(const std::string& answer) { log_line("!>", answer); }

void EventLog::sent(const std::string& bytes) {
    std::string text;
    escape_bytes(bytes.data(), bytes.size(), false, text);
    log_line(">", std::move(text));
}

int EventLog::write_out(size_t count) {
    const char* at = gathered.data();
    size_t left = count;
    while (left > 0) {
        const ssize_t written = write(descriptor, at, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            failed = true;
            gathered.clear();
            return -1;
        }
        at += written;
        left -= static_cast<size_t>(written);
    }
    gathered.drop(count);
    return 0;
}

int EventLog::flush() {
    // Whole lines only: a piece under way is ended first.
    end_piece();
    if (descriptor < 0 || failed || gathered.empty()) return failed ? -1 : 0;
    return write_out(gathered.size());
}

int EventLog::before_receive(bool waits) {
    time_valid = false;
    if (descriptor < 0 || failed) return failed ? -1 : 0;
    if (waits) return flush();
    // More has arrived already: the lines gathered go once there are many of them, and a piece
    // under way stays open.
    if (gathered.size() < WRITE_SIZE) return 0;
    const size_t lines_end = std::string_view(gathered.data(), gathered.size()).rfind('\n');
    return lines_end == std::string_view::npos ? 0 : write_out(lines_end + 1);
}

void EventLog::finish() {
    if (descriptor < 0) return;
    // Nothing more comes: what is held is decided as it stands (a whole value is masked, the
    // start of one logged as it is).
    resolve(true);
    end_piece();
    flush();
}
