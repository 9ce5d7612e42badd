/*
 * Fetches secret values from the environment, a file or the terminal, puts them into commands, and
 * replaces them by ${NAME} wherever output would show them. A description split by
 * parse_secret_source goes to read_secret, which picks the reader by prefix and passes each value
 * it obtained through value_fault. substitute_secrets and check_secret_names share walk_command,
 * so both read a command by the same rules. Masker carries undecided bytes from one take to the
 * next and needs finish at the end; message_tail masks a finished piece of text. Except in Masker
 * and message_tail, failures come back as text, with "" for success.
 */
#include "runner/secrets.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runner/output.h"

namespace {

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_byte(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// "_9a" is a name and "9a" is not; the empty text is refused before name[0] is looked at.
bool is_name(const std::string& name) {
    if (name.empty() || !is_name_start(name[0])) return false;
    for (const char c : name)
        if (!is_name_byte(c)) return false;
    return true;
}

// Why a value cannot be sent as a line's part, or "".
std::string value_fault(const std::string& value) {
    if (value.empty()) return "is empty";
    // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the
    // set would end before it.
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return "holds a CR, a LF or a NUL";
    // The echo of the session drops bytes 127..254, so no masker could find such a value where
    // it is shown, and a 255 would reach the host as a telnet command.
    for (const char c : value)
        if (static_cast<unsigned char>(c) >= 127) return "holds a byte from 127 to 255";
    return "";
}

// The first line of what descriptor holds, without its LF or CR LF; reads at most a few KB.
std::string first_line(int descriptor) {
    std::string text;
    char block[4096];
    // Reading goes on until a LF has come or 65536 bytes have gathered, so a source that never
    // sends a LF cannot fill memory.
    while (text.find('\n') == std::string::npos && text.size() < 65536) {
        const ssize_t got = read(descriptor, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(block, static_cast<size_t>(got));
    }
    const size_t end = text.find('\n');
    // "ab\r\ncd" gives "ab". Without a LF a CR at the end stays, and value_fault then refuses the
    // value.
    if (end != std::string::npos) {
        text.resize(end);
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    return text;
}

std::string read_file_secret(const std::string& name, const std::string& pattern,
                             const std::string& host, std::string* value) {
    std::string path;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // Only %h is replaced: "keys/%h.pw" with host "alpha" gives "keys/alpha.pw". Any other %,
        // one at the very end included, is copied as it is.
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'h') {
            // The host names a file of the folder, never another folder.
            if (host.empty() || host == "." || host == ".." || host.find('/') != std::string::npos)
                return "secret " + name + ": the host \"" + host +
                       "\" cannot stand for %h in a path";
            path += host;
            ++i;
        } else {
            path += pattern[i];
        }
    }
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so that the file type check
    // below gets to refuse it.
    const int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return "secret " + name + ": cannot open " + path + ": " + std::strerror(errno);
    struct stat status;
    std::string fault;
    // The checks ask the open descriptor, not the path, so they describe the very file that is
    // read, even if the path is given to another file meanwhile.
    if (fstat(descriptor, &status) != 0) {
        fault = std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        fault = "not a regular file";
    } else if (status.st_uid != geteuid() && status.st_uid != 0) {
        fault = "owned by another user";
    } else if ((status.st_mode & 077) != 0) {
        fault = "group or others may read or write it";
    }
    // Nothing is read before every check has passed, and *value stays untouched on a fault.
    if (fault.empty()) *value = first_line(descriptor);
    close(descriptor);
    if (!fault.empty()) return "secret " + name + ": " + path + ": " + fault;
    return "";
}

// The terminal of ask while its echo is off, so that a signal that ends the process puts it back
// first.
int asking_terminal = -1;
// The settings from before the echo went off, kept outside ask_secret because a signal handler can
// reach only static data.
struct termios asked_settings;
const int STOP_SIGNALS[] = {SIGINT, SIGHUP, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGQUIT};

// Uses only calls that POSIX allows in a signal handler. With the default action back in place,
// the raised signal ends the process as that signal would have done, so its parent sees the true
// cause.
void restore_and_stop(int signal_number) {
    if (asking_terminal >= 0) tcsetattr(asking_terminal, TCSANOW, &asked_settings);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

std::string ask_secret(const std::string& name, const std::string& host, std::string* value) {
    const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) return "secret " + name + ": no controlling terminal to ask on";
    struct termios settings;
    if (tcgetattr(terminal, &settings) != 0) {
        close(terminal);
        return "secret " + name + ": no controlling terminal to ask on";
    }
    const std::string prompt = name + " for " + host + ": ";
    // The empty body only uses up the result: a prompt that cannot be written does not stop the
    // asking.
    if (write(terminal, prompt.data(), prompt.size()) < 0) {}
    struct sigaction previous[sizeof STOP_SIGNALS / sizeof STOP_SIGNALS[0]];
    // The settings are stored before asking_terminal is set, and both before the handlers go in
    // and the echo goes off, since the handler applies asked_settings as soon as it finds a
    // terminal.
    asked_settings = settings;
    asking_terminal = terminal;
    for (size_t i = 0; i < sizeof STOP_SIGNALS / sizeof STOP_SIGNALS[0]; ++i) {
        struct sigaction restore {};
        restore.sa_handler = restore_and_stop;
        sigemptyset(&restore.sa_mask);
        sigaction(STOP_SIGNALS[i], &restore, &previous[i]);
        // A signal that the process was ignoring, such as SIGHUP under nohup, goes on being
        // ignored instead of ending it here.
        if (previous[i].sa_handler == SIG_IGN) sigaction(STOP_SIGNALS[i], &previous[i], nullptr);
    }
    struct termios quiet = settings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed but not yet read, so keys pressed before the echo went
    // off do not become part of the value.
    tcsetattr(terminal, TCSAFLUSH, &quiet);
    *value = first_line(terminal);
    // Undone in the reverse order: the echo comes back while the handlers still stand, and only
    // then do the former actions return.
    tcsetattr(terminal, TCSANOW, &settings);
    asking_terminal = -1;
    for (size_t i = 0; i < sizeof STOP_SIGNALS / sizeof STOP_SIGNALS[0]; ++i)
        sigaction(STOP_SIGNALS[i], &previous[i], nullptr);
    // The line end that was typed was not echoed.
    if (write(terminal, "\n", 1) < 0) {}
    close(terminal);
    // Success even when nothing was typed; read_secret then refuses the empty value.
    return "";
}

}  // namespace

// Splits at the first equals sign, so SOURCE may hold more of them: "PW=file:a=b" gives the name
// PW and the path a=b. text must not be null, and *taken is written only on success.
std::string parse_secret_source(const char* text, SecretSource* taken) {
    const char* equals = std::strchr(text, '=');
    if (equals == nullptr) return "NAME=SOURCE";
    SecretSource source{std::string(text, equals), equals + 1};
    if (!is_name(source.name)) return "NAME is letters, digits and _, not a digit first";
    const std::string& from = source.source;
    // rfind from position 0 is a test for the prefix; the sizes 4 and 5 are those of the bare
    // prefixes, so "env:" with nothing after it is refused.
    const bool named = (from.rfind("env:", 0) == 0 && from.size() > 4) ||
                       (from.rfind("file:", 0) == 0 && from.size() > 5) || from == "ask";
    if (!named) return "SOURCE is env:VAR, file:PATH or ask";
    *taken = source;
    return "";
}

std::string read_secret(const SecretSource& source, const std::string& host, std::string* value) {
    std::string why;
    if (source.source.rfind("env:", 0) == 0) {
        const char* found = std::getenv(source.source.c_str() + 4);
        if (found == nullptr)
            return "secret " + source.name + ": the environment has no " + source.source.substr(4);
        *value = found;
    } else if (source.source.rfind("file:", 0) == 0) {
        why = read_file_secret(source.name, source.source.substr(5), host, value);
    } else {
        // Whatever has neither prefix is taken as ask; parse_secret_source lets no other form
        // through.
        why = ask_secret(source.name, host, value);
    }
    if (!why.empty()) return why;
    const std::string fault = value_fault(*value);
    if (!fault.empty()) {
        // A refused value is not left with the caller, and the message says only what is wrong
        // with it.
        value->clear();
        return "secret " + source.name + ": the value " + fault;
    }
    return "";
}

namespace {

// Walks command's ${NAME} and $${: calls take(text) for each piece of plain text and name(NAME)
// for each name; "" or why the command cannot be read.
template <typename Text, typename Name>
std::string walk_command(const char* command, Text take, Name name) {
    // For "a$${b}${PW}$" take gets "a", "${", "b}", an empty piece and "$", with name("PW") called
    // after "b}". take must therefore accept empty pieces, and pieces handed over before an error
    // are not taken back.
    const std::string text = command;
    size_t at = 0;
    while (at < text.size()) {
        const size_t dollar = text.find('$', at);
        if (dollar == std::string::npos) break;
        take(text.substr(at, dollar - at));
        // The escape has to be seen at its first dollar; taken as a plain $, it would leave "${"
        // to be read as the start of a name.
        if (text.compare(dollar, 3, "$${") == 0) {
            take("${");
            at = dollar + 3;
        } else if (text.compare(dollar, 2, "${") == 0) {
            const size_t close = text.find('}', dollar + 2);
            if (close == std::string::npos) return "unterminated ${";
            const std::string found = text.substr(dollar + 2, close - dollar - 2);
            const std::string why = name(found);
            if (!why.empty()) return why;
            at = close + 1;
        } else {
            take("$");
            at = dollar + 1;
        }
    }
    if (at < text.size()) take(text.substr(at));
    return "";
}

}  // namespace

std::string substitute_secrets(const char* command, const std::vector<Secret>& secrets,
                               std::string* sent) {
    std::string result;
    const std::string why = walk_command(
        command, [&](const std::string& piece) { result += piece; },
        [&](const std::string& name) -> std::string {
            for (const Secret& secret : secrets) {
                if (secret.name != name) continue;
                // The value goes straight into the result and is not walked again, so a "${"
                // inside it is sent as it stands. Of two secrets with one name, the first is used.
                result += secret.value;
                return "";
            }
            return "${" + name + "} is not a secret of -S";
        });
    // Pieces gather in result, so a command that fails halfway leaves *sent as it was.
    if (why.empty()) *sent = result;
    return why;
}

// Needs names only, so a script can be checked before any value has been read.
std::string check_secret_names(const char* command, const std::vector<std::string>& names) {
    return walk_command(
        command, [](const std::string&) {},
        [&](const std::string& name) -> std::string {
            for (const std::string& known : names)
                if (known == name) return "";
            return "${" + name + "} is not a secret of -S";
        });
}

// Copies the names and values but keeps a reference to output, which must outlive the masker.
Masker::Masker(const std::vector<Secret>& secrets, Output& output) : out(output) {
    for (const Secret& secret : secrets) {
        if (secret.value.size() < SHORTEST_MASKED) continue;
        values.push_back({secret.name, secret.value});
        longest_value = std::max(longest_value, secret.value.size());
    }
}

// *which is set only when something is found. A found place lies before size, so the comparison at
// an equal place reads an index that an earlier match has set. With "abcd" and "abcdef" as values,
// "xabcdefy" gives place 1 and the longer one, in whichever order they are stored.
size_t Masker::find(const char* text, size_t size, size_t from, size_t* which) const {
    size_t earliest = size;
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string& value = values[i].bytes;
        const void* found = memmem(text + from, size - from, value.data(), value.size());
        if (found == nullptr) continue;
        const auto at = static_cast<size_t>(static_cast<const char*>(found) - text);
        // The earliest; of two at one place, the longer.
        if (at < earliest || (at == earliest && value.size() > values[*which].bytes.size())) {
            earliest = at;
            *which = i;
        }
    }
    return earliest;
}

