// A page-aligned buffer, as O_DIRECT reads want, filled with kFill.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pattern_memory.h"

namespace zentu::test {

class AlignedBuffer {
public:
    static constexpr std::byte kFill{0xEE};  // what it holds before a read

    explicit AlignedBuffer(size_t size)
        : size_(size), p_(static_cast<std::byte *>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096)))
    {
        std::fill_n(p_, size_, kFill);
    }
    ~AlignedBuffer() { std::free(p_); }
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    void *data() const { return p_; }
    size_t size() const { return size_; }

    // The first n bytes hold the pattern from offset off, the rest kFill.
    ::testing::AssertionResult holds(uint64_t off, size_t n) const
    {
        for (size_t i = 0; i < size_; ++i) {
            std::byte want = i < n ? pattern_at(off + i) : kFill;
            if (p_[i] != want)
                return ::testing::AssertionFailure()
                       << "byte " << i << " is " << int(p_[i]) << ", not " << int(want) << " (pattern from "
                       << off << " for " << n << " bytes)";
        }
        return ::testing::AssertionSuccess();
    }

private:
    size_t size_;
    std::byte *p_;
};

}  // namespace zentu::test
