#ifndef QUILDER_RUNNER_EVENT_LOG_H
#define QUILDER_RUNNER_EVENT_LOG_H

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "runner/secrets.h"

// The log of a run (quilder -l FILE): one event a line, "TIME MARK TEXT", appended to FILE.
//
//   TIME  UTC to the millisecond, ISO 8601: 2026-12-25T02:15:00.123Z
//   #     an event in words (the start, a firing, a pager's space, a failure text, the messages
//         of the run's end, "end, status N")
//   <     data received, escaped as messages are and "$" as \x24: every data byte, those that
//         are not echoed included (an IAC IAC is the byte \xff); a piece ends at a LF (which it
//         holds), at a firing, at a telnet command and before a wait
//   >     data sent: a command with its CR LF (its secrets as ${NAME}), a pager's space
//   !<    a telnet command received, "IAC DO 24", "IAC NOP", "IAC SB", "IAC 200"
//   !>    a telnet answer sent, "IAC WONT 24"
//
// Secrets: where the echoed bytes hold a value, the "<" piece holds ${NAME} in place of the bytes
// from its first to its last, and what came between them (telnet commands, firings) is logged
// after it. Only the echoed bytes are matched, so a value that holds a byte 127..254 is never
// found. Bytes that may begin a value are held back until that is decided; at the end a whole
// value held is masked, the start of one logged as it is.
//
// Lines are gathered and written, with one write(2) as a rule (a short write is followed by more),
// before every wait of the session that lasts more than WAIT_MS (and, while the host's bytes keep
// coming, once 64 KiB of lines are gathered),
// whole lines only, to a descriptor opened with O_APPEND: several runs may append to one file
// without their lines mixing, and tail -f shows what came before each wait.
class EventLog {
public:
    EventLog();
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Opens path for appending (created with mode 0600; never through a symbolic link at its last
    // component, never a FIFO or anything but a regular file): "" or why not.
    std::string open(const char* path);
    bool active() const { return descriptor >= 0; }
    // Masks the values of secrets (those long enough, as Masker does) from now on.
    void set_secrets(const std::vector<Secret>& secrets);

    // An event in words ("#").
    void event(const std::string& words);
    // Data bytes received (none of them a telnet command's); echoed tells whether they go to the
    // line (1..126 and the 255 of IAC IAC), which is where a secret's value is looked for.
    void received(const char* bytes, size_t count, bool echoed);
    // A telnet command received ("!<"), a telnet answer sent ("!>"), data sent (">").
    void telnet_received(const std::string& command);
    void telnet_sent(const std::string& answer);
    void sent(const std::string& bytes);
    // The end of a piece: a firing or a wait.
    void end_piece();
    // Writes what has been gathered (a wait follows). 0, or -1 when the write failed (the log
    // then stops; errno kept).
    int flush();
    // Before a receive: when it waits (nothing has arrived), flush(); else the whole lines
    // gathered are written once they hold WRITE_SIZE bytes, so that a stream that keeps coming
    // costs one write for many received blocks.
    int before_receive(bool waits);
    static constexpr size_t WRITE_SIZE = 64 * 1024;
    // How long the session looks for more before it takes a receive for a wait.
    static constexpr int32_t WAIT_MS = 20;
    // Something is gathered and not written yet.
    bool pending() const { return !gathered.empty() || piece_open; }
    // The end of the run: what was held back (a whole value masked, the start of one as it
    // is), then everything, written.
    void finish();

private:
    // The lines gathered for the next write, put straight into its store: room is asked for
    // first, then written into, then taken in by end_at. The store only grows.
    class Gathered {
    public:
        Gathered();
        // Where at least count more bytes can be written after those gathered.
        char* room(size_t count);
        // The bytes gathered end at end (in the room last asked for).
        void end_at(const char* end) { used = static_cast<size_t>(end - store.get()); }
        void append(const char* bytes, size_t count);
        void append(const std::string& text) { append(text.data(), text.size()); }
        const char* data() const { return store.get(); }
        size_t size() const { return used; }
        bool empty() const { return used == 0; }
        void clear() { used = 0; }
        // Drops the first count bytes; the rest moves to the front.
        void drop(size_t count);

    private:
        std::unique_ptr<char[]> store;
        size_t capacity;
        size_t used = 0;
    };

    // One thing to log, held back while a secret's value may be under way.
    struct Item {
        enum Kind { DATA, LINE } kind;
        char byte;         // DATA
        bool echoed;       // DATA
        const char* mark;  // LINE: its mark and text (its time is taken when it is logged, so
        std::string text;  // that the times of the log's lines never go back)
    };
    void take(Item item);
    void release(const Item& item);
    // A line of its own, held back behind bytes that may begin a value.
    void log_line(const char* mark, std::string text);
    // "TIME MARK " written at out, which has room for STAMP_ROOM bytes (the time's TIME_SIZE, a
    // mark of up to two and a blank): where it ends.
    char* stamp(char* out, const char* mark);
    static constexpr size_t STAMP_ROOM = 28;
    // Data bytes into the pieces, escaped, a piece ending at each LF.
    void put_data(const char* bytes, size_t count);
    int write_out(size_t count);
    void line(const char* mark, const std::string& text);
    void start_piece();
    void resolve(bool ended);
    bool may_begin(unsigned char byte) const { return first_bytes[byte]; }

    int descriptor = -1;
    Gathered gathered;
    // A "<" line has been begun in gathered and not ended.
    bool piece_open = false;
    timespec now{};
    bool time_valid = false;
    int64_t last_second = -1;
    // "YYYY-MM-DDTHH:MM:SS.mmmZ " of now.
    static constexpr size_t TIME_SIZE = 25;
    char time_text[TIME_SIZE + 8] = {};
    bool failed = false;

    std::vector<Secret> values;
    bool first_bytes[256] = {};
    std::deque<Item> held;
    std::string held_echoed;
};

#endif
