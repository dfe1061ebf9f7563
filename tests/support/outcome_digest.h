// A 64-bit digest (FNV-1a) of what a call did: its requests as the board
// saw them, and the texts on standard error and standard output.  Lets a
// test hold many recorded outcomes compactly and compare a run with them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"

namespace zentu::test {

inline uint64_t outcome_digest(const std::vector<sim::TraceEntry> &trace, const std::string &err,
                               const std::string &out)
{
    uint64_t h = 0xcbf29ce484222325ull;
    auto word = [&](uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 0x100000001b3ull;
        }
    };
    auto text = [&](const std::string &s) {
        word(s.size());
        for (unsigned char ch : s) {
            h ^= ch;
            h *= 0x100000001b3ull;
        }
    };
    word(trace.size());
    for (const auto &e : trace) {
        word(static_cast<uint64_t>(e.kind));
        word(e.reg);
        word(e.value);
        word(static_cast<uint64_t>(e.err));
    }
    text(err);
    text(out);
    return h;
}

}  // namespace zentu::test
