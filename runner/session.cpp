#include "runner/session.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "runner/output.h"
#include "runner/script.h"
#include "sockets/buffered_socket.h"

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

// The most that one receive brings in.
constexpr int32_t BLOCK_SIZE = 4096;

// A byte value 0..255 as the char that holds it in a text or a send.
char as_char(int byte) { return static_cast<char>(static_cast<unsigned char>(byte)); }

// A data byte that is echoed and added to the line and does not end it: 1..126 but LF.
bool is_plain_text(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 1 && byte <= 126 && byte != LINE_FEED;
}

// The number of plain text bytes at the start of bytes[0, count). Eight bytes at a time while
// none of them is 0, LF or above 126 (each test sets the high bit of a byte that it finds), then
// byte by byte from the first word that holds one.
size_t plain_text_length(const char* bytes, size_t count) {
    constexpr uint64_t ONES = 0x0101010101010101;
    constexpr uint64_t HIGH_BITS = ONES * 0x80;
    constexpr uint64_t LINE_FEEDS = ONES * LINE_FEED;
    size_t length = 0;
    for (; length + sizeof(uint64_t) <= count; length += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, bytes + length, sizeof word);
        const uint64_t zero = (word - ONES) & ~word;
        const uint64_t line_feed = ((word ^ LINE_FEEDS) - ONES) & ~(word ^ LINE_FEEDS);
        const uint64_t del_or_above = word | ((word & ~HIGH_BITS) + ONES);
        if (((zero | line_feed | del_or_above) & HIGH_BITS) != 0) break;
    }
    while (length < count && is_plain_text(bytes[length])) ++length;
    return length;
}

// The host's stream as a source of single bytes: one receive brings in whatever has arrived, up
// to BLOCK_SIZE bytes, and the block is handed out byte by byte before the next receive.
class HostStream {
public:
    explicit HostStream(BufferedSocket& host) : host_(host) {}
    virtual ~HostStream() = default;
    HostStream(const HostStream&) = delete;
    HostStream& operator=(const HostStream&) = delete;

    // Whether a byte is at hand; receives when the block is used up. False once the stream is
    // over: the connection ended, a receive failed, or stop_signal was set when the next receive
    // was due.
    bool ready() { return at_ != end_ || receive(); }
    // The next byte, 0..255, or -1 once the stream is over.
    int next() {
        if (!ready()) return -1;
        return static_cast<unsigned char>(*at_++);
    }
    // The plain text bytes that come next in the block (none when the next byte is not one, or
    // the block is used up); they stay in the stream until skip() takes them.
    std::string_view plain_text_ahead() const {
        return {at_, plain_text_length(at_, static_cast<size_t>(end_ - at_))};
    }
    // Takes count bytes (at most those in the block) without handing them out.
    void skip(size_t count) { at_ += count; }

private:
    bool receive() {
        standard_output.before_wait();
        if (stop_signal != 0) return false;
        const int32_t count = host_.receive_some(block_, BLOCK_SIZE);
        if (count <= 0) return false;
        at_ = block_;
        end_ = block_ + count;
        return true;
    }

    BufferedSocket& host_;
    char block_[BLOCK_SIZE];
    const char* at_ = block_;
    const char* end_ = block_;
};

// Looked at before every command and reply: after a stop signal nothing more goes out, however
// many more the rest of a block would send. What has been echoed shows first on a terminal.
bool may_send() {
    standard_output.before_wait();
    return stop_signal == 0;
}

// The awaited trigger may fire: no lines are being skipped, the script is not used up, and no
// stop signal has come.
bool awaiting() { return skip_lines == 0 && next_trigger < trigger_count && stop_signal == 0; }

// Makes the trigger at next_trigger the awaited one; once the script is used up nothing is.
void await_next_trigger() {
    await_pattern(next_trigger < trigger_count ? triggers[next_trigger].pattern : "");
}

void send_reply(BufferedSocket& host, int verb, int option) {
    if (!may_send()) return;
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

void take_text_byte(int byte) {
    standard_output.put_byte(as_char(byte));
    add_to_line(as_char(byte));
}

// After an IAC. Returns false once the stream has ended.
bool handle_command(HostStream& stream, BufferedSocket& host) {
    const int command = stream.next();
    if (command < 0) return false;
    switch (command) {
    case TN_WILL: case TN_WONT: case TN_DO: case TN_DONT: {
        const int option = stream.next();
        if (option < 0) return false;
        if (trace_negotiation != 0)
            standard_output.put_format("IAC %-5s %03i\n", verb_name(command), option);
        if (command == TN_DO) send_reply(host, TN_WONT, option);
        // Left unanswered, a host that offers an option may wait for the answer for ever.
        if (command == TN_WILL && option != OPTION_ECHO && option != OPTION_SUPPRESS_GO_AHEAD)
            send_reply(host, TN_DONT, option);
        return true;
    }
    case TN_IAC:
        take_text_byte(TN_IAC);
        return true;
    default:
        standard_output.put_format("Command %i\n", command);
        return true;
    }
}

// Sends the command of the awaited trigger and makes the next one the awaited one.
void fire(BufferedSocket& host) {
    if (!may_send()) return;
    const Trigger& fired = triggers[next_trigger];
    host.send_line(fired.command);
    skip_lines = fired.skip_lines;
    ++next_trigger;
    await_next_trigger();
}

void take_data_byte(BufferedSocket& host, int byte) {
    if (byte == LINE_FEED) {
        // Added and at once emptied away: the line that is searched next is the empty one.
        standard_output.put_byte(as_char(byte));
        reset_line();
    } else if (byte >= 1 && byte <= 126) {
        take_text_byte(byte);
    }
    if (awaiting() && line_holds_pattern()) fire(host);
}

// Plain text bytes, as take_data_byte would take them one by one: while a trigger is awaited,
// up to and including the byte that completes its pattern, which then fires before the next
// byte is looked at. Returns the number taken.
size_t take_plain_text(BufferedSocket& host, std::string_view text) {
    const auto count = static_cast<int32_t>(text.size());
    if (!awaiting()) {
        standard_output.put(text.data(), count);
        add_to_line(text.data(), count);
        return text.size();
    }
    const int32_t taken = add_to_line_until_found(text.data(), count);
    standard_output.put(text.data(), taken);
    if (line_holds_pattern()) fire(host);
    return static_cast<size_t>(taken);
}

}  // namespace

void run_session(BufferedSocket& host) {
    reset_line();
    await_next_trigger();
    HostStream stream(host);
    while (stream.ready()) {
        // Runs of plain text, the bulk of a stream, are taken in one go; all else byte by byte.
        const std::string_view text = stream.plain_text_ahead();
        if (!text.empty()) {
            stream.skip(take_plain_text(host, text));
            continue;
        }
        const int value = stream.next();
        if (value == TN_IAC) {
            if (!handle_command(stream, host)) return;
        } else {
            take_data_byte(host, value);
        }
    }
}
