// Reading a fuzz input as little-endian fields; a short input reads as zeros.
#pragma once

#include <cstdint>

namespace zentu::fuzz {

inline uint64_t word(const uint8_t *&p, const uint8_t *end, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes && p < end; ++i)
        v |= static_cast<uint64_t>(*p++) << (8 * i);
    return v;
}

}  // namespace zentu::fuzz
