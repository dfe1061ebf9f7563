// A repeated run's HDF5 file as zentu-acq grows it: created with capture 0,
// reopened for SWMR writing, then 3000 appends through the writer, each one
// timed.  The rate of the last 500 appends against the first 500's says
// whether an append costs more as the file grows; the file's size against
// its samples says what the layout costs on disk.  Both sizes: one channel
// of 16 Ki (the tool's default capture) and ten.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "capture/capture_meta.h"
#include "figures.h"
#include "files/hdf5_writer.h"
#include "measure.h"
#include "table.h"

namespace zentu::bench {
namespace {

constexpr std::size_t kAppends = 3000, kWindow = 500;

kit::Capture small_capture(unsigned channels, unsigned samples)
{
    kit::Capture c;
    c.samples = samples;
    c.clock_hz = 125e6;
    for (unsigned ch = 0; ch < channels; ++ch)
        c.channels.push_back(ch + 1);
    c.data.resize(std::size_t{channels} * samples);
    // Samples that do not compress, as a board's noise does not.
    uint32_t x = 12345;
    for (auto &v : c.data) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<int16_t>(x >> 16);
    }
    return c;
}

struct Run {
    std::vector<double> each;  // ns of each append
    off_t size = 0;
};

// One run's file, removed afterwards; "" or why it failed.
std::string one_run(const std::string &path, kit::Capture &c, const kit::CaptureMeta &meta, Run &run)
{
    kit::Hdf5File f;
    std::string err = f.create(path, path, c, meta, false);
    if (err.empty())
        err = f.close();
    if (err.empty())
        err = f.open(path, path, true);
    run.each.reserve(kAppends);
    for (std::size_t i = 0; err.empty() && i < kAppends; ++i) {
        c.time_utc = "2026-12-24T00:00:00.000Z";
        c.data[i % c.data.size()] ^= 1;
        const auto t0 = Clock::now();
        err = f.append(c);
        run.each.push_back(static_cast<double>(ns_since(t0)));
    }
    const std::string closed = f.close();
    struct stat st {};
    if (err.empty() && closed.empty() && stat(path.c_str(), &st) != 0)
        err = "the file is gone";
    run.size = st.st_size;
    unlink(path.c_str());
    return err.empty() ? closed : err;
}

void one_size(const std::string &dir, unsigned channels, unsigned samples)
{
    const std::string size = fmt("%u x %u Ki", channels, samples / 1024);
    kit::Capture c = small_capture(channels, samples);
    kit::CaptureMeta meta;
    kit::set_rate(meta, 125000000, 1);
    meta.channels = c.channels;
    meta.clock_source = "onboard";
    meta.library_version = meta.tool_version = "bench";
    meta.simulated = true;
    // A few runs: the ratio of each, and its median (one run's windows are
    // half a second apart on a shared machine).
    std::vector<double> ratios, first_ns, last_ns, first_med, last_med;
    Run run;
    for (int r = 0; r < 1 + opt.scale / 2; ++r) {
        run = {};
        if (auto err = one_run(dir + "/run.h5", c, meta, run); !err.empty()) {
            add_failure("HDF5 -n 3000 (" + size + ")", err);
            return;
        }
        const double first = std::accumulate(run.each.begin(), run.each.begin() + kWindow, 0.0);
        const double last = std::accumulate(run.each.end() - kWindow, run.each.end(), 0.0);
        ratios.push_back(last / first);
        first_ns.push_back(first);
        last_ns.push_back(last);
        first_med.push_back(median({run.each.begin(), run.each.begin() + kWindow}));
        last_med.push_back(median({run.each.end() - kWindow, run.each.end()}));
    }
    std::string spread;
    for (double r : ratios)
        spread += fmt("%s%.3f", spread.empty() ? "" : " ", r);
    add_ratio("HDF5 -n 3000 last/first 500 (" + size + ", time of 500 appends; runs: " + spread + ")",
              median(last_ns), median(first_ns), median(ratios), 1.05);
    add_info("HDF5 -n 3000 (" + size + ") median append, first/last 500", dur(median(first_med)),
             dur(median(last_med)));
    const double samples_bytes = static_cast<double>(kAppends + 1) * static_cast<double>(c.data.size()) * 2;
    const double allowed = 1.05 * samples_bytes + 1024.0 * 1024.0;
    add_ratio("HDF5 -n 3000 file size / (1.05 x samples + 1 MiB) (" + size + ", " + filesystem_of(dir) + ")",
              fmt("%.1f MB", static_cast<double>(run.size) / 1e6), fmt("%.1f MB", allowed / 1e6),
              static_cast<double>(run.size) / allowed, 1.0);
}

}  // namespace

// The kind of filesystem dir is on, as the rows name it.
std::string filesystem_of(const std::string &dir)
{
    struct statfs s {};
    if (statfs(dir.c_str(), &s) != 0)
        return "?";
    switch (s.f_type) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    case 0x794C7630: return "overlayfs";
    default: return fmt("fs 0x%lx", static_cast<unsigned long>(s.f_type));
    }
}

void figure_hdf5_append()
{
    if (!kit::have_hdf5()) {
        add_info("HDF5 -n 3000", "not built (no HDF5)");
        return;
    }
    std::string dir = "/tmp/zentu-hdf5-append-XXXXXX";
    if (!mkdtemp(dir.data()))
        die_errno("mkdtemp");
    one_size(dir, 1, 16384);
    one_size(dir, 10, 16384);
    rmdir(dir.c_str());
}

}  // namespace zentu::bench
