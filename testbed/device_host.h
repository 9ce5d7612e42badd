#ifndef QUILDER_TESTBED_DEVICE_HOST_H
#define QUILDER_TESTBED_DEVICE_HOST_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "testbed/host_connection.h"

// A small network device, simulated: a router's console over telnet, which the demo runs
// quilder against. It behaves the way such gear does:
//
//   - it opens with IAC DO TERMINAL-TYPE (24), IAC DO NAWS (31), IAC WILL ECHO (1) and
//     IAC WILL SUPPRESS-GO-AHEAD (3), all in one send, and reads the client's answers like any
//     other input (they change nothing: it echoes whatever the client answered);
//   - it prints DEVICE_BANNER, then asks "Username: " and "Password: " without line ends. Since
//     it offered to echo, it echoes the username's characters itself, and the line end as CR LF;
//     the password is not echoed, only its line end;
//   - a wrong username or password gets "% Login invalid" and a new "Username: "; after
//     DEVICE_LOGIN_TRIES wrong logins it closes the connection;
//   - once logged in it prompts with DEVICE_PROMPT and answers "show version", "show clock"
//     (the current time in UTC), "show running-config" (or "show run"), "terminal length N" and
//     "exit" (which closes the connection); an empty line gets a new prompt, anything else
//     "% Unknown command";
//   - it pages the running configuration (device_running_config(), each line ended by CR LF) in
//     pages of DEVICE_PAGE_LINES lines (or as "terminal length" set them, below): after each
//     page that has more behind it, DEVICE_MORE, no line end, and a wait for a key. A space gives
//     the next page; any other key ends the listing (a CR with the LF or NUL behind it). Either
//     way the prompt is erased first, as such consoles do, in the way set_more_erasure() chose
//     (backspaces, blanks and backspaces unless told another, see MoreErasure); the next page or
//     the device's prompt then goes on in the same line;
//   - "terminal length N", N a decimal number from 0 to DEVICE_MAX_PAGE_LINES, sets pages of N
//     lines for the rest of the connection, without an answer; 0 switches paging off, so the
//     running configuration then comes whole, in one send. Any other "terminal ..." line gets
//     "% Unknown command" and leaves the page length as it was;
//   - like a console's idle time-out, it closes the connection when no input comes for idle_ms.
//
// Input lines end at CR (with an LF or NUL behind it), or at a lone LF. Telnet commands in the
// input (IAC and the bytes of a negotiation or subnegotiation) are not taken as text; IAC IAC is
// the byte 255. A command's words may be separated by any number of blanks.
//
// Listens on 127.0.0.1 (or the address given) at the given port (23 inside a private network
// namespace) and serves the first connection it accepts; a later client is refused.

extern const char DEVICE_USERNAME[];  // "admin"
extern const char DEVICE_PASSWORD[];  // "quilder"
extern const char DEVICE_PROMPT[];    // "demo-router# "
extern const char DEVICE_BANNER[];    // some lines of text, each ended by CR LF
constexpr int32_t DEVICE_LOGIN_TRIES = 3;
extern const char DEVICE_MORE[];                // " --More-- "
constexpr int32_t DEVICE_PAGE_LINES = 20;       // until "terminal length" sets another
constexpr int32_t DEVICE_MAX_PAGE_LINES = 512;  // the longest page "terminal length" takes

// The ways consoles erase DEVICE_MORE once a key comes. All but NONE leave the cursor where the
// prompt began, at the start of its line (the prompt follows a page's last line end), with the
// line blank.
enum class MoreErasure {
    BACKSPACES,       // a backspace for each of its bytes, as many blanks, as many backspaces
    CARRIAGE_RETURN,  // CR, a blank for each of its bytes, CR
    ERASE_LINE,       // CR, then ESC [ K (erase to the end of the line)
    CURSOR_LEFT,      // ESC [ n D, n its width in decimal digits (cursor left), then ESC [ K
    NONE,             // nothing at all: what comes next follows the prompt in its line
};

// The lines of the running configuration, without line ends: 200 of them, none holding "# ".
std::vector<std::string> device_running_config();
// The bytes that erase DEVICE_MORE in the given way (for BACKSPACES ten backspaces, ten blanks,
// ten backspaces; for NONE the empty string).
std::string device_more_erasure(MoreErasure erasure = MoreErasure::BACKSPACES);
// The erasure a name stands for: "backspaces", "carriage-return", "erase-line", "cursor-left" or
// "none". 0 with *erasure set; -1 for any other name, *erasure left as it was.
int more_erasure_named(const std::string& name, MoreErasure* erasure);

struct DeviceOutcome {
    bool accepted = false;              // a client connected
    bool logged_in = false;             // a login succeeded
    int32_t failed_logins = 0;          // wrong username or password given
    std::vector<std::string> commands;  // lines taken at the prompt, in order, as typed
    bool said_exit = false;             // the session ended with "exit"
    std::string paging_keys;            // the keys typed at DEVICE_MORE, in order
    bool timed_out = false;             // the session ended at the idle time-out
    std::string received;               // every byte received from the client, in order
    std::string sent;                   // every byte sent to the client, in order
};

// A OneClientHost (testbed/host_connection.h) whose serving is the session: it runs until the
// client leaves, says "exit", runs out of login tries or stays idle too long.
class DeviceHost : public OneClientHost {
public:
    explicit DeviceHost(int32_t port = 23, int32_t idle_ms = 60000,
                        const char* address = HOST_ADDRESS);
    ~DeviceHost() override;

    // How the pager's prompt is erased in the session (MoreErasure::BACKSPACES until set). Called
    // before start(): the session reads it on its own thread.
    void set_more_erasure(MoreErasure erasure);

    // Waits for the session to end and returns what happened (accepted stays false when no
    // client came in time, or start() was never called).
    const DeviceOutcome& finish();

private:
    void serve(int fd) override;

    const int32_t idle_limit_ms;
    MoreErasure more_erasure = MoreErasure::BACKSPACES;
    const std::chrono::steady_clock::time_point booted;  // for the uptime of show version
    DeviceOutcome outcome;
};

#endif
