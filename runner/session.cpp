#include "runner/session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "runner/byte_runs.h"
#include "runner/clean_copy.h"
#include "runner/escape.h"
#include "runner/event_log.h"
#include "runner/line.h"
#include "runner/output.h"
#include "runner/script.h"
#include "runner/secrets.h"
#include "runner/telnet.h"
#include "runner/text_set.h"
#include "sockets/buffered_socket.h"

int32_t next_trigger = 0;
int trace_negotiation = 0;
volatile std::sig_atomic_t stop_signal = 0;

namespace {

// The most that one receive brings in.
constexpr int32_t BLOCK_SIZE = 4096;

// The session's time-out: the moment by which the next byte must have come (while the script is
// used up) or the awaited pattern must have been seen. Its time is the session's own, which stands
// still while the output waits for its reader: a slow reader is not the host's silence.
class Clock {
public:
    void set_timeout(int32_t timeout_ms) { timeout = std::chrono::milliseconds(timeout_ms); }
    bool limited() const { return timeout.count() > 0; }
    int32_t timeout_ms() const { return static_cast<int32_t>(timeout.count()); }
    // The wait starts again now.
    void restart() {
        deadline = now() + timeout;
        last_take = -1;
    }
    // Milliseconds left, rounded up; 0 once the deadline has passed.
    int32_t left_ms() const {
        const auto left = deadline - now();
        if (left <= std::chrono::steady_clock::duration::zero()) return 0;
        return static_cast<int32_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    // Once the deadline has passed: the bytes that the connection held then and that are still
    // to be taken, without waiting, before the wait is over; -1 until the deadline has passed.
    int32_t& bytes_at_deadline() { return last_take; }

private:
    static std::chrono::steady_clock::time_point now() {
        return std::chrono::steady_clock::now() - standard_output.time_writing();
    }

    std::chrono::milliseconds timeout{0};
    std::chrono::steady_clock::time_point deadline{};
    int32_t last_take = -1;
};

// A byte value 0..255 as the char that holds it in a text or a send.
char as_char(int byte) { return static_cast<char>(static_cast<unsigned char>(byte)); }

// A data byte that is echoed and goes to the line as it came: 1..126 (a LF ends the line; 255
// comes only from IAC IAC).
bool is_plain_text(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte != 255 && joins_line(byte);
}

// The number of plain text bytes at the start of bytes[0, count): eight at a time while none of
// them is 0 or above 126, then byte by byte.
size_t plain_text_length(const char* bytes, size_t count) {
    size_t length = words_within(bytes, count, 1);
    while (length < count && is_plain_text(bytes[length])) ++length;
    return length;
}

// The newest bytes added to the line, line ends included, for the messages that say what came
// last; and how many have been added in all. The pieces that the session adds lie in the
// received block, which stays as it is until the next receive: they are noted as they come and
// copied only then (flush), and only as much of them as the ring keeps, so that the many short
// pieces of a stream cost a note each.
class RecentText {
public:
    // Keeps at least size bytes (a power of two of them, so that a place in the ring is a mask).
    explicit RecentText(int32_t size) : ring(power_of_two_from(size)) {}
    // bytes stay as they are until the next flush().
    void add(const char* bytes, int32_t count) {
        if (count <= 0) return;
        if (noted == NOTES) flush();
        notes[noted++] = {bytes, count};
        added += count;
    }
    // A byte of the caller's, kept beside its note.
    void add_byte(char byte) {
        if (noted == NOTES) flush();
        single[noted] = byte;
        notes[noted] = {&single[noted], 1};
        ++noted;
        ++added;
    }
    int64_t total() const { return added; }
    // Copies the noted pieces into the ring: before the block they lie in changes.
    void flush() {
        const auto size = static_cast<int64_t>(ring.size());
        // The newest pieces that fill the ring, from the one in which its oldest byte lies.
        int64_t end = added;
        int32_t first = noted;
        int64_t covered = 0;
        while (first > 0 && covered < size) covered += notes[--first].count;
        end -= covered;
        for (int32_t i = first; i < noted; ++i) {
            const Note& note = notes[i];
            int64_t skip = std::max<int64_t>(0, (added - end) - size);
            skip = std::min<int64_t>(skip, note.count);
            for (int64_t j = skip; j < note.count; ++j)
                ring[static_cast<size_t>(end + j) & (ring.size() - 1)] = note.bytes[j];
            end += note.count;
        }
        noted = 0;
    }
    // The newest bytes, as many as are kept; flush() first.
    std::string window() const {
        const auto size = static_cast<int64_t>(ring.size());
        std::string text;
        for (int64_t i = std::max<int64_t>(0, added - size); i < added; ++i)
            text += ring[static_cast<size_t>(i) & (ring.size() - 1)];
        return text;
    }
    // Older bytes than the window holds have been added.
    bool cut() const { return added > static_cast<int64_t>(ring.size()); }

private:
    static size_t power_of_two_from(int32_t size) {
        size_t power = 1;
        while (power < static_cast<size_t>(std::max(size, 1))) power *= 2;
        return power;
    }

