// The board's sample memory: 512 MiB of 16-bit signed little-endian samples
// (256 Mi samples, room for ten channels of 25 Mi samples).  It starts
// cleared.  It holds the regions that completed acquisitions recorded, as
// layers, a later one over an earlier one; a region wholly covered by a
// later one is dropped, and beyond 256 the oldest are forgotten and read as
// cleared memory.  Samples are made from the regions' signals when read.
//
// Locking: none of its own; its owner (the acquisition model) guards it.
// A snapshot is immutable and is read without any lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "signal_synthesis.h"

namespace zentu::sim {

class SampleMemory {
public:
    static constexpr uint64_t kBytes = uint64_t{512} << 20;
    static constexpr uint64_t kSamples = kBytes / 2;

    using Snapshot = std::shared_ptr<const std::vector<SignalRegion>>;

    SampleMemory();

    // Lay regions over what memory holds, in their order.
    void commit(std::vector<SignalRegion> regions);
    // What memory holds now, oldest region first.
    Snapshot snapshot() const { return layers_; }

    // Fill out from memory as snapshot s holds it, from byte offset off
    // (below kBytes) on; returns the bytes produced.
    static long read(const Snapshot &s, uint64_t off, std::span<std::byte> out);

private:
    Snapshot layers_;
};

}  // namespace zentu::sim
