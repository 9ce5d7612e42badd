#include "testbed/device_host.h"

#include "runner/telnet.h"
#include "testbed/host_connection.h"

#include <cstdio>
#include <ctime>
#include <sstream>

const char DEVICE_USERNAME[] = "admin";
const char DEVICE_PASSWORD[] = "quilder";
const char DEVICE_PROMPT[] = "demo-router# ";
const char DEVICE_MORE[] = " --More-- ";
const char DEVICE_BANNER[] =
    "\r\n"
    "demo-router: a simulated network device for trying quilder\r\n"
    "Authorized access only. Log in as admin, password quilder.\r\n"
    "\r\n";

std::vector<std::string> device_running_config() {
    std::vector<std::string> lines = {
        "Building configuration...",
        "",
        "Current configuration : 4870 bytes",
        "!",
        "version 1.0",
        "service timestamps log datetime msec",
        "no service password-encryption",
        "!",
        "hostname demo-router",
        "!",
        "enable secret 5 $1$demo$QuilderDemoSecret0",
        "username admin privilege 15 secret 5 $1$demo$QuilderDemoAdmin0",
        "!",
        "ip domain-name example.net",
        "ip name-server 192.0.2.53",
        "ntp server 192.0.2.123",
        "logging host 192.0.2.114",
        "snmp-server community demo RO",
        "!",
        "vlan 10",
        " name users",
        "!",
    };
    for (int port = 1; port <= 34; ++port) {
        const std::string number = std::to_string(port);
        lines.push_back("interface GigabitEthernet0/" + number);
        lines.push_back(" description access port " + number);
        lines.push_back(" switchport access vlan 10");
        lines.push_back(" no shutdown");
        lines.push_back("!");
    }
    for (const char* line :
         {"ip route 0.0.0.0 0.0.0.0 192.0.2.1", "!", "line con 0", " logging synchronous",
          "line vty 0 4", " login local", " transport input telnet", "end"})
        lines.emplace_back(line);
    return lines;
}

std::string device_more_erasure(MoreErasure erasure) {
    const size_t width = sizeof DEVICE_MORE - 1;
    switch (erasure) {
    case MoreErasure::BACKSPACES:
        return std::string(width, '\b') + std::string(width, ' ') + std::string(width, '\b');
    case MoreErasure::CARRIAGE_RETURN: return "\r" + std::string(width, ' ') + "\r";
    case MoreErasure::ERASE_LINE: return "\r\x1b[K";
    case MoreErasure::CURSOR_LEFT: return "\x1b[" + std::to_string(width) + "D\x1b[K";
    case MoreErasure::NONE: return "";
    }
    return "";
}

namespace {

struct NamedErasure {
    const char* name;
    MoreErasure erasure;
};

const NamedErasure ERASURE_NAMES[] = {
    {"backspaces", MoreErasure::BACKSPACES},
    {"carriage-return", MoreErasure::CARRIAGE_RETURN},
    {"erase-line", MoreErasure::ERASE_LINE},
    {"cursor-left", MoreErasure::CURSOR_LEFT},
    {"none", MoreErasure::NONE},
};

}  // namespace

int more_erasure_named(const std::string& name, MoreErasure* erasure) {
    for (const NamedErasure& named : ERASURE_NAMES) {
        if (name == named.name) {
            *erasure = named.erasure;
            return 0;
        }
    }
    return -1;
}

namespace {

// Longer input lines are cut: the bytes beyond are neither kept nor echoed.
const size_t MAX_LINE = 1024;
// How long the device waits for the client's end after it has closed its side.
const int32_t CLOSE_DRAIN_MS = 5000;

std::string command(int verb, int option) {
    return {static_cast<char>(TN_IAC), static_cast<char>(verb), static_cast<char>(option)};
}

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// The page length that "terminal length WORD" sets, 0..DEVICE_MAX_PAGE_LINES; -1 when WORD is
// not such a number.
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
    std::snprintf(text, sizeof text, "%s.%03ld UTC %s\r\n", hms, now.tv_nsec / 1000000L, date);
    return text;
}

// One session on an accepted connection, from the negotiation to the close.
class DeviceSession {
public:
    DeviceSession(HostConnection& on, DeviceOutcome& into, int32_t idle_limit_ms,
                  HostClock::time_point booted_at, MoreErasure more_erasure)
        : connection(on),
          outcome(into),
          idle_ms(idle_limit_ms),
          booted(booted_at),
          erasure(device_more_erasure(more_erasure)) {}

