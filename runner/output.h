#ifndef QUILDER_RUNNER_OUTPUT_H
#define QUILDER_RUNNER_OUTPUT_H

#include <chrono>
#include <csignal>
#include <cstdint>

// The program's standard output: bytes gathered in a buffer of the object's own and written to a
// descriptor with write(2). Every write goes through one loop (write_out), which takes partial
// writes until all bytes are gone or a write fails. A signal never costs a byte: a write that a
// caught signal interrupts (EINTR, or fewer bytes written) is made again with the bytes it did not
// write, waiting as long as the reader needs; so does a write to a descriptor that is not
// blocking (EAGAIN), after a wait until it takes bytes. A write that fails otherwise (a full disk,
// a reader that has gone while SIGPIPE is ignored) loses the bytes it did not write; its errno is
// kept (error()) and nothing more is written, so that the output ends where it went wrong instead
// of going on after a gap.
//
// Waiting for the reader: after a write that the descriptor did not take whole (a reader that
// does not read: a pipe, a socket, a terminal held with Ctrl-S; or a signal), the next write,
// when the descriptor has no room at that moment, is a wait for the reader without a limit, and so
// is the wait of a descriptor that is not blocking after EAGAIN; only in these is the output
// waiting for its reader (waiting_for_reader()). A regular file always has room: it is never
// waited for. The time spent in writes and their waits is counted (time_writing()), so that a
// program that measures its peer's silence can leave it out.
//
// Two ways of writing:
//   buffered:    bytes are held until the buffer is full, flush() is called or the object is
//                destroyed (a file or a pipe);
//   interactive: in addition, before_wait() writes what is held, so that nothing that has been
//                put waits in the buffer while the program waits for its peer (a terminal: a
//                prompt without a line end shows at once, in one write with the text before it).
class Output {
public:
    static constexpr int32_t SIZE = 5120;

    // Over descriptor, which stays the caller's; interactive until set_interactive(false).
    explicit Output(int descriptor);
    // Writes what is still held.
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void set_interactive(bool interactive);
    bool interactive() const { return interactive_mode; }

    // Adds one byte; a full buffer is written first.
    void put_byte(char byte) {
        if (held_count == SIZE) flush();
        buffer[held_count++] = byte;
    }
    // Adds count bytes (none for a count of 0 or less), writing the buffer each time it fills.
    void put(const char* data, int32_t count);
    // Adds text up to its NUL.
    void put_text(const char* text);
    // Adds the text that printf would print; a format that cannot be converted adds nothing.
    void put_format(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Writes everything held and empties the buffer: 0 when every byte was written, -1 when a
    // write failed now or earlier (errno as error() gives it; the bytes not written are dropped).
    int flush();
    // flush(), then closes the descriptor (nothing is written after it): 0 when every write and
    // the close succeeded, else -1 with errno the first error (a write's, else the close's).
    int close();
    // The errno of the first write that failed; 0 while none has.
    int error() const { return first_error; }
    // True while the output waits for a reader that takes nothing (see above); may be read in a
    // signal handler.
    bool waiting_for_reader() const { return waiting_now != 0; }
    // Asks that the process end by signal_number's default action instead of waiting for the
    // reader: at once when the output is waiting now, else the next time it would have to. May be
    // called in a signal handler; the first request stands.
    void give_up_on_reader(int signal_number);
    // The time spent in writes (and their waits for the reader) since the object was made.
    std::chrono::steady_clock::duration time_writing() const { return writing_time; }
    // The program is about to wait for its peer: in interactive mode, flush(); else nothing.
    void before_wait() {
        if (interactive_mode && held_count > 0) flush();
    }

private:
    int write_out(const char* data, int32_t count);
    bool has_room() const;
    void end_by_give_up();

    int descriptor;
    int first_error = 0;
    volatile std::sig_atomic_t waiting_now = 0;
    volatile std::sig_atomic_t give_up_signal = 0;
    std::chrono::steady_clock::duration writing_time{};
    bool interactive_mode = true;
    int32_t held_count = 0;
    char buffer[SIZE];
};

// Standard output (descriptor 1), interactive until set_up_standard_output() says otherwise.
extern Output standard_output;

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open (for reading as 0, for
// writing as 1 and 2), so that no socket or file that the program opens later can take one of
// them: a connection that took descriptor 1 would get the program's output as typed input. Called
// first of all; a descriptor that cannot be opened so is left as it is.
void open_standard_descriptors();

// Makes standard_output interactive when descriptor 1 is a terminal, else buffered.
void set_up_standard_output();

#endif