    struct Note {
        const char* bytes;
        int32_t count;
    };
    static constexpr int32_t NOTES = 64;
    Note notes[NOTES];
    char single[NOTES];
    int32_t noted = 0;
    std::vector<char> ring;
    int64_t added = 0;
};

// The host's stream as a source of single bytes: one receive brings in whatever has arrived, up
// to BLOCK_SIZE bytes, and the block is handed out byte by byte before the next receive.
class HostStream {
public:
    HostStream(BufferedSocket& socket, Clock& clock, RecentText& kept, EventLog* event_log)
        : host(socket), wait_clock(clock), recent(kept), log(event_log) {}
    HostStream(const HostStream&) = delete;
    HostStream& operator=(const HostStream&) = delete;

    // Whether a byte is at hand; receives when the block is used up. False once the stream is
    // over: the connection ended, a receive failed (error()), stop_signal was set when the next
    // receive was due, or the clock ran out (timed_out()).
    bool ready() { return at != end || receive(); }
    // The next byte, 0..255, or -1 once the stream is over.
    int next() {
        if (!ready()) return -1;
        return static_cast<unsigned char>(*at++);
    }
    // The plain text bytes that come next in the block (none when the next byte is not one, or
    // the block is used up); they stay in the stream until skip() takes them.
    std::string_view plain_text_ahead() const {
        return {at, plain_text_length(at, static_cast<size_t>(end - at))};
    }
    // Takes count bytes (at most those in the block) without handing them out.
    void skip(size_t count) { at += count; }
    // The stream ended because the clock ran out before a byte came.
    bool timed_out() const { return receive_timed_out; }
    // The errno of the receive that failed and ended the stream; 0 when none did.
    int error() const { return receive_error; }
    // The bytes received so far.
    int64_t bytes_received() const { return received_count; }

private:
    bool receive() {
        standard_output.before_wait();
        // The block is about to change.
        recent.flush();
        // What has been taken goes into the log before the session waits: when nothing has
        // arrived, and nothing comes within a moment either (a stream that keeps coming is
        // logged in large writes, a prompt that waits for an answer at once). The bytes known to
        // have arrived are asked for only once those known before have been received.
        if (log != nullptr) {
            bool waits = false;
            if (log->pending() && known_ahead <= 0) {
                known_ahead = host.unread();
                waits = known_ahead <= 0 && host.wait_readable_for(EventLog::WAIT_MS) <= 0;
            }
            log->before_receive(waits);
        }
        for (;;) {
            if (stop_signal != 0) return false;
            const int32_t count =
                wait_clock.limited() ? receive_in_time() : host.receive_some(block, BLOCK_SIZE);
            if (count > 0) {
                known_ahead -= count;
                at = block;
                end = block + count;
                received_count += count;
                return true;
            }
            if (count == 0) return false;
            // A signal: only the stop signals are caught, and the loop looks at the flag again.
            if (errno == EINTR) continue;
            receive_error = errno;
            return false;
        }
    }

    // One receive as the clock allows: the bytes stored, 0 when the host closed or the wait is
    // over (receive_timed_out), -1 when the receive or the wait failed (errno).
    int32_t receive_in_time() {
        for (int32_t left = wait_clock.left_ms(); left > 0; left = wait_clock.left_ms()) {
            const int ready = host.wait_readable_for(left);
            if (ready < 0) return -1;
            if (ready > 0) return received(host.receive_some(block, BLOCK_SIZE));
        }
        // Out of time: what has arrived by now is taken all the same (a prompt in it fires and
        // the wait starts again), without waiting; then the wait is over.
        int32_t& rest = wait_clock.bytes_at_deadline();
        if (rest < 0) rest = std::max<int32_t>(host.unread(), 0);
        if (rest == 0) {
            receive_timed_out = true;
            return 0;
        }
        const int32_t count = host.receive_some(block, std::min(rest, BLOCK_SIZE));
        if (count > 0) rest -= count;
        return received(count);
    }

