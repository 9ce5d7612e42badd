#include "runner/escape.h"

#include <cstdint>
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

// The length of the run of whole eight-byte words at the start of bytes[0, count) that hold only
// bytes written as they are (32..126 but backslash, double quote and, with dollar, "$"). Each
// test sets the high bit of a byte that it finds.
size_t plain_words(const char* bytes, size_t count, bool dollar) {
    constexpr uint64_t ONES = 0x0101010101010101;
    constexpr uint64_t HIGH_BITS = ONES * 0x80;
    const auto zero_byte = [](uint64_t word) { return (word - ONES) & ~word; };
    size_t length = 0;
    for (; length + sizeof(uint64_t) <= count; length += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, bytes + length, sizeof word);
        uint64_t found = (word - ONES * 0x20) & ~word;  // below 32
        found |= word | ((word & ~HIGH_BITS) + ONES);   // 127 and above
        found |= zero_byte(word ^ (ONES * '\\')) | zero_byte(word ^ (ONES * '"'));
        if (dollar) found |= zero_byte(word ^ (ONES * '$'));
        if ((found & HIGH_BITS) != 0) break;
    }
    return length;
}

}  // namespace

size_t escape_line(const char* bytes, size_t count, bool dollar, std::string& escaped) {
    static const char HEX_DIGITS[] = "0123456789abcdef";
    const bool* plain = AS_IS.plain[dollar ? 1 : 0];
    size_t i = 0;
    while (i < count) {
        // Runs of bytes written as they are go in one piece, found eight at a time.
        size_t run = i + plain_words(bytes + i, count - i, dollar);
        while (run < count && plain[static_cast<unsigned char>(bytes[run])]) ++run;
        escaped.append(bytes + i, run - i);
        if (run == count) break;
        i = run + 1;
        const unsigned char byte = static_cast<unsigned char>(bytes[run]);
        switch (byte) {
        case '\\': escaped.append("\\\\", 2); break;
        case '"': escaped.append("\\\"", 2); break;
        case '\r': escaped.append("\\r", 2); break;
        case '\n': escaped.append("\\n", 2); return i;
        case '\t': escaped.append("\\t", 2); break;
        default: {
            const char hex[4] = {'\\', 'x', HEX_DIGITS[byte >> 4], HEX_DIGITS[byte & 15]};
            escaped.append(hex, 4);
        }
        }
    }
    return count;
}

void escape_bytes(const char* bytes, size_t count, bool dollar, std::string& escaped) {
    while (count > 0) {
        const size_t taken = escape_line(bytes, count, dollar, escaped);
        bytes += taken;
        count -= taken;
    }
}

std::string escape_text(const char* text) {
    std::string escaped;
    escape_bytes(text, std::strlen(text), false, escaped);
    return escaped;
}
