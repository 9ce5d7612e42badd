#ifndef QUILDER_DEVICE_DESCRIPTION_H
#define QUILDER_DEVICE_DESCRIPTION_H

#include <cstdint>
#include <string>
#include <vector>

// What a simulated device is: everything its session (device/engine.h) does, as values. A device
// file (device/device_file.h) fills one; the demo device (device/demo.h) is one built in.

// The ways consoles erase their pager's prompt once a key comes. All but NONE leave the cursor
// where the prompt began, at the start of its line (the prompt follows a page's last line end),
// with the line blank.
enum class MoreErasure {
    BACKSPACES,       // a backspace for each of its bytes, as many blanks, as many backspaces
    CARRIAGE_RETURN,  // CR, a blank for each of its bytes, CR
    ERASE_LINE,       // CR, then ESC [ K (erase to the end of the line)
    CURSOR_LEFT,      // ESC [ n D, n its width in decimal digits (cursor left), then ESC [ K
    NONE,             // nothing at all: what comes next follows the prompt in its line
};

// The bytes that erase the pager's prompt more in the given way.
std::string more_erasure_bytes(const std::string& more, MoreErasure erasure);
// The erasure a name stands for: "backspaces", "carriage-return", "erase-line", "cursor-left" or
// "none". 0 with *erasure set; -1 for any other name, *erasure left as it was.
int more_erasure_named(const std::string& name, MoreErasure* erasure);
// The name of an erasure, as more_erasure_named takes it.
const char* more_erasure_name(MoreErasure erasure);

// The longest page that a page length command takes.
constexpr int32_t DEVICE_MAX_PAGE_LINES = 512;

using Words = std::vector<std::string>;

// A telnet option offered at the start: IAC verb option (verb TN_DO, TN_DONT, TN_WILL or
// TN_WONT of runner/telnet.h).
struct TelnetOffer {
    int verb = 0;
    int option = 0;
};

// A login the device takes; name empty for a device that asks for a password only.
struct DeviceUser {
    std::string name;
    std::string password;
};

// A command and its answer. The answer may hold "$(uptime)" (the minutes since the device
// started) and "$(clock)" (the time of day in UTC and the date), filled in when it is sent; it
// goes through the pager.
struct DeviceCommand {
    std::vector<Words> names;  // the words typed for it: one list, or more for its aliases
    std::string output;
    bool privileged = false;  // answered only after enable_command; before it, as unknown
};

struct DeviceDescription {
    std::vector<TelnetOffer> offers;  // sent in one send when a client connects
    std::string banner;               // sent after the offers

    // The login: no users, no login. The user's name is echoed when the device offers WILL ECHO;
    // a password never is, only its line end.
    std::vector<DeviceUser> users;
    std::string login_prompt = "Username: ";
    std::string password_prompt = "Password: ";
    std::string login_failed = "% Login invalid\r\n";
    int32_t login_tries = 3;  // wrong logins before the device closes
    std::string welcome;      // after a login that succeeded

    std::string prompt;
    // enable: a second prompt after enable_command (with enable_password when it is not empty).
    Words enable_command;
    std::string enable_password;
    std::string enable_prompt;
    std::string enable_failed = "% Access denied\r\n";

    std::vector<DeviceCommand> commands;
    std::vector<Words> exit_commands;  // each closes the session
    std::string unknown = "% Unknown command\r\n";

    // The pager: a page of page_lines lines (0: none), then more, and a key; length_command
    // followed by a number 0..DEVICE_MAX_PAGE_LINES sets the page length for the session.
    std::string more = " --More-- ";
    int32_t page_lines = 0;
    MoreErasure erasure = MoreErasure::BACKSPACES;
    Words length_command;

    // Behaviours for a script's error paths.
    int32_t prompt_delay_ms = 0;        // before each prompt after the login
    bool never_prompt = false;          // after the login, no prompt at all
    bool close_after_password = false;  // the connection closes once a password has come
    int32_t idle_ms = 60000;            // no input for this long closes the session
    std::string idle_message = "\r\n% Idle timeout, closing the session\r\n";
};

bool operator==(const TelnetOffer& a, const TelnetOffer& b);
bool operator==(const DeviceUser& a, const DeviceUser& b);
bool operator==(const DeviceCommand& a, const DeviceCommand& b);
bool operator==(const DeviceDescription& a, const DeviceDescription& b);
inline bool operator!=(const DeviceDescription& a, const DeviceDescription& b) { return !(a == b); }

// The first field in which two descriptions differ, by its name ("banner", "commands[3]"), or ""
// when they are equal: what a test shows when a file and a built-in description part.
std::string first_difference(const DeviceDescription& a, const DeviceDescription& b);

// The words of a line: what blanks (any number) separate.
Words words_of(const std::string& line);

#endif
