#include "runner/session.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "runner/script.h"
#include "sockets/buffered_socket.h"

namespace {
// Room for two windows of the line: a line longer than LINE_SIZE - 1 bytes slides line_buffer
// forward one byte at a time and is moved back to the front only when the room runs out.
char line_store[2 * LINE_SIZE];
}  // namespace
char* line_buffer = line_store;
char* line_end = line_store;
int32_t skip_lines = 0;
int32_t next_trigger = 0;
int trace_negotiation = 0;
volatile std::sig_atomic_t stop_signal = 0;

namespace {

// Telnet command bytes.
enum : int {
    TN_SE = 240,
    TN_NOP = 241,
    TN_DM = 242,
    TN_BRK = 243,
    TN_IP = 244,
    TN_AO = 245,
    TN_AYT = 246,
    TN_EC = 247,
    TN_EL = 248,
    TN_GA = 249,
    TN_SB = 250,
    TN_WILL = 251,
    TN_WONT = 252,
    TN_DO = 253,
    TN_DONT = 254,
    TN_IAC = 255,
};

// Options the host may keep on: it echoes what is typed and does without go-aheads, and scripts
// rely on seeing that echo.
enum : int { OPTION_ECHO = 1, OPTION_SUPPRESS_GO_AHEAD = 3 };

constexpr int LINE_FEED = 10;
constexpr int32_t LINE_CAPACITY = LINE_SIZE - 1;

// Finds the awaited pattern in the current line with the prefix function of the pattern, one
// step per byte added to the line, so the line is never searched again from its start. It
// answers exactly as a substring search of the line held in line_buffer would: a match that has
// been pushed out of the front of an overlong line no longer counts.
class LineMatcher {
public:
    virtual ~LineMatcher() = default;

    // Awaits pattern (an owned text of the trigger table, which outlives the session) in an empty
    // line.
    void await(const char* pattern) {
        pattern_ = pattern;
        length_ = static_cast<int32_t>(std::strlen(pattern));
        border_.assign(static_cast<size_t>(length_), 0);
        for (int32_t i = 1, k = 0; i < length_; ++i) {
            while (k > 0 && pattern_[i] != pattern_[k]) k = border_[static_cast<size_t>(k - 1)];
            if (pattern_[i] == pattern_[k]) ++k;
            border_[static_cast<size_t>(i)] = k;
        }
        clear();
    }

    void clear() {
        matched_ = 0;
        added_ = 0;
        last_match_end_ = -1;
    }

    void add(char byte) {
        ++added_;
        if (length_ == 0) return;
        // After a whole match, carry on from its longest border, so overlapping matches count.
        if (matched_ == length_) matched_ = border_[static_cast<size_t>(matched_ - 1)];
        while (matched_ > 0 && pattern_[matched_] != byte)
            matched_ = border_[static_cast<size_t>(matched_ - 1)];
        if (pattern_[matched_] == byte) ++matched_;
        if (matched_ == length_) last_match_end_ = added_;
    }

    // The line holds the pattern, within its most recent LINE_CAPACITY bytes.
    bool found() const {
        if (length_ == 0) return true;
        return last_match_end_ >= 0 && last_match_end_ - length_ >= added_ - LINE_CAPACITY;
    }

private:
    const char* pattern_ = nullptr;
    int32_t length_ = 0;
    std::vector<int32_t> border_;  // border_[i]: longest proper border of the first i + 1 bytes
    int32_t matched_ = 0;          // longest prefix of the pattern that ends the line
    int64_t added_ = 0;            // bytes added since the line was emptied
    int64_t last_match_end_ = -1;  // value of added_ when the latest match was completed
};

LineMatcher matcher;

// Makes the trigger at next_trigger the awaited one and brings it up to date with the line.
void await_next_trigger() {
    // Once the script is used up nothing is awaited: the empty pattern costs nothing per byte.
    if (next_trigger >= trigger_count) {
        matcher.await("");
        return;
    }
    matcher.await(triggers[next_trigger].pattern);
    // While lines are skipped, the line is emptied before the next search, so there is nothing to
    // catch up with.
    if (skip_lines != 0) return;
    for (const char* p = line_buffer; p < line_end; ++p) matcher.add(*p);
}

// A byte value 0..255 as the char that holds it in a text or a send.
char as_char(int byte) { return static_cast<char>(static_cast<unsigned char>(byte)); }

void echo(int byte) { std::printf("%c", byte); }

void add_to_line(int byte) {
    if (line_end - line_buffer == LINE_CAPACITY) {
        // The oldest byte leaves the window; once every LINE_SIZE bytes the window moves back.
        if (line_end == line_store + sizeof line_store - 1) {
            std::memmove(line_store, line_buffer + 1, static_cast<size_t>(LINE_CAPACITY - 1));
            line_buffer = line_store;
            line_end = line_store + LINE_CAPACITY - 1;
        } else {
            ++line_buffer;
        }
    }
    *line_end++ = as_char(byte);
    *line_end = '\0';
    matcher.add(as_char(byte));
}

void send_reply(BufferedSocket& host, int verb, int option) {
    const char reply[3] = {as_char(TN_IAC), as_char(verb), as_char(option)};
    host.send_all(reply, 3);
}

const char* verb_name(int command) {
    switch (command) {
    case TN_WILL: return "WILL";
    case TN_WONT: return "WONT";
    case TN_DO: return "DO";
    default: return "DONT";
    }
}

// After an IAC. Returns false once the connection has ended.
bool handle_command(BufferedSocket& host) {
    const int command = host.get_char();
    if (command < 0) return false;
    switch (command) {
    case TN_WILL: case TN_WONT: case TN_DO: case TN_DONT: {
        const int option = host.get_char();
        if (option < 0) return false;
        if (trace_negotiation != 0) std::printf("IAC %-5s %03i\n", verb_name(command), option);
        if (command == TN_DO) send_reply(host, TN_WONT, option);
        // Left unanswered, a host that offers an option may wait for the answer for ever.
        if (command == TN_WILL && option != OPTION_ECHO && option != OPTION_SUPPRESS_GO_AHEAD)
            send_reply(host, TN_DONT, option);
        return true;
    }
    case TN_IAC:
        echo(TN_IAC);
        add_to_line(TN_IAC);
        return true;
    default:
        std::printf("Command %i\n", command);
        return true;
    }
}

void take_data_byte(BufferedSocket& host, int byte) {
    if (byte >= 1 && byte <= 126) {
        echo(byte);
        add_to_line(byte);
    }
    if (byte == LINE_FEED) reset_line();
    if (skip_lines != 0 || next_trigger >= trigger_count || !matcher.found()) return;
    const Trigger& fired = triggers[next_trigger];
    host.send_line(fired.command);
    skip_lines = fired.skip_lines;
    ++next_trigger;
    await_next_trigger();
}

}  // namespace

void reset_line() {
    line_buffer = line_store;
    line_end = line_buffer;
    *line_end = '\0';
    matcher.clear();
    if (skip_lines != 0) --skip_lines;
}

void run_session(BufferedSocket& host) {
    reset_line();
    await_next_trigger();
    // Looked at before each receive: one read of a flag per byte.
    while (stop_signal == 0) {
        const int value = host.get_char();
        if (value < 0) return;
        if (value == TN_IAC) {
            if (!handle_command(host)) return;
        } else {
            take_data_byte(host, value);
        }
    }
}
