#ifndef QUILDER_TESTS_SUPPORT_TRANSCRIPT_H
#define QUILDER_TESTS_SUPPORT_TRANSCRIPT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Checks that text holds pieces in this order, the first starting at from and the last ending
// the text; what lies between two pieces (a clock reading, say) is not looked at.
inline void expect_pieces(const std::string& text, size_t from,
                          const std::vector<std::string>& pieces) {
    size_t at = from;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const size_t found = text.find(pieces[i], at);
        ASSERT_NE(found, std::string::npos)
            << "missing, after byte " << at << ": " << pieces[i] << "\nin:\n"
            << text;
        if (i == 0) {
            EXPECT_EQ(found, from) << "does not start with: " << pieces[i];
        }
        at = found + pieces[i].size();
    }
    EXPECT_EQ(at, text.size()) << "more after the last piece: " << text.substr(at);
}

// text with each LF turned into CR LF, as a terminal shows it and as a script may be written.
inline std::string with_crlf(const std::string& text) {
    std::string converted;
    for (const char c : text) {
        if (c == '\n') converted += '\r';
        converted += c;
    }
    return converted;
}

// text as the clean copy (quilder -c) writes a session of plain lines: each line without its CR
// and its trailing blanks.
inline std::string cleaned(const std::string& text) {
    std::string clean;
    for (const char c : text) {
        if (c == '\n') {
            while (!clean.empty() && (clean.back() == '\r' || clean.back() == ' '))
                clean.pop_back();
        }
        clean += c;
    }
    return clean;
}

#endif
