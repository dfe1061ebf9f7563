/*
 * Keeps recorded signal regions as an ordered list of layers and computes sample bytes from them
 * on demand. commit() builds a new list; read() paints a snapshot's layers oldest first, so later
 * ones overwrite earlier ones.
 */
#include "sample_memory.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zentu::sim {
namespace {

static_assert(std::endian::native == std::endian::little, "sample memory is served in host byte order");

// Oldest regions beyond this many are forgotten (read as cleared memory).
constexpr size_t kMaxLayers = 256;

bool covers(const SignalRegion &outer, const SignalRegion &inner)
{
    return outer.begin <= inner.begin && inner.end <= outer.end;
}

}  // namespace

SampleMemory::SampleMemory() : layers_(std::make_shared<const std::vector<SignalRegion>>()) {}

void SampleMemory::commit(std::vector<SignalRegion> regions)
{
    if (regions.empty())
        return;
    std::vector<SignalRegion> next;
    next.reserve(layers_->size() + regions.size());
    for (const SignalRegion &old : *layers_) {
        // One new region must cover the old one alone; two that cover it only jointly leave it in
        // the list.
        bool hidden = std::any_of(regions.begin(), regions.end(),
                                  [&](const SignalRegion &r) { return covers(r, old); });
        if (!hidden)
            next.push_back(old);
    }
    next.insert(next.end(), regions.begin(), regions.end());
    if (next.size() > kMaxLayers)
        next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(next.size() - kMaxLayers));
    // Replace the list, never edit it: snapshots already handed out share the old one.
    layers_ = std::make_shared<const std::vector<SignalRegion>>(std::move(next));
}

long SampleMemory::read(const Snapshot &s, uint64_t off, std::span<std::byte> out)
{
    const size_t len = static_cast<size_t>(std::min<uint64_t>(out.size(), kBytes - off));
    // Generate whole samples, then hand out the bytes asked for.
    const uint64_t first = off / 2;
    // Rounds up to take in a half-used last sample: off 3, len 2 gives samples 1 and 2, and the
    // copy starts at their byte 1.
    const uint64_t last = (off + len + 1) / 2;
    std::vector<int16_t> samples(last - first, 0);
    for (const SignalRegion &r : *s)
        paint(r, first, samples);
    std::memcpy(out.data(), reinterpret_cast<const std::byte *>(samples.data()) + off % 2, len);
    return static_cast<long>(len);
}

}  // namespace zentu::sim
