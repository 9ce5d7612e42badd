/*
 * Turns the text of a device file into a DeviceDescription, a line at a time. The first word of a
 * line is looked up in a table that names the method taking the rest; that method writes straight
 * into the caller's description and returns "" or a message, and reading stops at the first
 * message, with path and line put before it. Between lines the reader remembers where text lines
 * go, the last command and the words seen so far. Rules that span several lines, such as the need
 * for a prompt, are checked after the last line, since words may come in almost any order.
 */
#include "device/device_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "runner/escape.h"
#include "runner/options.h"
#include "runner/telnet.h"

namespace {

// The message in take_login_tries spells this number out, so the two change together.
constexpr int32_t MOST_LOGIN_TRIES = 100;

struct NamedNumber {
    const char* name;
    int number;
};

// take_offer uses 0 for a verb it did not find, so no entry here may have the number 0.
const NamedNumber VERBS[] = {
    {"do", TN_DO}, {"dont", TN_DONT}, {"will", TN_WILL}, {"wont", TN_WONT}};

// The usage text in take_offer lists these names by hand; a new entry belongs there too.
const NamedNumber OPTIONS[] = {
    {"echo", OPTION_ECHO},     {"suppress-go-ahead", OPTION_SUPPRESS_GO_AHEAD},
    {"status", OPTION_STATUS}, {"terminal-type", OPTION_TERMINAL_TYPE},
    {"naws", OPTION_NAWS},     {"linemode", OPTION_LINEMODE},
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// For a text of blanks only, the first loop brings from up to to, the second stops at once, and
// the result is empty.
std::string trimmed(const std::string& text) {
    size_t from = 0;
    size_t to = text.size();
    while (from < to && is_blank(text[from])) ++from;
    while (to > from && is_blank(text[to - 1])) --to;
    return text.substr(from, to - from);
}

// A decimal number from..to, or -1.
int32_t number_in(const std::string& text, int32_t from, int32_t to) {
    // Nine digits reach 999999999 at most, which fits an int32_t, so the loop cannot overflow.
    // Leading zeros count: ten digits are refused even when the value is small.
    if (text.empty() || text.size() > 9) return -1;
    int32_t value = 0;
    for (const char c : text) {
        // A sign is refused like any other byte that is no digit, so -1 stays free to mean failure
        // as long as from is not negative.
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value >= from && value <= to ? value : -1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of a quoted text (rest begins with its double quote): "" and *text set, or what is
// wrong with it.
std::string unquote(const std::string& rest, std::string* text) {
    // The field may hold a default, which the quoted text replaces rather than extends. After a
    // fault it holds what was decoded up to there.
    text->clear();
    size_t at = 1;
    for (; at < rest.size() && rest[at] != '"'; ++at) {
        if (rest[at] != '\\') {
            *text += rest[at];
            continue;
        }
        // A backslash as the last byte leaves the for loop here with at equal to the size, which
        // is then reported as a missing closing quote.
        if (++at == rest.size()) break;
        switch (rest[at]) {
        case '\\': *text += '\\'; break;
        case '"': *text += '"'; break;
        case 'r': *text += '\r'; break;
        case 'n': *text += '\n'; break;
        case 't': *text += '\t'; break;
        case 'e': *text += '\x1b'; break;
        case 'x': {
            // Both sizes are checked before the bytes are read, so a text that ends within the
            // escape gives -1 and the message below.
            const int high = at + 1 < rest.size() ? hex_value(rest[at + 1]) : -1;
            const int low = at + 2 < rest.size() ? hex_value(rest[at + 2]) : -1;
            if (high < 0 || low < 0) return "\\x needs two hex digits";
            *text += static_cast<char>(high * 16 + low);
            // This leaves at on the second digit, and the loop's own step passes it. For \x41 the
            // digits 4 and 1 make 4 * 16 + 1 = 65, the letter A.
            at += 2;
            break;
        }
        default: return std::string("no such escape: \\") + rest[at];
        }
    }
    if (at >= rest.size()) return "the text has no closing double quote";
    // A "#" behind the quote does not begin a comment, so it is refused here as well.
    if (!trimmed(rest.substr(at + 1)).empty()) return "something follows the closing double quote";
    return "";
}

// The lines of a file's bytes, each ended by CR LF (a LF or CR LF ending it taken off first).
std::string as_lines(const std::string& bytes) {
    std::string lines;
    for (size_t at = 0; at < bytes.size();) {
        size_t lf = bytes.find('\n', at);
        // A last line without a line end is still a line; at then becomes size + 1 and the loop
        // ends. A file that does end in LF gets no extra empty line.
        if (lf == std::string::npos) lf = bytes.size();
        size_t end = lf;
        // Only one CR is taken off, and end > at keeps the look back within this line, so that an
        // empty line is not mistaken for one ending in CR.
        if (end > at && bytes[end - 1] == '\r') --end;
        lines.append(bytes, at, end - at);
        lines += "\r\n";
        at = lf + 1;
    }
    return lines;
}

// The slash stays on, so a file name can be appended directly: "lab/r1" gives "lab/". A path
// without a slash gives "", which leaves names relative to the working directory.
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// "" and *bytes the file's, or why not.
std::string read_whole(const std::string& path, std::string* bytes) {
    // Cleared so that an error left by an earlier call is not reported as the reason; where
    // opening fails without setting errno, ENOENT stands in.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::strerror(errno != 0 ? errno : ENOENT);
    std::ostringstream all;
    // An empty file inserts nothing, which sets the fail bit of all and not of in, so it reads as
    // empty text and not as a fault.
    all << in.rdbuf();
    if (in.bad()) return std::strerror(errno != 0 ? errno : EIO);
    *bytes = all.str();
    return "";
}

// For messages: a name comes from the file and may hold bytes that would not print well.
std::string quoted(const std::string& text) { return "\"" + escape_text(text.c_str()) + "\""; }

std::string joined(const Words& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// Declared ahead because Take, and through it FileWord, names a member of Reader before the class
// is complete.
class Reader;
using Take = std::string (Reader::*)(const std::string& rest);

// A word of the file: its name, how its value is taken, and whether it may come more than once.
struct FileWord {
    const char* name;
    Take take;
    bool repeatable;
};

// Serves a single read: seen, command_names and the pointers are not reset at its start. It holds
// the description by reference and keeps pointers into it, so the description must outlive it.
class Reader {
public:
    Reader(const std::string& file_path, DeviceDescription* into)
        : path(file_path), device(*into) {}

    std::string read(const std::string& text);

    // The methods named take_ share the signature Take, so that the table can point to them. Each
    // gets the rest of its line with the blanks around it gone, possibly empty, and returns "" or
    // what is wrong, without path or line.
    std::string take_offer(const std::string& rest);
    std::string take_user(const std::string& rest);
    std::string take_password(const std::string& rest);
    std::string take_login_tries(const std::string& rest);
    std::string take_enable(const std::string& rest);
    std::string take_enable_password(const std::string& rest);
    std::string take_command(const std::string& rest);
    std::string take_alias(const std::string& rest);
    std::string take_privileged(const std::string& rest);
    std::string take_output_file(const std::string& rest);
    std::string take_exit(const std::string& rest);
    std::string take_page_lines(const std::string& rest);
    std::string take_pager_erase(const std::string& rest);
    std::string take_length_command(const std::string& rest);
    std::string take_prompt_delay(const std::string& rest);
    std::string take_never_prompt(const std::string& rest);
    std::string take_close_after_password(const std::string& rest);
    std::string take_idle_timeout(const std::string& rest);

    std::string take_banner(const std::string& rest) { return text_into(rest, &device.banner); }
    std::string take_login_prompt(const std::string& rest) {
        return text_into(rest, &device.login_prompt);
    }
    std::string take_password_prompt(const std::string& rest) {
        return text_into(rest, &device.password_prompt);
    }
    std::string take_login_failed(const std::string& rest) {
        return text_into(rest, &device.login_failed);
    }
    std::string take_welcome(const std::string& rest) { return text_into(rest, &device.welcome); }
    std::string take_prompt(const std::string& rest) { return text_into(rest, &device.prompt); }
    std::string take_enable_prompt(const std::string& rest) {
        return text_into(rest, &device.enable_prompt);
    }
    std::string take_enable_failed(const std::string& rest) {
        return text_into(rest, &device.enable_failed);
    }
    std::string take_unknown(const std::string& rest) { return text_into(rest, &device.unknown); }
    std::string take_pager_prompt(const std::string& rest) { return text_into(rest, &device.more); }
    std::string take_idle_message(const std::string& rest) {
        return text_into(rest, &device.idle_message);
    }

private:
    std::string text_into(const std::string& rest, std::string* text);
    std::string seconds_into(const std::string& rest, const char* what, int32_t* ms);
    std::string flag(const std::string& rest, bool* set);
    std::string take_text_line(const std::string& line);
    // Takes the line number as an argument because the checks at the end of read point back to
    // earlier lines.
    std::string at(size_t line_number, const std::string& what) const {
        return path + ":" + std::to_string(line_number) + ": " + what;
    }

    // Begins each message with a line number, and gives the folder that output-file is relative
    // to.
    const std::string path;
    DeviceDescription& device;
    size_t line = 0;
    // Where the text lines that follow go: the last word's text, when it took them.
    std::string* block = nullptr;
    // The word being read, and the last one whose text was given in its own line (which no text
    // line may follow).
    const char* word_name = "";
    // Like word_name, this points at a name in FILE_WORDS, which lasts as long as the program, and
    // not at a string local to read.
    const char* inline_word = nullptr;
    // Points into device.commands, whose elements may move when it grows; take_command sets it
    // anew after each push_back.
    DeviceCommand* command = nullptr;  // the last command, for alias and output-file
    // Once set, alias and privileged no longer reopen the output for text lines, so a file's
    // output is not mixed with them.
    bool command_from_file = false;
    std::map<std::string, size_t> seen;     // the line of each word given
    std::map<Words, size_t> command_names;  // the line of each command's name
};

// The order is the one device_file_words returns. A word marked repeatable may still have limits
// of its own: privileged and output-file come once for each command, which their methods check.
const FileWord FILE_WORDS[] = {
    {"offer", &Reader::take_offer, true},
    {"banner", &Reader::take_banner, false},
    {"user", &Reader::take_user, true},
    {"password", &Reader::take_password, true},
    {"login-prompt", &Reader::take_login_prompt, false},
    {"password-prompt", &Reader::take_password_prompt, false},
    {"login-failed", &Reader::take_login_failed, false},
    {"login-tries", &Reader::take_login_tries, false},
    {"welcome", &Reader::take_welcome, false},
    {"prompt", &Reader::take_prompt, false},
    {"enable", &Reader::take_enable, false},
    {"enable-password", &Reader::take_enable_password, false},
    {"enable-prompt", &Reader::take_enable_prompt, false},
    {"enable-failed", &Reader::take_enable_failed, false},
    {"command", &Reader::take_command, true},
    {"alias", &Reader::take_alias, true},
    {"privileged", &Reader::take_privileged, true},
    {"output-file", &Reader::take_output_file, true},
    {"exit-command", &Reader::take_exit, true},
    {"unknown", &Reader::take_unknown, false},
    {"pager-prompt", &Reader::take_pager_prompt, false},
    {"page-lines", &Reader::take_page_lines, false},
    {"pager-erase", &Reader::take_pager_erase, false},
    {"length-command", &Reader::take_length_command, false},
    {"prompt-delay", &Reader::take_prompt_delay, false},
    {"never-prompt", &Reader::take_never_prompt, false},
    {"close-after-password", &Reader::take_close_after_password, false},
    {"idle-timeout", &Reader::take_idle_timeout, false},
    {"idle-message", &Reader::take_idle_message, false},
};

std::string Reader::read(const std::string& text) {
    // Counts blank lines and comments too, since the continue statements below still run the
    // loop's step; messages therefore match the numbers an editor shows.
    size_t lines = 0;
    for (size_t from = 0; from < text.size(); ++lines) {
        size_t lf = text.find('\n', from);
        if (lf == std::string::npos) lf = text.size();
        std::string whole = text.substr(from, lf - from);
        from = lf + 1;
        line = lines + 1;
        if (!whole.empty() && whole.back() == '\r') whole.pop_back();
        const std::string content = trimmed(whole);
        // Only a "#" at the start makes a comment, so one within a prompt is kept. Passing over
        // these lines leaves block alone, and text lines may go on after them.
        if (content.empty() || content[0] == '#') continue;
        if (content[0] == '|') {
            // Cut from whole and not from content, so that blanks at the end of a text line
            // survive.
            const std::string why = take_text_line(whole.substr(whole.find('|') + 1));
            if (!why.empty()) return at(line, why);
            continue;
        }
        // Any new word ends the text before it. The word's method opens a block again if text
        // lines may follow.
        block = nullptr;
        inline_word = nullptr;
        size_t end = 0;
        while (end < content.size() && !is_blank(content[end])) ++end;
        const std::string name = content.substr(0, end);
        const std::string rest = trimmed(content.substr(end));
        const FileWord* word = nullptr;
        for (const FileWord& known : FILE_WORDS)
            if (name == known.name) word = &known;
        if (word == nullptr) return at(line, quoted(name) + " is not a word of a device file");
        const auto given = seen.find(name);
        if (!word->repeatable && given != seen.end())
            return at(line, name + " is given twice (first in line " +
                                std::to_string(given->second) + ")");
        // Done before the method runs, so a method finds its own word in seen. For a repeated word
        // emplace changes nothing, and the first line stays on record.
        seen.emplace(name, line);
        // Must come before the call, since text_into copies it into inline_word.
        word_name = word->name;
        const std::string why = (this->*(word->take))(rest);
        if (!why.empty()) return at(line, why);
    }
    const size_t last = lines == 0 ? 1 : lines;
    // Looks at the field and not at seen, so a prompt line whose text is empty counts as missing
    // too.
    if (device.prompt.empty()) return at(last, "no prompt line (the prompt is needed)");
    if (!device.enable_command.empty() && device.enable_prompt.empty())
        return at(seen["enable"], "enable needs an enable-prompt line");
    for (const char* word : {"enable-password", "enable-prompt", "enable-failed", "privileged"})
        if (device.enable_command.empty() && seen.count(word) != 0)
            return at(seen[word], std::string(word) + " without an enable line");
    return "";
}

std::string Reader::take_text_line(const std::string& after_bar) {
    // The cases go from the special to the general. output-file is told by word_name because it
    // does not set inline_word.
    if (block == nullptr) {
        if (std::strcmp(word_name, "output-file") == 0)
            return "a text line after output-file (the output is the file's)";
        if (inline_word != nullptr)
            return std::string("a text line after the text of ") + inline_word + " in its own line";
        return "a text line without a word before it that takes one (banner, command, ...)";
    }
    // Only one blank goes, so "|  x" keeps one before the x. A bare "|" adds an empty line.
    const size_t skip = !after_bar.empty() && after_bar[0] == ' ' ? 1 : 0;
    *block += after_bar.substr(skip) + "\r\n";
    return "";
}

// With no value on the line, the field is emptied, default included, and block points at it for
// the text lines that follow. A pair of quotes with nothing between them is a value: it empties
// the field but opens no block.
std::string Reader::text_into(const std::string& rest, std::string* text) {
    if (rest.empty()) {
        text->clear();
        block = text;
        return "";
    }
    inline_word = word_name;
    // Without quotes, backslashes stay as they are and the blanks at the end are already gone, so
    // a prompt that ends in a blank needs quotes or a text line.
    if (rest[0] != '"') {
        *text = rest;
        return "";
    }
    const std::string why = unquote(rest, text);
    return why;
}

std::string Reader::flag(const std::string& rest, bool* set) {
    if (!rest.empty()) return "this word takes no value";
    *set = true;
    return "";
}

std::string Reader::seconds_into(const std::string& rest, const char* what, int32_t* ms) {
    const int64_t value = parse_timeout(rest.c_str());
    // The upper limit of 86400 seconds is 86400000 milliseconds, so the cast below fits an
    // int32_t.
    if (value < 0) return std::string(what) + " is seconds, more than 0 and at most 86400";
    *ms = static_cast<int32_t>(value);
    return "";
}

std::string Reader::take_offer(const std::string& rest) {
    const Words words = words_of(rest);
    const char* usage =
        "offer takes do, dont, will or wont and an option (0..255, or echo, suppress-go-ahead, "
        "status, terminal-type, naws or linemode)";
    if (words.size() != 2) return usage;
    TelnetOffer offer;
    for (const NamedNumber& verb : VERBS)
        if (words[0] == verb.name) offer.verb = verb.number;
    // A name is no number and gives -1 here, which the loop below replaces; a number matches none
    // of the names and stays.
    int option = number_in(words[1], 0, 255);
    for (const NamedNumber& named : OPTIONS)
        if (words[1] == named.name) option = named.number;
    // Option 0 is valid, so a missing option is -1, while a missing verb is 0.
    if (offer.verb == 0 || option < 0) return usage;
    offer.option = option;
    device.offers.push_back(offer);
    return "";
}

std::string Reader::take_user(const std::string& rest) {
    const Words words = words_of(rest);
    if (words.size() != 2) return "user takes a name and a password";
    // The session looks at the first user alone to decide whether to ask for a name, so a list
    // must be of one kind. take_password makes the same check the other way round, as either word
    // may come first.
    if (seen.count("password") != 0) return "user and password lines cannot be mixed";
    device.users.push_back({words[0], words[1]});
    return "";
}

std::string Reader::take_password(const std::string& rest) {
    const Words words = words_of(rest);
    if (words.size() != 1) return "password takes one password";
    if (seen.count("user") != 0) return "user and password lines cannot be mixed";
    // The empty name is what tells the session to ask for a password only.
    device.users.push_back({"", words[0]});
    return "";
}

std::string Reader::take_login_tries(const std::string& rest) {
    const int32_t tries = number_in(rest, 1, MOST_LOGIN_TRIES);
    if (tries < 0) return "login-tries is a number from 1 to 100";
    device.login_tries = tries;
    return "";
}

std::string Reader::take_enable(const std::string& rest) {
    device.enable_command = words_of(rest);
    if (device.enable_command.empty()) return "enable takes the words of the command";
    return "";
}

std::string Reader::take_enable_password(const std::string& rest) {
    const Words words = words_of(rest);
    if (words.size() != 1) return "enable-password takes one password";
    device.enable_password = words[0];
    return "";
}

std::string Reader::take_command(const std::string& rest) {
    const Words name = words_of(rest);
    if (name.empty()) return "command takes the words of the command";
    // The key is the list of words, so the number of blanks between them makes no difference to
    // what counts as the same command.
    const auto given = command_names.find(name);
    if (given != command_names.end())
        return "the command " + quoted(joined(name)) + " is given twice (first in line " +
               std::to_string(given->second) + ")";
    command_names.emplace(name, line);
    device.commands.push_back({{name}, ""});
    // Taken after push_back, which may have moved the commands and left the earlier pointer
    // dangling.
    command = &device.commands.back();
    command_from_file = false;
    block = &command->output;
    return "";
}

std::string Reader::take_alias(const std::string& rest) {
    const Words name = words_of(rest);
    if (command == nullptr) return "alias without a command before it";
    if (name.empty()) return "alias takes the words of the command";
    // Aliases share one map with command names, so an alias can repeat neither a command nor
    // another alias, whichever command it belongs to.
    const auto given = command_names.find(name);
    if (given != command_names.end())
        return "the command " + quoted(joined(name)) + " is given twice (first in line " +
               std::to_string(given->second) + ")";
    command_names.emplace(name, line);
    command->names.push_back(name);
    // The command's text lines may follow its aliases.
    if (!command_from_file) block = &command->output;
    return "";
}

std::string Reader::take_privileged(const std::string& rest) {
    if (command == nullptr) return "privileged without a command before it";
    // The table lets this word repeat for the sake of other commands, so a second one for the same
    // command is caught here.
    if (command->privileged) return "privileged given twice for one command";
    const std::string why = flag(rest, &command->privileged);
    // The command's text lines may follow.
    if (why.empty() && !command_from_file) block = &command->output;
    return why;
}

std::string Reader::take_output_file(const std::string& rest) {
    if (command == nullptr) return "output-file without a command before it";
    // Checked before the output, because a file's output is not empty either and would be reported
    // as text lines.
    if (command_from_file) return "output-file given twice for one command";
    if (!command->output.empty()) return "output-file after the command's text lines";
    if (rest.empty()) return "output-file takes a path";
    // The path is taken as it stands, with no quotes or escapes. With "lab/r1" as the device file,
    // "out.txt" is read from "lab/out.txt".
    const std::string file = rest[0] == '/' ? rest : folder_of(path) + rest;
    std::string bytes;
    const std::string why = read_whole(file, &bytes);
    if (!why.empty()) return "cannot read " + file + ": " + why;
    command->output = as_lines(bytes);
    // Needed beside the output itself: an empty file leaves the output empty, and a second
    // output-file would otherwise pass.
    command_from_file = true;
    return "";
}

std::string Reader::take_exit(const std::string& rest) {
    const Words name = words_of(rest);
    if (name.empty()) return "exit-command takes the words of the command";
    // Not compared with the command names. The session tries exit commands first, so one with the
    // same words as a command wins.
    device.exit_commands.push_back(name);
    return "";
}

std::string Reader::take_page_lines(const std::string& rest) {
    const int32_t lines = number_in(rest, 0, DEVICE_MAX_PAGE_LINES);
    // 0 is valid and turns paging off, so only -1 is a fault. The message spells out
    // DEVICE_MAX_PAGE_LINES and changes with it.
    if (lines < 0) return "page-lines is a number from 0 to 512";
    device.page_lines = lines;
    return "";
}

std::string Reader::take_pager_erase(const std::string& rest) {
    if (more_erasure_named(rest, &device.erasure) != 0)
        return "pager-erase is backspaces, carriage-return, erase-line, cursor-left or none";
    return "";
}

std::string Reader::take_length_command(const std::string& rest) {
    // Holds only the words before the number; the session expects exactly one word more, as in
    // "terminal length 0" for "terminal length".
    device.length_command = words_of(rest);
    if (device.length_command.empty()) return "length-command takes the words before the number";
    return "";
}

std::string Reader::take_prompt_delay(const std::string& rest) {
    // 0 is refused, so a device without a delay is one whose file leaves the word out.
    return seconds_into(rest, "prompt-delay", &device.prompt_delay_ms);
}

std::string Reader::take_never_prompt(const std::string& rest) {
    return flag(rest, &device.never_prompt);
}

std::string Reader::take_close_after_password(const std::string& rest) {
    return flag(rest, &device.close_after_password);
}

std::string Reader::take_idle_timeout(const std::string& rest) {
    return seconds_into(rest, "idle-timeout", &device.idle_ms);
}

}  // namespace

std::vector<std::string> device_file_words() {
    std::vector<std::string> words;
    for (const FileWord& word : FILE_WORDS) words.emplace_back(word.name);
    return words;
}

std::string parse_device_file(const std::string& text, const std::string& path,
                              DeviceDescription* device) {
    // A new Reader for each call, so nothing carries over but *device. Offers, users, commands and
    // exit commands are appended to those it already holds, while other fields are replaced.
    return Reader(path, device).read(text);
}

std::string read_device_file(const std::string& path, DeviceDescription* device) {
    std::string text;
    // The whole file is read before parsing begins, so *device is untouched when the file cannot
    // be read.
    const std::string why = read_whole(path, &text);
    if (!why.empty()) return path + ": " + why;
    return parse_device_file(text, path, device);
}