size_t Masker::held_end(const char* text, size_t size, size_t from) const {
    const size_t available = size - from;
    // Tried from the longest down, so the first hit is the longest. With the value "secret1", the
    // text "my sec" gives 3. A value that is complete does not count for itself, only as the start
    // of a longer one.
    for (size_t length = std::min(available, longest_value - 1); length > 0; --length) {
        const char* end = text + size - length;
        for (const Value& value : values)
            if (value.bytes.size() > length && std::memcmp(end, value.bytes.data(), length) == 0)
                return length;
    }
    return 0;
}

// Each way out sets or clears held, so afterwards it holds exactly the undecided bytes, fewer than
// the longest value has.
void Masker::write(const char* text, size_t size) {
    size_t at = 0;
    for (;;) {
        size_t which = 0;
        const size_t found = find(text, size, at, &which);
        // Where a value may be under way at the end of the text: held back from there, also
        // when a shorter value is whole there (a longer one that begins with it may follow).
        const size_t hold = held_end(text, size, at);
        // With the values "pass" and "password", "my pass" writes "my " and holds "pass"; if "ive"
        // follows, "pass" is masked then. When the held part would begin after the found value,
        // that value is masked first and the end is looked at again without its bytes.
        if (hold > 0 && size - hold <= found) {
            out.put(text + at, static_cast<int32_t>(size - hold - at));
            held.assign(text + size - hold, hold);
            return;
        }
        if (found == size) break;
        out.put(text + at, static_cast<int32_t>(found - at));
        const std::string mark = "${" + values[which].name + "}";
        out.put(mark.data(), static_cast<int32_t>(mark.size()));
        at = found + values[which].bytes.size();
    }
    out.put(text + at, static_cast<int32_t>(size - at));
    held.clear();
}