    int32_t received(int32_t count) {
        // Once the script is used up, the host's silence is what the clock measures.
        if (count > 0 && next_trigger >= trigger_count) wait_clock.restart();
        return count;
    }

    BufferedSocket& host;
    Clock& wait_clock;
    RecentText& recent;
    EventLog* log;
    bool receive_timed_out = false;
    int receive_error = 0;
    int64_t received_count = 0;
    // At most the bytes that wait in the connection to be received (the log's look for a wait).
    int64_t known_ahead = 0;
    char block[BLOCK_SIZE];
    const char* at = block;
    const char* end = block;
};

// The name of a command byte after an IAC, as the log shows it: its name, or its number.
std::string command_name(int command) {
    static const char* const NAMES[] = {"SE", "NOP", "DM", "BRK",  "IP",   "AO", "AYT", "EC",
                                        "EL", "GA",  "SB", "WILL", "WONT", "DO", "DONT"};
    if (command >= TN_SE && command <= TN_DONT) return NAMES[command - TN_SE];
    return std::to_string(command);
}

const char* verb_name(int command) {
    switch (command) {
    case TN_WILL: return "WILL";
    case TN_WONT: return "WONT";
    case TN_DO: return "DO";
    default: return "DONT";
    }
}

// One session on a connected host: its clock, its failure texts and pager prompts, and how it
// ended.
class Session {
public:
    Session(BufferedSocket& socket, const SessionLimits& limits)
        : host(socket),
          clean(limits.clean_copy),
          masker(limits.masker),
          recent(limits.recent_bytes),
          texts(all_texts(limits)),
          answer_set(texts),
          failure_text_count(static_cast<int32_t>(limits.failure_texts.size())),
          log(limits.log),
          shown_commands(limits.shown_commands),
          stream(socket, wait_clock, recent, limits.log) {
        wait_clock.set_timeout(limits.timeout_ms);
    }

    SessionResult run();

private:
    static std::vector<const char*> all_texts(const SessionLimits& limits) {
        // The failure texts first, so that a byte that completes both has completed a failure
        // text.
        std::vector<const char*> texts = limits.failure_texts;
        texts.insert(texts.end(), limits.pager_prompts.begin(), limits.pager_prompts.end());
        return texts;
    }

    // What the byte just added to the line completed in the set, or TextSet::NONE.
    int32_t step_answer_texts(char byte) {
        return answer_set.empty() ? TextSet::NONE : answer_set.step(byte);
    }

    // The session has come to an end of its own (a failure text, a send the host did not take):
    // nothing more is taken from the stream.
    bool over() const { return result.end != SessionEnd::CLOSED; }

    // Looked at before every command and reply: after a stop signal, or once the session is over,
    // nothing more goes out, however many more the rest of a block would send. What has been
    // echoed shows first on a terminal.
    bool may_send() {
        standard_output.before_wait();
        return stop_signal == 0 && !over();
    }

    // A trigger may still fire: the script is not used up and no stop signal has come.
    bool may_fire() const { return next_trigger < trigger_count && stop_signal == 0 && !over(); }

    // The awaited trigger may fire now: that, and no lines are being skipped.
    bool awaiting() const { return skip_lines == 0 && may_fire(); }

    // Makes the trigger at next_trigger the awaited one; once the script is used up nothing is.
    // Either way the clock starts again.
    void await_next_trigger() {
        await_pattern(next_trigger < trigger_count ? triggers[next_trigger].pattern : "");
        wait_clock.restart();
    }

    // A send that did not go out in full: under a time-out, because the host took nothing for
    // that long, which ends the session; any other failure is ignored.
    bool sent(bool in_full, bool command) {
        if (in_full || errno != EAGAIN || !wait_clock.limited()) return in_full;
        result.end = SessionEnd::SEND_TIMED_OUT;
        result.sending_command = command;
        return false;
    }

    void send_answer(const char* bytes, int32_t count) {
        sent(host.send_all_within(bytes, count, wait_clock.timeout_ms()) == count, false);
    }

    void send_reply(int verb, int option) {
        if (!may_send()) return;
        const char reply[3] = {as_char(TN_IAC), as_char(verb), as_char(option)};
        if (log != nullptr)
            log->telnet_sent(std::string("IAC ") + verb_name(verb) + " " + std::to_string(option));
        send_answer(reply, 3);
    }

