#include "runner/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runner/escape.h"

EventLog::~EventLog() {
    if (descriptor >= 0) close(descriptor);
}

EventLog::EventLog() { gathered.reserve(2 * WRITE_SIZE); }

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

void EventLog::stamp(const char* mark) {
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
    gathered.append(time_text, TIME_SIZE);
    gathered.append(mark);
    gathered += ' ';
}

void EventLog::line(const char* mark, const std::string& text) {
    end_piece();
    stamp(mark);
    gathered += text;
    gathered += '\n';
}

void EventLog::start_piece() {
    if (piece_open) return;
    stamp("<");
    piece_open = true;
}

void EventLog::end_piece() {
    if (!piece_open) return;
    gathered += '\n';
    piece_open = false;
}

void EventLog::release(const Item& item) {
    if (item.kind == Item::LINE) {
        end_piece();
        line(item.mark, item.text);
        return;
    }
    start_piece();
    escape_bytes(&item.byte, 1, true, gathered);
    if (item.byte == '\n') end_piece();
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
            gathered += "${" + whole->name + "}";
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
    if (!values.empty()) {
        for (size_t i = 0; i < count; ++i) take(Item{Item::DATA, bytes[i], echoed, nullptr, {}});
        return;
    }
    // Without secrets, the bytes go into the piece in runs, a piece ending at each LF.
    while (count > 0) {
        start_piece();
        const size_t escaped = escape_line(bytes, count, true, gathered);
        if (escaped < count || bytes[escaped - 1] == '\n') end_piece();
        bytes += escaped;
        count -= escaped;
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
    gathered.erase(0, count);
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
    const size_t lines_end = gathered.rfind('\n');
    return lines_end == std::string::npos ? 0 : write_out(lines_end + 1);
}

void EventLog::finish() {
    if (descriptor < 0) return;
    // Nothing more comes: what is held is decided as it stands (a whole value is masked, the
    // start of one logged as it is).
    resolve(true);
    end_piece();
    flush();
}
