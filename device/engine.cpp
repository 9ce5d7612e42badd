#include "device/engine.h"

#include "runner/telnet.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

// Longer input lines are cut: the bytes beyond are neither kept nor echoed.
const size_t MAX_LINE = 1024;

const char UPTIME[] = "$(uptime)";
const char CLOCK[] = "$(clock)";

std::string clock_text() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char hms[16];
    char date[32];
    std::strftime(hms, sizeof hms, "%H:%M:%S", &utc);
    std::strftime(date, sizeof date, "%a %b %d %Y", &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%s.%03ld UTC %s", hms, now.tv_nsec / 1000000L, date);
    return text;
}

// The page length that the length command's WORD sets, 0..DEVICE_MAX_PAGE_LINES; -1 when WORD
// is not such a number.
int32_t page_length_of(const std::string& word) {
    if (word.empty()) return -1;
    int32_t length = 0;
    for (const char digit : word) {
        if (digit < '0' || digit > '9') return -1;
        length = length * 10 + (digit - '0');
        // Checked at every digit, so that a long number cannot overflow.
        if (length > DEVICE_MAX_PAGE_LINES) return -1;
    }
    return length;
}

bool begins_with(const Words& words, const Words& start) {
    return !start.empty() && words.size() >= start.size() &&
           std::equal(start.begin(), start.end(), words.begin());
}

bool offers_echo(const DeviceDescription& device) {
    for (const TelnetOffer& offer : device.offers)
        if (offer.verb == TN_WILL && offer.option == OPTION_ECHO) return true;
    return false;
}

class DeviceSession {
public:
    DeviceSession(const DeviceDescription& description, HostConnection& on,
                  HostClock::time_point started_at, DeviceOutcome& into)
        : device(description),
          connection(on),
          started(started_at),
          outcome(into),
          echo(offers_echo(description)),
          erasure(more_erasure_bytes(description.more, description.erasure)),
          page_lines(static_cast<size_t>(description.page_lines)) {}

    void run() {
        std::string offers;
        for (const TelnetOffer& offer : device.offers)
            offers += {static_cast<char>(TN_IAC), static_cast<char>(offer.verb),
                       static_cast<char>(offer.option)};
        if (!offers.empty()) say(offers);
        if (!device.banner.empty()) say(device.banner);
        if (!device.users.empty() && !log_in()) return;
        if (!device.welcome.empty()) say(device.welcome);
        for (;;) {
            if (!prompt()) return;
            std::string line;
            if (!read_line(&line, echo)) return;
            outcome.commands.push_back(line);
            if (!take(words_of(line))) return;
        }
    }

private:
    // False when the client left, timed out or used up its tries.
    bool log_in() {
        const bool ask_name = !device.users.front().name.empty();
        for (int32_t tries = 0; tries < device.login_tries; ++tries) {
            std::string user;
            std::string password;
            if (ask_name) {
                say(device.login_prompt);
                if (!read_line(&user, echo)) return false;
            }
            say(device.password_prompt);
            if (!read_line(&password, false)) return false;
            if (device.close_after_password) return false;
            for (const DeviceUser& known : device.users) {
                if (user == known.name && password == known.password) {
                    outcome.logged_in = true;
                    return true;
                }
            }
            ++outcome.failed_logins;
            say(device.login_failed);
        }
        return false;
    }

    // The prompt of the level the session is at, after the delay; nothing when the device never
    // prompts. False when the client left during the delay.
    bool prompt() {
        if (device.prompt_delay_ms > 0) {
            connection.receive_until(host_deadline(device.prompt_delay_ms));
            if (connection.ended() && taken == outcome.received.size()) return false;
        }
        if (!device.never_prompt) say(enabled ? device.enable_prompt : device.prompt);
        return true;
    }

    // What a line's words ask for. False when the session ends.
    bool take(const Words& words) {
        if (words.empty()) return true;
        for (const Words& exit : device.exit_commands) {
            if (words == exit) {
                outcome.said_exit = true;
                return false;
            }
        }
        for (const DeviceCommand& command : device.commands) {
            if (command.privileged && !enabled) continue;
            for (const Words& name : command.names)
                if (words == name) return page(fill_in_output(command.output, started));
        }
        if (words == device.enable_command) return enabled || enable();
        if (begins_with(words, device.length_command) &&
            words.size() == device.length_command.size() + 1) {
            const int32_t length = page_length_of(words.back());
            if (length >= 0) {
                page_lines = static_cast<size_t>(length);
                return true;
            }
        }
        say(device.unknown);
        return true;
    }

    bool enable() {
        if (!device.enable_password.empty()) {
            say(device.password_prompt);
            std::string password;
            if (!read_line(&password, false)) return false;
            if (password != device.enable_password) {
                say(device.enable_failed);
                return true;
            }
        }
        enabled = true;
        return true;
    }

