#ifndef QUILDER_RUNNER_BYTE_RUNS_H
#define QUILDER_RUNNER_BYTE_RUNS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// The length of the run of whole eight-byte words at the start of bytes[0, count) whose bytes
// all lie from lowest (1..127) to 126: a multiple of 8, up to the first word that holds another
// byte (each test sets the high bit of a byte that it finds: below lowest, or 127 and above). The
// caller goes on byte by byte from there.
inline size_t words_within(const char* bytes, size_t count, unsigned char lowest) {
    constexpr uint64_t ONES = 0x0101010101010101;
    constexpr uint64_t HIGH_BITS = ONES * 0x80;
    const uint64_t floor = ONES * lowest;
    size_t length = 0;
    for (; length + sizeof(uint64_t) <= count; length += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, bytes + length, sizeof word);
        const uint64_t below = (word - floor) & ~word;
        const uint64_t del_or_above = word | ((word & ~HIGH_BITS) + ONES);
        if (((below | del_or_above) & HIGH_BITS) != 0) break;
    }
    return length;
}

#endif