    void run() {
        say(command(TN_DO, OPTION_TERMINAL_TYPE) + command(TN_DO, OPTION_NAWS) +
            command(TN_WILL, OPTION_ECHO) + command(TN_WILL, OPTION_SUPPRESS_GO_AHEAD));
        say(DEVICE_BANNER);
        if (!log_in()) return;
        say("\r\n");
        for (;;) {
            say(DEVICE_PROMPT);
            std::string line;
            if (!read_line(&line, true)) return;
            outcome.commands.push_back(line);
            const std::vector<std::string> words = words_of(line);
            if (words.empty()) continue;
            if (words == std::vector<std::string>{"exit"}) {
                outcome.said_exit = true;
                return;
            }
            if (words == std::vector<std::string>{"show", "running-config"} ||
                words == std::vector<std::string>{"show", "run"}) {
                if (!page(device_running_config())) return;
                continue;
            }
            if (words.size() == 3 && words[0] == "terminal" && words[1] == "length") {
                const int32_t length = page_length_of(words[2]);
                if (length >= 0) {
                    page_lines = static_cast<size_t>(length);
                    continue;
                }
            }
            say(answer(words));
        }
    }

private:
    // False when the client left, timed out or used up its tries.
    bool log_in() {
        for (int32_t tries = 0; tries < DEVICE_LOGIN_TRIES; ++tries) {
            std::string user;
            std::string password;
            say("Username: ");
            if (!read_line(&user, true)) return false;
            say("Password: ");
            if (!read_line(&password, false)) return false;
            if (user == DEVICE_USERNAME && password == DEVICE_PASSWORD) {
                outcome.logged_in = true;
                return true;
            }
            ++outcome.failed_logins;
            say("% Login invalid\r\n\r\n");
        }
        return false;
    }

    // Sends lines a page of page_lines at a time, each page in one send, with DEVICE_MORE between
    // pages; all in one send when paging is off. False when the client left or stayed idle at a
    // prompt.
    bool page(const std::vector<std::string>& lines) {
        std::string text;
        for (size_t at = 0; at < lines.size(); ++at) {
            if (page_lines > 0 && at > 0 && at % page_lines == 0) {
                say(text + DEVICE_MORE);
                text.clear();
                const int key = next_key();
                if (key < 0) return false;
                outcome.paging_keys.push_back(static_cast<char>(key));
                text = erasure;
                if (key != ' ') {
                    line_ended_at_cr = key == '\r';
                    say(text);
                    return true;
                }
            }
            text += lines[at] + "\r\n";
        }
        say(text);
        return true;
    }

    std::string answer(const std::vector<std::string>& words) const {
        if (words == std::vector<std::string>{"show", "version"}) {
            const auto up =
                std::chrono::duration_cast<std::chrono::minutes>(HostClock::now() - booted);
            return "Demo Router Software, Version 1.0 (simulated)\r\n"
                   "demo-router uptime is " +
                   std::to_string(up.count()) +
                   " minutes\r\n"
                   "Processor board ID DEMO0001, 1 telnet console\r\n";
        }
        if (words == std::vector<std::string>{"show", "clock"}) return clock_text();
        return "% Unknown command\r\n";
    }

    void say(const std::string& text) {
        outcome.sent += text;
        connection.send(text);
    }

    // The next input byte as it came, 0..255; -1 when the client has left or stayed idle.
    int next_byte() {
        while (taken == outcome.received.size()) {
            if (connection.ended()) return -1;
            connection.receive_for(idle_ms);
            if (taken == outcome.received.size() && !connection.ended()) {
                outcome.timed_out = true;
                say("\r\n% Idle timeout, closing the session\r\n");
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

    // Reads one line of text into *line, echoing its printable characters when echo is set, and
    // its end as CR LF either way. False when the client has left or stayed idle.
    bool read_line(std::string* line, bool echo) {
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
            if (echo) say(std::string(1, static_cast<char>(byte)));
        }
    }

    HostConnection& connection;
    DeviceOutcome& outcome;
    const int32_t idle_ms;
    const HostClock::time_point booted;
    const std::string erasure;              // DEVICE_MORE's, sent once a key has come
    size_t taken = 0;                       // bytes of outcome.received already read
    bool line_ended_at_cr = false;          // an LF or NUL right behind belongs to the line before
    size_t page_lines = DEVICE_PAGE_LINES;  // 0: paging is off
};

}  // namespace

DeviceHost::DeviceHost(int32_t port, int32_t idle_ms, const char* address)
    : OneClientHost(port, address),
      idle_limit_ms(idle_ms),
      booted(std::chrono::steady_clock::now()) {}

DeviceHost::~DeviceHost() { join(); }

void DeviceHost::set_more_erasure(MoreErasure erasure) { more_erasure = erasure; }

const DeviceOutcome& DeviceHost::finish() {
    join();
    return outcome;
}

void DeviceHost::serve(int fd) {
    outcome.accepted = true;
    HostConnection connection(fd, outcome.received);
    DeviceSession(connection, outcome, idle_limit_ms, booted, more_erasure).run();
    connection.close_orderly(CLOSE_DRAIN_MS);
}