    bool answer(int32_t text);
    bool handle_command();
    void fire();
    void take_other_byte() {
        if (awaiting() && line_holds_pattern()) fire();
    }
    size_t take_plain_text(std::string_view text);

    // Adds bytes to the line, as add_to_line does, and keeps them among the recent ones.
    void add_text(const char* bytes, int32_t count) {
        add_to_line(bytes, count);
        recent.add(bytes, count);
    }
    // Echoes bytes: to standard_output, through the clean copy, the masker or both (in that
    // order).
    void echo(const char* bytes, int32_t count) {
        if (clean != nullptr) {
            clean->take(bytes, count);
        } else if (masker != nullptr) {
            masker->take(bytes, count);
        } else {
            standard_output.put(bytes, count);
        }
    }
    void echo_line(const std::string& text) {
        echo(text.data(), static_cast<int32_t>(text.size()));
    }
    // Logs data bytes received; echoed: they go to the line.
    void log_data(const char* bytes, int32_t count, bool echoed) {
        if (log != nullptr) log->received(bytes, static_cast<size_t>(count), echoed);
    }
    void take_text_byte(int byte) {
        const char c = as_char(byte);
        log_data(&c, 1, true);
        echo(&c, 1);
        add_to_line(c);
        recent.add_byte(c);
    }
    // Whether the rest of the line after the last firing, which is not searched, holds the
    // awaited pattern: said in the messages, since a host that does not echo puts the next
    // prompt there.
    bool pattern_in_skipped_rest() const;

