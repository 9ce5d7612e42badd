#include "runner/escape.h"

std::string escape_text(const char* text) {
    static const char HEX_DIGITS[] = "0123456789abcdef";
    std::string escaped;
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char byte = static_cast<unsigned char>(*p);
        switch (byte) {
        case '\\': escaped += "\\\\"; break;
        case '"': escaped += "\\\""; break;
        case '\r': escaped += "\\r"; break;
        case '\n': escaped += "\\n"; break;
        case '\t': escaped += "\\t"; break;
        default:
            if (byte < 32 || byte >= 127) {
                escaped += "\\x";
                escaped += HEX_DIGITS[byte >> 4];
                escaped += HEX_DIGITS[byte & 15];
            } else {
                escaped += static_cast<char>(byte);
            }
        }
    }
    return escaped;
}