void Masker::take(const char* bytes, int32_t count) {
    if (count <= 0) return;
    if (held.empty()) {
        write(bytes, static_cast<size_t>(count));
        return;
    }
    // What was held goes first, joined to what follows it.
    joined = held;
    // Joined in a buffer of its own because write assigns held while its text is still being read.
    joined.append(bytes, static_cast<size_t>(count));
    write(joined.data(), joined.size());
}

void Masker::finish() {
    // What is held is the start of a value, or a whole value that a longer one might have
    // followed: the whole ones are masked all the same.
    const std::string rest = masked(held);
    // Goes to the output directly: write would hold the same bytes back again.
    out.put(rest.data(), static_cast<int32_t>(rest.size()));
    held.clear();
}

// Neither reads nor changes held, so it can be used in the middle of a stream. Marks go into a
// separate result and are not searched again.
std::string Masker::masked(const std::string& text) const {
    std::string result;
    size_t at = 0;
    for (;;) {
        size_t which = 0;
        const size_t found = find(text.data(), text.size(), at, &which);
        if (found == text.size()) break;
        result.append(text, at, found - at);
        result += "${" + values[which].name + "}";
        at = found + values[which].bytes.size();
    }
    result.append(text, at, std::string::npos);
    return result;
}

std::string message_tail(const std::string& recent, bool cut, const Masker* masker) {
    constexpr size_t TAIL_SIZE = 64;
    std::string text = recent;
    // One line end at the very end is dropped, so "a\nb\r\n" gives "b" and not the empty line
    // after it.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    const size_t line_start = text.rfind('\n');
    // True when the start of the line is known to be in recent: a LF comes before it, or nothing
    // older was cut off.
    const bool begins_in_the_line = line_start != std::string::npos || !cut;
    if (line_start != std::string::npos) text.erase(0, line_start + 1);
    // Masked before the cut to TAIL_SIZE, since a value cut in two would no longer be found. If
    // the line's start is missing, up to longest() - 1 leading bytes go, fewer when a mark begins
    // sooner.
    if (masker != nullptr && !masker->empty()) {
        text = masker->masked(text);
        // Bytes before the first of the window may have begun a value whose end is here.
        if (!begins_in_the_line) text.erase(0, std::min(masker->longest() - 1, text.find("${")));
    }
    if (text.size() <= TAIL_SIZE) return text;
    size_t start = text.size() - TAIL_SIZE;
    // A cut inside a mark would show a part of it: the whole mark stays.
    const size_t open = text.rfind("${", start);
    // With 100 bytes, start is 36; a mark from 30 to 40 moves it back to 30, and 70 bytes are
    // returned. A mark that closes before start is left out whole.
    if (masker != nullptr && open != std::string::npos) {
        const size_t close = text.find('}', open);
        if (close != std::string::npos && close >= start) start = open;
    }
    return text.substr(start);
}