    BufferedSocket& host;
    CleanCopy* clean;
    Masker* masker;
    Clock wait_clock;
    RecentText recent;
    // recent.total() at the last firing.
    int64_t fired_at = -1;
    // The failure texts and pager prompts, found together by one set.
    std::vector<const char*> texts;
    TextSet answer_set;
    int32_t failure_text_count;
    EventLog* log;
    const std::vector<std::string>* shown_commands;
    HostStream stream;
    SessionResult result;
};

// Answers a text that the byte just taken completed (TextSet::NONE: none), before the awaited
// pattern is looked at for that byte: a pager prompt gets one space, and the wait for the awaited
// pattern starts again; a failure text ends the session. False when it has. After a stop signal
// nothing is sent and nothing ends the session early: the stop ends it, once the rest of the
// block is on the output.
bool Session::answer(int32_t text) {
    if (text == TextSet::NONE || stop_signal != 0) return true;
    if (text < failure_text_count) {
        if (log != nullptr)
            log->event("failure text \"" + escape_text(texts[static_cast<size_t>(text)]) +
                       "\" seen");
        result.end = SessionEnd::FAILED;
        result.failure_text = text;
        return false;
    }
    if (clean != nullptr) clean->prompt_answered(texts[static_cast<size_t>(text)]);
    if (may_send()) {
        if (log != nullptr) {
            log->event("pager prompt \"" + escape_text(texts[static_cast<size_t>(text)]) +
                       "\" answered");
            log->sent(" ");
        }
        send_answer(" ", 1);
        wait_clock.restart();
    }
    return !over();
}

// After an IAC. Returns false once the stream has ended or the session is over.
bool Session::handle_command() {
    const int command = stream.next();
    if (command < 0) return false;
    switch (command) {
    case TN_WILL:
    case TN_WONT:
    case TN_DO:
    case TN_DONT: {
        const int option = stream.next();
        if (option < 0) return false;
        if (log != nullptr)
            log->telnet_received(std::string("IAC ") + verb_name(command) + " " +
                                 std::to_string(option));
        if (trace_negotiation != 0) {
            char trace[32];
            std::snprintf(trace, sizeof trace, "IAC %-5s %03i\n", verb_name(command), option);
            echo_line(trace);
        }
        if (command == TN_DO) send_reply(TN_WONT, option);
        // Left unanswered, a host that offers an option may wait for the answer for ever; ECHO
        // and SUPPRESS-GO-AHEAD stay unanswered, so the host keeps echoing what is typed, which
        // scripts rely on seeing.
        if (command == TN_WILL && option != OPTION_ECHO && option != OPTION_SUPPRESS_GO_AHEAD)
            send_reply(TN_DONT, option);
        return !over();
    }
    case TN_IAC:
        // A data byte for the failure texts and pager prompts too; the awaited pattern is next
        // looked at after the next data byte.
        take_text_byte(TN_IAC);
        return answer(step_answer_texts(as_char(TN_IAC)));
    default:
        if (log != nullptr) log->telnet_received("IAC " + command_name(command));
        echo_line("Command " + std::to_string(command) + "\n");
        return true;
    }
}

// Sends the command of the awaited trigger and makes the next one the awaited one.
void Session::fire() {
    if (!may_send()) return;
    const Trigger& fired = triggers[next_trigger];
    if (log != nullptr) {
        log->event("pair " + std::to_string(next_trigger + 1) + " of " +
                   std::to_string(trigger_count) + " fired at \"" + escape_text(fired.pattern) +
                   "\"");
        const auto index = static_cast<size_t>(next_trigger);
        const bool shown = shown_commands != nullptr && index < shown_commands->size();
        log->sent((shown ? (*shown_commands)[index] : std::string(fired.command)) + "\r\n");
    }
    const bool in_full =
        sent(host.send_line_within(fired.command, wait_clock.timeout_ms()) == 0, true);
    if (!in_full && over()) return;
    skip_lines = fired.skip_lines;
    fired_at = recent.total();
    ++next_trigger;
    await_next_trigger();
}

// Plain text bytes (LF included), as if taken one by one, up to and including the first byte
// that completes a failure text or a pager prompt (answered then, after any trigger that fired
// before that byte). Returns the number taken.
size_t Session::take_plain_text(std::string_view text) {
    auto count = static_cast<int32_t>(text.size());
    int32_t completed = TextSet::NONE;
    if (!answer_set.empty()) {
        const TextSet::Walk walk = answer_set.walk(text.data(), count);
        count = walk.taken;
        completed = walk.text;
    }
    int32_t done = 0;
    while (done < count) {
        if (!may_fire()) {
            log_data(text.data() + done, count - done, true);
            echo(text.data() + done, count - done);
            add_text(text.data() + done, count - done);
            done = count;
            break;
        }
        // Up to and including the byte after which the line holds the awaited pattern (lines
        // being skipped first), which then fires before the next byte is looked at.
        const int32_t taken = add_to_line_until_found(text.data() + done, count - done);
        recent.add(text.data() + done, taken);
        log_data(text.data() + done, taken, true);
        echo(text.data() + done, taken);
        done += taken;
        if (!awaiting() || !line_holds_pattern()) continue;
        if (done == count) {
            if (completed != TextSet::NONE && !answer(completed)) return static_cast<size_t>(done);
            completed = TextSet::NONE;
        }
        fire();
    }
    if (completed != TextSet::NONE) answer(completed);
    return static_cast<size_t>(done);
}

SessionResult Session::run() {
    reset_line();
    await_next_trigger();
    while (!over() && stream.ready()) {
        // Runs of plain text, lines and their ends, the bulk of a stream, are taken in one go;
        // all else byte by byte.
        const std::string_view text = stream.plain_text_ahead();
        if (!text.empty()) {
            stream.skip(take_plain_text(text));
            continue;
        }
        const int byte = stream.next();
        if (byte == TN_IAC) {
            if (!handle_command()) break;
        } else {
            const char c = as_char(byte);
            log_data(&c, 1, false);
            take_other_byte();
        }
    }
    if (stop_signal != 0) {
        result.end = SessionEnd::STOPPED;
    } else if (over()) {
        // As before a wait: on a terminal, the text up to the end shows before the session ends.
        standard_output.before_wait();
    } else if (stream.timed_out()) {
        if (next_trigger < trigger_count) result.end = SessionEnd::TIMED_OUT;
    } else if (stream.error() != 0) {
        result.end = SessionEnd::BROKEN;
        result.error = stream.error();
    }
    recent.flush();
    result.received = stream.bytes_received();
    result.recent = recent.window();
    result.recent_cut = recent.cut();
    result.pattern_in_skipped_rest = pattern_in_skipped_rest();
    return result;
}

bool Session::pattern_in_skipped_rest() const {
    if (skip_lines == 0 || fired_at < 0 || next_trigger >= trigger_count) return false;
    // No line end since the firing: the bytes after it are the newest of the current line.
    const int64_t line_length = line_end - line_buffer;
    const int64_t rest = std::min(recent.total() - fired_at, line_length);
    const std::string_view after(line_end - rest, static_cast<size_t>(rest));
    return after.find(triggers[next_trigger].pattern) != std::string_view::npos;
}

}  // namespace

void run_session(BufferedSocket& host) { run_session(host, SessionLimits{}); }

SessionResult run_session(BufferedSocket& host, const SessionLimits& limits) {
    Session session(host, limits);
    return session.run();
}
