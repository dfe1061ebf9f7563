// zentu-acq -n at the board's pace: the tool's time per capture, from its
// first arm to the end of its run as its own closing line says, against the
// board's limit measured in the same run on a simulated board of its own:
// arm, then a pread of the same bytes.  The samples go to /dev/null
// (-o - --format bin), or to HDF5 or NPY files in a folder on local disk.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "acq_process.h"
#include "board/board_lock.h"
#include "figures.h"
#include "measure.h"
#include "table.h"

namespace zentu::bench {

#ifdef ZENTU_ACQ
namespace {

namespace fs = std::filesystem;

// A board set up as zentu-acq sets it (on-board oscillator, ratio 1) with
// the count of its captures, read by hand: arm, then pread.
struct LimitBoard {
    sim::SimulatedBoard sim;
    Device dev;
    std::unique_ptr<kit::CaptureSession> session;
    std::vector<std::byte> buf;

    LimitBoard(unsigned channels, std::size_t samples) : buf(channels * samples * 2)
    {
        if (auto err = kit::open_board(sim.path(), kit::BoardLock::Exclusive, dev); !err.empty())
            die(("opening the simulated board: " + err).c_str());
        session =
            std::make_unique<kit::CaptureSession>(dev.fd(), kit::SessionOptions{kit::BoardLock::Exclusive});
        kit::CaptureRequest r;
        for (unsigned c = 1; c <= channels; ++c)
            r.channels.push_back(c);
        r.samples = samples;
        Quiet q;
        if (!session->setup(nullptr, zentuGet9510Clkhl(1), false).complete() ||
            !session->prepare(r).complete())
            die("setting the simulated board up failed");
    }
    // ns per capture of n arms and preads.
    double per_capture(std::size_t n)
    {
        const auto t0 = Clock::now();
        for (std::size_t k = 0; k < n; ++k) {
            if (zentuArm(dev.fd(), 0) != 0)
                die_errno("arming the simulated board");
            for (std::size_t done = 0; done < buf.size();) {
                const ssize_t r =
                    pread(dev.fd(), buf.data() + done, buf.size() - done, static_cast<off_t>(done));
                if (r <= 0)
                    die_errno("pread of the capture");
                done += static_cast<std::size_t>(r);
            }
        }
        return static_cast<double>(ns_since(t0)) / static_cast<double>(n);
    }
};

std::string size_text(std::size_t samples)
{
    return samples >= (1u << 20) ? std::to_string(samples >> 20) + " Mi"
                                 : std::to_string(samples >> 10) + " Ki";
}

// Where files go: a fresh folder in TMPDIR (else /tmp), emptied after each run.
struct Folder {
    fs::path path;
    Folder()
    {
        const char *t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/zentu-bench-acq-XXXXXX";
        if (!mkdtemp(tmpl.data()))
            die_errno("a folder for zentu-acq's files");
        path = tmpl;
    }
    ~Folder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    void empty() const
    {
        for (const auto &e : fs::directory_iterator(path))
            fs::remove_all(e.path());
    }
    // The filesystem's kind, as stat -f -c %T names the common ones.
    std::string kind() const
    {
        struct statfs s {};
        if (statfs(path.c_str(), &s) != 0)
            return "unknown";
        switch (static_cast<unsigned long>(s.f_type)) {
        case 0xEF53: return "ext2/ext3 (ext4)";
        case 0x58465342: return "xfs";
        case 0x9123683E: return "btrfs";
        case 0x01021994: return "tmpfs";
        case 0x794C7630: return "overlayfs";
        default: return fmt("0x%lx", static_cast<unsigned long>(s.f_type));
        }
    }
};

struct Case {
    unsigned channels;
    std::size_t samples;
    const char *format;  // "bin" to /dev/null, "hdf5" or "npy" into the folder
};

// One row: zentu-acq against the limit, alternated round by round.
void measure(const Case &c, const Folder &folder)
{
    LimitBoard limit(c.channels, c.samples);
    sim::SimulatedBoard tool_board;
    // Runs of about a quarter of a second on each side; at least 8 captures.
    limit.per_capture(2);
    const double guess = limit.per_capture(std::max<std::size_t>(2, (1u << 24) / limit.buf.size()));
    const std::size_t n = std::clamp<std::size_t>(static_cast<std::size_t>(0.25e9 / guess), 8, 4000);
    const bool to_null = std::string(c.format) == "bin";
    std::vector<std::string> args{"-c",        "1-" + std::to_string(c.channels),
                                  "-s",        std::to_string(c.samples),
                                  "-n",        std::to_string(n),
                                  "--summary", "none"};
    if (to_null)
        args.insert(args.end(), {"-o", "-", "--format", "bin"});
    else
        args.insert(
            args.end(),
            {"-o", (folder.path / (std::string("c.") + (c.format[0] == 'h' ? "h5" : "npy"))).string()});
    const auto argv = acq_argv(tool_board.path(), args);
    acq_per_capture(argv, n);
    folder.empty();
    // Small captures vary most from run to run: more rounds for them.
    const int rounds = (c.samples < (1u << 20) ? 6 : 3) * opt.scale + 1;
    Paired p = alternate_reported(
        rounds,
        [&] {
            const double t = acq_per_capture(argv, n);
            folder.empty();
            return t;
        },
        [&] { return limit.per_capture(n); });
    const double goal = to_null ? 1 / 0.95 : 1 / 0.9;
    const std::string where = to_null ? "-o - --format bin to /dev/null"
                                      : std::string("-o DIR/c.") + (c.format[0] == 'h' ? "h5" : "npy");
    add_ratio(fmt("zentu-acq -n %zu, %u x %s samples, %s: time per capture against the limit (arm + pread of "
                  "the same bytes); >= %.2f of the limit's rate",
                  n, c.channels, size_text(c.samples).c_str(), where.c_str(), to_null ? 0.95 : 0.9),
              median(p.a), median(p.b), median(p.ratio), goal);
    const auto [lo, hi] = std::minmax_element(p.ratio.begin(), p.ratio.end());
    add_info(fmt("  its ratios over %d rounds", rounds), fmt("%.3f .. %.3f", *lo, *hi));
}

}  // namespace

void figure_capture_rate()
{
    Folder folder;
    add_info("zentu-acq's files: the folder's filesystem", folder.kind());
    std::vector<Case> cases;
    for (unsigned ch : {1u, 4u, 10u})
        for (std::size_t s : {std::size_t{16} << 10, std::size_t{256} << 10, std::size_t{4} << 20})
            cases.push_back({ch, s, "bin"});
    for (const char *format : {"hdf5", "npy"})
        for (std::size_t s : {std::size_t{256} << 10, std::size_t{4} << 20})
            cases.push_back({10, s, format});
    for (const Case &c : cases) {
        // One row that cannot be measured does not hide the others.
        try {
            measure(c, folder);
        } catch (const FigureFailed &e) {
            add_failure(fmt("zentu-acq %u x %s, %s", c.channels, size_text(c.samples).c_str(), c.format),
                        e.what());
        }
    }
}

#else

void figure_capture_rate()
{
    add_info("zentu-acq at the board's pace", "not built (needs zentu-acq)");
}

#endif

}  // namespace zentu::bench