    // Sends text a page of page_lines lines at a time, each page in one send, with the pager's
    // prompt between pages; all in one send when paging is off. False when the client left or
    // stayed idle at the pager's prompt.
    bool page(const std::string& text) {
        std::string part;
        size_t lines = 0;
        for (size_t at = 0; at < text.size();) {
            if (page_lines > 0 && lines > 0 && lines % page_lines == 0) {
                say(part + device.more);
                part.clear();
                const int key = next_key();
                if (key < 0) return false;
                outcome.paging_keys.push_back(static_cast<char>(key));
                part = erasure;
                if (key != ' ') {
                    line_ended_at_cr = key == '\r';
                    say(part);
                    return true;
                }
            }
            const size_t lf = text.find('\n', at);
            const size_t end = lf == std::string::npos ? text.size() : lf + 1;
            part.append(text, at, end - at);
            at = end;
            ++lines;
        }
        say(part);
        return true;
    }

    void say(const std::string& text) {
        outcome.sent += text;
        connection.send(text);
    }

    // The next input byte as it came, 0..255; -1 when the client has left or stayed idle.
    int next_byte() {
        while (taken == outcome.received.size()) {
            if (connection.ended()) return -1;
            connection.receive_for(device.idle_ms);
            if (taken == outcome.received.size() && !connection.ended()) {
                outcome.timed_out = true;
                say(device.idle_message);
                return -1;
            }
        }
        return static_cast<unsigned char>(outcome.received[taken++]);
    }

    // The next byte of text: telnet commands are passed over. -1 as for next_byte.
    int next_text_byte() {
        for (;;) {
            const int byte = next_byte();
            if (byte != TN_IAC) return byte;
            const int verb = next_byte();
            if (verb < 0 || verb == TN_IAC) return verb;
            if (verb >= TN_WILL && verb <= TN_DONT) {
                if (next_byte() < 0) return -1;
            } else if (verb == TN_SB && !skip_subnegotiation()) {
                return -1;
            }
        }
    }

    // The next byte of text typed as a key: the LF or NUL behind the CR that ended the line
    // before is passed over. -1 as for next_byte.
    int next_key() {
        for (;;) {
            const int byte = next_text_byte();
            const bool after_cr = line_ended_at_cr;
            line_ended_at_cr = false;
            if (byte < 0 || !after_cr || (byte != '\n' && byte != 0)) return byte;
        }
    }

    // Up to and including IAC SE. False when the input ends first.
    bool skip_subnegotiation() {
        for (;;) {
            const int byte = next_byte();
            if (byte < 0) return false;
            if (byte != TN_IAC) continue;
            const int verb = next_byte();
            if (verb < 0) return false;
            if (verb == TN_SE) return true;
        }
    }

    // Reads one line of text into *line, echoing its printable characters when echoing is set,
    // and its end as CR LF either way. False when the client has left or stayed idle.
    bool read_line(std::string* line, bool echoing) {
        line->clear();
        for (;;) {
            const int byte = next_text_byte();
            if (byte < 0) return false;
            const bool after_cr = line_ended_at_cr;
            line_ended_at_cr = false;
            if (after_cr && (byte == '\n' || byte == 0)) continue;
            if (byte == '\r' || byte == '\n') {
                line_ended_at_cr = byte == '\r';
                say("\r\n");
                return true;
            }
            if (byte < ' ' || byte > '~' || line->size() >= MAX_LINE) continue;
            line->push_back(static_cast<char>(byte));
            if (echoing) say(std::string(1, static_cast<char>(byte)));
        }
    }

    const DeviceDescription& device;
    HostConnection& connection;
    const HostClock::time_point started;
    DeviceOutcome& outcome;
    const bool echo;                // the device offered to echo
    const std::string erasure;      // the pager prompt's, sent once a key has come
    size_t taken = 0;               // bytes of outcome.received already read
    bool line_ended_at_cr = false;  // an LF or NUL right behind belongs to the line before
    size_t page_lines;              // 0: paging is off
    bool enabled = false;           // past enable_command: enable_prompt is the prompt
};

// text with every place of name replaced by value.
std::string replace_all(std::string text, const std::string& name, const std::string& value) {
    for (size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
    return text;
}

}  // namespace

std::string fill_in_output(const std::string& output, HostClock::time_point started) {
    if (output.find("$(") == std::string::npos) return output;
    const auto up = std::chrono::duration_cast<std::chrono::minutes>(HostClock::now() - started);
    std::string filled = replace_all(output, UPTIME, std::to_string(up.count()));
    if (filled.find(CLOCK) != std::string::npos) filled = replace_all(filled, CLOCK, clock_text());
    return filled;
}

void run_device_session(const DeviceDescription& device, HostConnection& connection,
                        HostClock::time_point started, DeviceOutcome& outcome) {
    DeviceSession(device, connection, started, outcome).run();
}
