#include "runner/session.h"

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

// The host's stream as a source of single bytes: one receive brings in whatever has arrived, up
// to BLOCK_SIZE bytes, and the block is handed out byte by byte before the next receive.
class HostStream {
public:
    explicit HostStream(BufferedSocket& host) : host_(host) {}
    virtual ~HostStream() = default;
    HostStream(const HostStream&) = delete;
    HostStream& operator=(const HostStream&) = delete;

    // The next byte, 0..255, or -1 once the stream is over: the connection ended, a receive
    // failed, or stop_signal was set when the next receive was due.
    int next() {
        if (at_ == end_ && !receive()) return -1;
        return static_cast<unsigned char>(*at_++);
    }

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

void take_data_byte(BufferedSocket& host, int byte) {
    if (byte >= 1 && byte <= 126) take_text_byte(byte);
    if (byte == LINE_FEED) reset_line();
    if (skip_lines != 0 || next_trigger >= trigger_count || !line_holds_pattern()) return;
    if (!may_send()) return;
    const Trigger& fired = triggers[next_trigger];
    host.send_line(fired.command);
    skip_lines = fired.skip_lines;
    ++next_trigger;
    await_next_trigger();
}

}  // namespace

void run_session(BufferedSocket& host) {
    reset_line();
    await_next_trigger();
    HostStream stream(host);
    for (;;) {
        const int value = stream.next();
        if (value < 0) return;
        if (value == TN_IAC) {
            if (!handle_command(stream, host)) return;
        } else {
            take_data_byte(host, value);
        }
    }
}
