#include "runner/escape.h"

#include <cstring>

namespace {

// The bytes written as they are: 32..126 but backslash and double quote (and dollar, in the
// second table).
struct AsIs {
    bool plain[2][256] = {};
    constexpr AsIs() {
        for (int byte = 32; byte <= 126; ++byte) plain[0][byte] = plain[1][byte] = true;
        for (const unsigned char byte : {'\\', '"'}) plain[0][byte] = plain[1][byte] = false;
        plain[1][static_cast<unsigned char>('$')] = false;
    }
};
constexpr AsIs AS_IS;

}  // namespace

void escape_bytes(const char* bytes, size_t count, bool dollar, std::string& escaped) {
    static const char HEX_DIGITS[] = "0123456789abcdef";
    const bool* plain = AS_IS.plain[dollar ? 1 : 0];
    size_t i = 0;
    while (i < count) {
        // Runs of bytes written as they are go in one piece.
        size_t run = i;
        while (run < count && plain[static_cast<unsigned char>(bytes[run])]) ++run;
        escaped.append(bytes + i, run - i);
        if (run == count) break;
        i = run + 1;
        const unsigned char byte = static_cast<unsigned char>(bytes[run]);
        switch (byte) {
        case '\\': escaped += "\\\\"; break;
        case '"': escaped += "\\\""; break;
        case '\r': escaped += "\\r"; break;
        case '\n': escaped += "\\n"; break;
        case '\t': escaped += "\\t"; break;
        default: {
            const char hex[4] = {'\\', 'x', HEX_DIGITS[byte >> 4], HEX_DIGITS[byte & 15]};
            escaped.append(hex, 4);
        }
        }
    }
}

std::string escape_text(const char* text) {
    std::string escaped;
    escape_bytes(text, std::strlen(text), false, escaped);
    return escaped;
}
