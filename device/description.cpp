/*
 * Gives descriptions their helpers: erasing a pager's prompt, comparing two devices and splitting
 * a line into words. One table links erasures and their names in both directions. Equality of
 * whole descriptions is decided by first_difference(), which goes through the fields in a fixed
 * order and stops at the first mismatch; the smaller operators compare the elements of its lists.
 */
#include "device/description.h"

#include <sstream>

std::string more_erasure_bytes(const std::string& more, MoreErasure erasure) {
    // Counted in bytes, which equals the columns on screen as long as each character is one byte.
    const size_t width = more.size();
    switch (erasure) {
    // A backspace only moves the cursor, so blanks must overwrite the text and a second run of
    // backspaces returns to where it began.
    case MoreErasure::BACKSPACES:
        return std::string(width, '\b') + std::string(width, ' ') + std::string(width, '\b');
    // Goes back to the start of the line, so it fits a prompt that began there.
    case MoreErasure::CARRIAGE_RETURN: return "\r" + std::string(width, ' ') + "\r";
    case MoreErasure::ERASE_LINE: return "\r\x1b[K";
    // For a prompt of 10 bytes this is ESC [10D, ten columns left, then ESC [K, which clears to
    // the end of the line.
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

// The spelling must match exactly, case included. A way missing here cannot be chosen by name, and
// more_erasure_name() gives an empty string for it.
const NamedErasure ERASURE_NAMES[] = {
    {"backspaces", MoreErasure::BACKSPACES},
    {"carriage-return", MoreErasure::CARRIAGE_RETURN},
    {"erase-line", MoreErasure::ERASE_LINE},
    {"cursor-left", MoreErasure::CURSOR_LEFT},
    {"none", MoreErasure::NONE},
};

}  // namespace

// On an unknown name *erasure is left alone, so a default set by the caller survives.
int more_erasure_named(const std::string& name, MoreErasure* erasure) {
    for (const NamedErasure& named : ERASURE_NAMES) {
        if (name == named.name) {
            *erasure = named.erasure;
            return 0;
        }
    }
    return -1;
}

const char* more_erasure_name(MoreErasure erasure) {
    for (const NamedErasure& named : ERASURE_NAMES)
        if (named.erasure == erasure) return named.name;
    return "";
}

bool operator==(const TelnetOffer& a, const TelnetOffer& b) {
    return a.verb == b.verb && a.option == b.option;
}

bool operator==(const DeviceUser& a, const DeviceUser& b) {
    return a.name == b.name && a.password == b.password;
}

bool operator==(const DeviceCommand& a, const DeviceCommand& b) {
    return a.names == b.names && a.output == b.output && a.privileged == b.privileged;
}

bool operator==(const DeviceDescription& a, const DeviceDescription& b) {
    return first_difference(a, b).empty();
}

namespace {

// Sets *first to name when *first is still empty and the two differ.
template <typename T>
void compare(const char* name, const T& a, const T& b, std::string* first) {
    // Written with == alone, so a compared type needs no operator!=.
    if (first->empty() && !(a == b)) *first = name;
}

}  // namespace

// An empty result means equal. A field added to DeviceDescription needs a line here, or two
// descriptions that differ only in it count as equal.
std::string first_difference(const DeviceDescription& a, const DeviceDescription& b) {
    std::string first;
    compare("offers", a.offers, b.offers, &first);
    compare("banner", a.banner, b.banner, &first);
    compare("users", a.users, b.users, &first);
    compare("login_prompt", a.login_prompt, b.login_prompt, &first);
    compare("password_prompt", a.password_prompt, b.password_prompt, &first);
    compare("login_failed", a.login_failed, b.login_failed, &first);
    compare("login_tries", a.login_tries, b.login_tries, &first);
    compare("welcome", a.welcome, b.welcome, &first);
    compare("prompt", a.prompt, b.prompt, &first);
    compare("enable_command", a.enable_command, b.enable_command, &first);
    compare("enable_password", a.enable_password, b.enable_password, &first);
    compare("enable_prompt", a.enable_prompt, b.enable_prompt, &first);
    compare("enable_failed", a.enable_failed, b.enable_failed, &first);
    // The sizes come first because the loop indexes both lists: 3 commands against 2 gives
    // "commands.size" and the loop never runs, while equal sizes with a different second command
    // give "commands[1]".
    compare("commands.size", a.commands.size(), b.commands.size(), &first);
    for (size_t i = 0; first.empty() && i < a.commands.size(); ++i)
        if (!(a.commands[i] == b.commands[i])) first = "commands[" + std::to_string(i) + "]";
    compare("exit_commands", a.exit_commands, b.exit_commands, &first);
    compare("unknown", a.unknown, b.unknown, &first);
    compare("more", a.more, b.more, &first);
    compare("page_lines", a.page_lines, b.page_lines, &first);
    compare("erasure", a.erasure, b.erasure, &first);
    compare("length_command", a.length_command, b.length_command, &first);
    compare("prompt_delay_ms", a.prompt_delay_ms, b.prompt_delay_ms, &first);
    compare("never_prompt", a.never_prompt, b.never_prompt, &first);
    compare("close_after_password", a.close_after_password, b.close_after_password, &first);
    compare("idle_ms", a.idle_ms, b.idle_ms, &first);
    compare("idle_message", a.idle_message, b.idle_message, &first);
    return first;
}

// Splits at any run of white space, a CR included: " show  version\r" gives "show" and "version".
// An empty or blank line gives no words, and quotes have no special meaning.
Words words_of(const std::string& line) {
    std::istringstream in(line);
    Words words;
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}
