#ifndef QUILDER_TESTS_MODEL_SCRIPT_MODEL_H
#define QUILDER_TESTS_MODEL_SCRIPT_MODEL_H

#include <string>
#include <string_view>
#include <vector>

// A reference model of the script loader, for the randomized tests and the fuzz targets: the
// format stated plainly, worked over the whole file at once. It shares no code with the loader
// it checks.

namespace script_model {

struct Pair {
    std::string pattern, command;
};

// What lies between the first and the last double quote of text: empty with one quote, the text
// itself with none.
std::string between_quotes(const std::string& text);

// The pairs a script file gives, in order. CR LF reads as LF; the text is cut into pieces that
// end at an LF or after 255 bytes; a NUL ends a piece's text; a piece starting with "<" is the
// pending pattern line, one starting with ">" pairs with a pending one, which it uses up.
std::vector<Pair> pairs(std::string_view file);

}  // namespace script_model

#endif
