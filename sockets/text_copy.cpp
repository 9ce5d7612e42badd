/*
 * Duplicates a C string with strdup, aborting instead of returning null.
 */
#include "sockets/text_copy.h"

#include <cstdlib>
#include <cstring>

char* copy_text_or_abort(const char* text) {
    char* copy = strdup(text);
    if (copy == nullptr) std::abort();
    return copy;
}
