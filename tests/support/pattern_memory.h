// Sample memory that holds a pattern in which any run of bytes tells its
// offset; a read may be made to fail.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "board.h"

namespace zentu::test {

// The byte at offset o; a run of bytes from any other offset, even one a
// page away, differs.
inline std::byte pattern_at(uint64_t o)
{
    return static_cast<std::byte>((static_cast<uint32_t>(o) * 2654435761u) >> 24);
}

class PatternMemory : public sim::AcquisitionDevice {
public:
    static constexpr uint64_t kBytes = 4u << 20;

    int arm(uint32_t) override { return 0; }
    void set_sim(const std::array<int32_t, 4> &) override {}
    uint64_t memory_size() const override { return kBytes; }
    long read(uint64_t off, std::span<std::byte> out) override
    {
        ++reads;
        if (int err = fail.load())
            return -err;
        if (off >= kBytes)
            return 0;
        size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), kBytes - off));
        for (size_t i = 0; i < n; ++i)
            out[i] = pattern_at(off + i);
        return static_cast<long>(n);
    }
    std::atomic<unsigned> reads{0};
    std::atomic<int> fail{0};  // an errno: every read fails with it
};

}  // namespace zentu::test
