// The library's figures, each measured side by side with its reference in the
// same run and printed as ratios: on a shared machine absolute times drift,
// the ratio of two things timed in alternation does not.  Every pair is run
// in alternation (ABAB, the order flipped each round) and the medians are
// compared.  A second table gives the memory figures: the peak resident size
// of a planner sweep and of a full capture (each in a fresh child process of
// this program), and the allocations each call makes on the calling thread.
//
//   ratios_bench [--quick] [--only FIGURE]
//
// --quick runs fewer rounds; --only runs one figure (the names printed while
// measuring: ratapp_find_rational, si53xx_calcParms, zentuReadReg, saio_pread,
// capture, setup, memory).
//
// The program counts, on the measuring thread only, the sleeps requested
// through nanosleep and the blocks taken from malloc: it provides both
// functions itself and forwards them to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "board_regs.h"
#include "ratapp.h"
#include "ratapp_reference.h"
#include "regaccess.h"
#include "saio.h"
#include "simulated_board.h"
#include "sis8300_defs.h"
#include "zentu.h"
#include "zentu.hpp"

// ---- counting hooks --------------------------------------------------------

namespace {
// The hooks below tally a call only while this is true on the calling thread. Being thread-local,
// it leaves out what the simulated board's server threads allocate or sleep during a measurement.
thread_local bool counting = false;
thread_local long allocs = 0;
thread_local long sleeps = 0;
// Sum of the times asked for, not of the times slept. The setup figure uses it as the floor its
// wall time is compared with.
thread_local int64_t sleep_ns = 0;

// Until dlsym has found the C library's allocator (dlsym may itself allocate).
alignas(16) unsigned char boot_arena[4096];
size_t boot_used = 0;

// Hands out arena space front to back and never takes any back. Sizes round up to a multiple of 16
// so that the next block stays aligned: n = 20 gives (20 + 15) & ~15 = 32. Returns null once the
// 4096 bytes are used up.
void *boot_alloc(size_t n)
{
    n = (n + 15) & ~size_t{15};
    if (boot_used + n > sizeof boot_arena)
        return nullptr;
    void *p = boot_arena + boot_used;
    boot_used += n;
    return p;
}

// Lets free() recognise blocks that the C library never issued and must not be given.
bool in_boot_arena(void *p)
{
    auto *c = static_cast<unsigned char *>(p);
    return c >= boot_arena && c < boot_arena + sizeof boot_arena;
}

using malloc_fn = void *(*)(size_t);
using calloc_fn = void *(*)(size_t, size_t);
using realloc_fn = void *(*)(void *, size_t);
using free_fn = void (*)(void *);
malloc_fn real_malloc;
calloc_fn real_calloc;
realloc_fn real_realloc;
free_fn real_free;
// True while dlsym runs. A malloc or calloc made from inside dlsym then takes arena space instead
// of calling resolve() again without end.
bool resolving = false;

// RTLD_NEXT skips the definitions in this program and finds the next ones in the search order,
// those of the C library. A plain lookup would return the hooks themselves, and each would then
// call itself.
void resolve()
{
    resolving = true;
    real_malloc = reinterpret_cast<malloc_fn>(dlsym(RTLD_NEXT, "malloc"));
    real_calloc = reinterpret_cast<calloc_fn>(dlsym(RTLD_NEXT, "calloc"));
    real_realloc = reinterpret_cast<realloc_fn>(dlsym(RTLD_NEXT, "realloc"));
    real_free = reinterpret_cast<free_fn>(dlsym(RTLD_NEXT, "free"));
    resolving = false;
}
}  // namespace

extern "C" {

// The first call looks up the real allocator; the later ones only test the pointer. Arena blocks
// handed out during the lookup are not counted.
void *malloc(size_t n)
{
    if (!real_malloc) {
        if (resolving)
            return boot_alloc(n);
        resolve();
    }
    if (counting)
        ++allocs;
    return real_malloc(n);
}

// Works like malloc above, except that an arena block is cleared by hand, since calloc promises
// zeroed memory.
void *calloc(size_t n, size_t size)
{
    if (!real_calloc) {
        if (resolving) {
            void *p = boot_alloc(n * size);
            if (p)
                std::memset(p, 0, n * size);
            return p;
        }
        resolve();
    }
    if (counting)
        ++allocs;
    return real_calloc(n, size);
}

void *realloc(void *p, size_t n)
{
    if (!real_realloc)
        resolve();
    // Each realloc counts as one allocation, whether or not the block moves or grows.
    if (counting)
        ++allocs;
    return real_realloc(p, n);
}

void free(void *p)
{
    // Arena blocks are simply dropped. Frees are not counted, so the tallies tell how many blocks
    // were requested, not how many are still held.
    if (!p || in_boot_arena(p))
        return;
    if (!real_free)
        resolve();
    real_free(p);
}

// Replaces the C library's nanosleep for the whole program. The request is tallied before
// sleeping, so a sleep cut short by a signal still counts in full.
int nanosleep(const struct timespec *req, struct timespec *rem)
{
    if (counting) {
        ++sleeps;
        sleep_ns += int64_t{req->tv_sec} * 1000000000 + req->tv_nsec;
    }
    // With flags 0 the time is relative, as nanosleep requires. clock_nanosleep returns the error
    // number instead of setting errno, hence the translation to errno and -1 below.
    int e = clock_nanosleep(CLOCK_REALTIME, 0, req, rem);
    if (e) {
        errno = e;
        return -1;
    }
    return 0;
}

}  // extern "C"

namespace {

using Clock = std::chrono::steady_clock;

int64_t ns_since(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

template <class F> int64_t time_ns(F &&f)
{
    auto t0 = Clock::now();
    f();
    return ns_since(t0);
}

// Takes the vector by value because it sorts it, leaving the caller's order alone. An even count
// averages the middle two: {4, 1, 3, 2} gives 2.5. An empty vector gives NAN.
double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Prints the text for the current errno, so call it straight after the failing call, before
// anything else can overwrite errno.
[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "ratios_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// Standard output and error sent to /dev/null while a noisy call runs.
class Quiet {
public:
    Quiet()
    {
        // Text already buffered belongs to the real output and has to leave before descriptor 1 is
        // redirected.
        std::fflush(stdout);
        out_ = dup(1);
        err_ = dup(2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~Quiet()
    {
        // Flushes while descriptor 1 still points to /dev/null. Restoring first would let the text
        // buffered during the quiet stretch appear in the report.
        std::fflush(stdout);
        dup2(out_, 1);
        dup2(err_, 2);
        close(out_);
        close(err_);
    }

private:
    // Duplicates of the original descriptors 1 and 2, owned by this object: the destructor puts
    // them back and then closes the copies.
    int out_, err_;
};

// ---- the result table ------------------------------------------------------

struct Row {
    // One line of the main table, with its cells already formatted as text, so that times, rates
    // and dashes can share a column.
    std::string figure, measured, reference, ratio, goal, verdict;
};
// Both lists are filled by the figure functions as they run and printed together by print_tables()
// at the end.
std::vector<Row> rows;
std::vector<std::pair<std::string, std::string>> memory_rows;

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
    // Longer results are cut to 255 characters. The format attribute on the declaration lets the
    // compiler check the arguments against the format string.
    char buf[256];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Picks the unit by size, each limit belonging to the next unit up: 999 prints as "999.0 ns", 1000
// as "1.00 us".
std::string dur(double ns)
{
    if (ns < 1e3)
        return fmt("%.1f ns", ns);
    if (ns < 1e6)
        return fmt("%.2f us", ns / 1e3);
    if (ns < 1e9)
        return fmt("%.2f ms", ns / 1e6);
    return fmt("%.3f s", ns / 1e9);
}

// The ratio is passed in rather than derived from the two times, because the median of the
// per-round ratios need not equal the ratio of the medians. A goal of 0 marks a row as information
// only. The verdict uses the unrounded ratio: 1.0504 prints as 1.050 yet misses a goal of 1.05.
void add_ratio(std::string figure, double measured_ns, double reference_ns, double ratio, double goal)
{
    rows.push_back({std::move(figure), dur(measured_ns), dur(reference_ns), fmt("%.3f", ratio),
                    goal > 0 ? fmt("<= %.2f", goal) : "-",
                    goal > 0 ? (ratio <= goal ? "met" : "MISSED") : "(info)"});
}

void print_tables()
{
    // Starting widths are the lengths of the six headings, in the order of the array h below;
    // longer cells widen them.
    size_t w[6] = {6, 8, 9, 5, 4, 6};
    for (const auto &r : rows) {
        const std::string *c[6] = {&r.figure, &r.measured, &r.reference, &r.ratio, &r.goal, &r.verdict};
        for (int i = 0; i < 6; ++i)
            w[i] = std::max(w[i], c[i]->size());
    }
    auto line = [&](const std::string *c[6]) {
        std::printf("|");
        for (int i = 0; i < 6; ++i)
            std::printf(" %-*s |", static_cast<int>(w[i]), c[i]->c_str());
        std::printf("\n");
    };
    std::string h[6] = {"figure", "measured", "reference", "ratio", "goal", "result"};
    const std::string *hp[6] = {&h[0], &h[1], &h[2], &h[3], &h[4], &h[5]};
    line(hp);
    std::printf("|");
    // Two dashes more than the column width, to cover the space on either side of each cell.
    for (int i = 0; i < 6; ++i)
        std::printf("%s|", std::string(w[i] + 2, '-').c_str());
    std::printf("\n");
    for (const auto &r : rows) {
        const std::string *c[6] = {&r.figure, &r.measured, &r.reference, &r.ratio, &r.goal, &r.verdict};
        line(c);
    }
    size_t mw = 6;
    for (const auto &m : memory_rows)
        mw = std::max(mw, m.first.size());
    std::printf("\n| %-*s | value |\n|%s|-------|\n", static_cast<int>(mw), "memory",
                std::string(mw + 2, '-').c_str());
    for (const auto &m : memory_rows)
        std::printf("| %-*s | %s |\n", static_cast<int>(mw), m.first.c_str(), m.second.c_str());
}

struct Options {
    int scale = 4;  // rounds per figure, relative; --quick: 1
};
// Set by main before any figure runs. Child processes branch off before the options are parsed, so
// they keep the default scale.
Options opt;

// ---- ratapp_find_rational --------------------------------------------------

using zentu::bench::rat_cases;

void figure_ratapp()
{
    for (bool wide : {true, false}) {
        const auto cases = rat_cases(wide);
        // Both sides must return the same numerator and denominator for every case before anything
        // is timed. Otherwise the ratio would compare different work.
        for (const auto &c : cases) {
            Rational r{0, 0};
            ratapp_find_rational(&r, &c.x, &c.bounds);
            Rational ref = zentu::bench::reference_best(c.x, c.bounds);
            if (r.n != ref.n || r.d != ref.d) {
                std::fprintf(stderr, "ratios_bench: ratapp_find_rational and the reference disagree\n");
                std::exit(1);
            }
        }
        // Each side is timed over the whole set of cases at once, which makes the cost of reading
        // the clock negligible beside the work.
        auto lib = [&] {
            for (const auto &c : cases) {
                Rational r{0, 0};
                ratapp_find_rational(&r, &c.x, &c.bounds);
                // An empty asm statement that claims to read the result. Without it the compiler
                // could drop a calculation whose result nobody uses.
                asm volatile("" : : "r"(r.n), "r"(r.d));
            }
        };
        auto ref = [&] {
            for (const auto &c : cases) {
                Rational r = zentu::bench::reference_best(c.x, c.bounds);
                asm volatile("" : : "r"(r.n), "r"(r.d));
            }
        };
        std::vector<double> a, b, ratio;
        // 100 rounds by default, 25 with --quick. Flipping the order on odd rounds keeps either
        // side from always running first.
        for (int round = 0; round < 25 * opt.scale; ++round) {
            double ta, tb;
            if (round % 2) {
                ta = static_cast<double>(time_ns(lib));
                tb = static_cast<double>(time_ns(ref));
            } else {
                tb = static_cast<double>(time_ns(ref));
                ta = static_cast<double>(time_ns(lib));
            }
            a.push_back(ta / cases.size());
            b.push_back(tb / cases.size());
            // Dividing within a round compares two times taken back to back, so slow drift of the
            // machine largely cancels out.
            ratio.push_back(ta / tb);
        }
        add_ratio(std::string("ratapp_find_rational, ") +
                      (wide ? "uniform bounds" : "bounds of random width"),
                  median(a), median(b), median(ratio), 1.0);
    }
}

// ---- si53xx_calcParms ------------------------------------------------------

// A fixed sweep of wanted output frequencies (the one of planner_bench): 1000
// values spread evenly on a logarithmic scale over 1 MHz .. 1.4 GHz, from
// references of 100 MHz and of 250 MHz, with a wanted bandwidth of 500 Hz
// (narrowband) or 500 kHz (wideband).
struct PlanInput {
    unsigned long fin;
    uint64_t fout;
};

std::vector<PlanInput> plan_sweep()
{
    // i / 999.0 runs from 0 to 1 inclusive, so both ends of the range are hit, and each frequency
    // is about 0.73 % above the one before. With two references this makes 2000 inputs.
    std::vector<PlanInput> v;
    for (unsigned long fin : {100000000ul, 250000000ul})
        for (int i = 0; i < 1000; ++i)
            v.push_back({fin, static_cast<uint64_t>(1e6 * std::pow(1400.0, i / 999.0))});
    return v;
}

// Totals of one pass over the inputs. each_ns keeps the order of the inputs, so the same index
// means the same plan in every round.
struct SweepResult {
    int64_t total_ns = 0;
    std::vector<int64_t> each_ns;
    int ok = 0;
    long allocs = 0, calls = 0;
};

// Plans every input once. Each plan starts from a zeroed structure, so nothing carries over from
// the one before, and the planner's messages are silenced for the whole pass.
SweepResult run_sweep(const std::vector<PlanInput> &inputs, bool wb)
{
    SweepResult s;
    Quiet q;
    for (const PlanInput &in : inputs) {
        Si5326Parms_ p{};
        p.fin = in.fin;
        p.wb = wb ? 1 : 0;
        p.bw = wb ? 500000 : 500;
        counting = true;
        long a0 = allocs;
        auto t0 = Clock::now();
        int rc = si53xx_calcParms(in.fout, &p, 0);
        int64_t t = ns_since(t0);
        // Counting stops before each_ns grows below; its own allocations would otherwise be
        // charged to the planner.
        counting = false;
        s.allocs += allocs - a0;
        ++s.calls;
        s.each_ns.push_back(t);
        s.total_ns += t;
        s.ok += rc == 0;
    }
    return s;
}

void figure_planner()
{
    const auto inputs = plan_sweep();
    for (bool wb : {false, true}) {
        std::vector<double> per_s;
        // Starts at the largest value so that the first round always replaces it.
        std::vector<int64_t> best_each(inputs.size(), INT64_MAX);
        SweepResult last;
        // 9 rounds by default, 3 with --quick. The number is odd, so the median rate is that of a
        // round that really ran.
        for (int round = 0; round < 2 * opt.scale + 1; ++round) {
            last = run_sweep(inputs, wb);
            // total_ns adds up only the timed calls, so the rate leaves out the loop's own
            // bookkeeping.
            per_s.push_back(1e9 * static_cast<double>(inputs.size()) / static_cast<double>(last.total_ns));
            for (size_t i = 0; i < inputs.size(); ++i)
                best_each[i] = std::min(best_each[i], last.each_ns[i]);
        }
        // The slowest plan: each input's fastest round, so that a stall of
        // the machine does not pass for a slow plan.
        size_t slow =
            static_cast<size_t>(std::max_element(best_each.begin(), best_each.end()) - best_each.begin());
        // Holds the fastest time of each input, so the median plan shown in the reference column
        // is a median over inputs, not over rounds.
        std::vector<double> sorted(best_each.begin(), best_each.end());
        const char *mode = wb ? "wideband" : "narrowband";
        rows.push_back({fmt("si53xx_calcParms, %s sweep of %zu wanted frequencies (%d planned)", mode,
                            inputs.size(), last.ok),
                        fmt("%.0f plans/s", median(per_s)),
                        fmt("median plan %s", dur(median(sorted)).c_str()), "-", "report", "(info)"});
        rows.push_back({fmt("si53xx_calcParms, %s, slowest single plan (fin %lu, fout %" PRIu64 ")", mode,
                            inputs[slow].fin, inputs[slow].fout),
                        dur(static_cast<double>(best_each[slow])), "-", "-", "report", "(info)"});
        memory_rows.push_back({fmt("allocations per si53xx_calcParms call, %s sweep", mode),
                               fmt("%.3f (%ld in %ld calls)", static_cast<double>(last.allocs) / last.calls,
                                   last.allocs, last.calls)});
    }
}

// ---- register access on the simulated board --------------------------------

void figure_readreg()
{
    // Compares the library's register read with the bare ioctl on one descriptor, so both take the
    // same path through the simulated board and the difference is the library's own cost.
    zentu::sim::SimulatedBoard sim;
    int fd = open(sim.path().c_str(), O_RDWR);
    if (fd < 0)
        die("opening the simulated board");
    std::vector<double> lib, raw;
    long lib_allocs = 0, calls = 0;
    for (int i = 0; i < 200; ++i) {  // warm up the server threads
        uint32_t v;
        zentuReadReg(fd, REG_FIRMWARE_VERSION, &v);
    }
    // 6000 pairs of single calls by default, 1500 with --quick. One call is short, so many are
    // needed for a steady median.
    for (int i = 0; i < 1500 * opt.scale; ++i) {
        auto one_lib = [&] {
            uint32_t v = 0;
            counting = true;
            long a0 = allocs;
            auto t0 = Clock::now();
            int rc = zentuReadReg(fd, REG_FIRMWARE_VERSION, &v);
            int64_t t = ns_since(t0);
            counting = false;
            lib.push_back(static_cast<double>(t));
            lib_allocs += allocs - a0;
            ++calls;
            // Checked only after the clock has been read, so that the test is not part of the
            // measured time.
            if (rc != 0)
                die("zentuReadReg");
        };
        auto one_raw = [&] {
            sis8300_reg r;
            r.offset = REG_FIRMWARE_VERSION;
            r.data = 0;
            auto t0 = Clock::now();
            int rc = ioctl(fd, SIS8300_REG_READ, &r);
            raw.push_back(static_cast<double>(ns_since(t0)));
            if (rc != 0)
                die("ioctl");
        };
        if (i % 2) {
            one_lib();
            one_raw();
        } else {
            one_raw();
            one_lib();
        }
    }
    close(fd);
    // Unlike the ratapp figure, this one divides the two medians instead of taking the median of
    // paired ratios.
    double a = median(lib), b = median(raw);
    add_ratio("zentuReadReg against ioctl(SIS8300_REG_READ), same descriptor", a, b, a / b, 1.02);
    memory_rows.push_back({"allocations per zentuReadReg call",
                           fmt("%.3f (%ld in %ld calls)", double(lib_allocs) / calls, lib_allocs, calls)});
}

// ---- setup wall time against its prescribed sleeps -------------------------

struct Timed {
    // wall_ns is the time that passed, floor_ns the sum of the sleeps requested in it. What lies
    // between them is register traffic, computation and late wake-ups.
    double wall_ns, floor_ns;
    long sleeps, allocs, requests;
};

// Runs f once and collects everything about that run. Only sleeps made through nanosleep on this
// thread enter the floor. The trace is cleared first so that the request count covers f alone.
template <class F> Timed timed_with_sleeps(zentu::sim::SimulatedBoard &sim, F &&f)
{
    sim.board().clear_trace();
    Quiet q;
    sleeps = 0;
    sleep_ns = 0;
    // allocs is never reset and is read as a difference, while the two sleep tallies are zeroed
    // just above.
    long a0 = allocs;
    counting = true;
    auto t0 = Clock::now();
    f();
    double wall = static_cast<double>(ns_since(t0));
    counting = false;
    // Taken after counting is switched off, so that fetching the trace adds nothing to the
    // allocations.
    long requests = static_cast<long>(sim.board().take_trace().size());
    return {wall, static_cast<double>(sleep_ns), sleeps, allocs - a0, requests};
}

// Needs at least one run, since the counts shown come from the last one. A run of 21 ms with 20 ms
// of sleeps gives 1.05. A goal of 0 leaves the row without a verdict.
void report_setup(const char *what, const std::vector<Timed> &runs, double goal)
{
    std::vector<double> wall, floor, ratio;
    for (const auto &t : runs) {
        wall.push_back(t.wall_ns);
        floor.push_back(t.floor_ns);
        ratio.push_back(t.wall_ns / t.floor_ns);
    }
    const Timed &t = runs.back();
    add_ratio(fmt("%s wall time against its sleeps (%ld sleeps, %ld register requests)", what, t.sleeps,
                  t.requests),
              median(wall), median(floor), median(ratio), goal);
    memory_rows.push_back({fmt("allocations per %s call", what), fmt("%ld", t.allocs)});
}

void figure_setup()
{
    zentu::sim::SimulatedBoard sim;
    // The simulated chip gets the same 100 MHz that the plan below assumes as its input.
    sim.board().locked([&] { sim.si5326().set_reference(100e6); });
    int fd = open(sim.path().c_str(), O_RDWR);
    if (fd < 0)
        die("opening the simulated board");
    // Planned once, outside the timed part. Each run then works on its own copy, so whatever a
    // setup writes into the structure does not reach the next run.
    Si5326Parms_ plan{};
    plan.fin = 100000000;
    plan.wb = 0;
    plan.bw = 0;
    if (si53xx_calcParms(250000000, &plan, 0) != 0)
        die("planning 250 MHz");
    const unsigned clkhl = zentuGet9510Clkhl(2);

    std::vector<Timed> si, full, onboard;
    // 5 rounds by default, 2 with --quick; the on-board variant runs three times in each.
    for (int round = 0; round < opt.scale + 1; ++round) {
        int64_t rc_si = 0;
        int rc_full = 0, rc_on = 0;
        si.push_back(timed_with_sleeps(sim, [&] {
            Si5326Parms_ p = plan;
            rc_si = si5326_setup(fd, &p);
        }));
        full.push_back(timed_with_sleeps(sim, [&] {
            Si5326Parms_ p = plan;
            rc_full = zentuSetup(fd, &p, clkhl, 0);
        }));
        for (int k = 0; k < 3; ++k)
            onboard.push_back(timed_with_sleeps(sim, [&] { rc_on = zentuSetup(fd, nullptr, clkhl, 0); }));
        // The two calls report success differently: si5326_setup with a positive value, zentuSetup
        // with 0.
        if (rc_si <= 0 || rc_full != 0 || rc_on != 0) {
            std::fprintf(stderr, "ratios_bench: setup failed on the simulated board\n");
            std::exit(1);
        }
    }
    close(fd);
    report_setup("si5326_setup", si, 1.05);
    report_setup("zentuSetup with a Si5326 plan", full, 1.05);
    report_setup("zentuSetup from the on-board oscillator", onboard, 0);

    // What one short sleep costs: the kernel's timer slack (50 us by default
    // for an ordinary thread) and the wake-up come on top of the request.
    for (unsigned us : {1u, 10u}) {
        std::vector<double> t;
        for (int i = 0; i < 100 * opt.scale; ++i)
            t.push_back(static_cast<double>(time_ns([&] { us_sleep(us); })));
        double m = median(t);
        // Information only. A 10 us request that takes 65 us shows a ratio of 6.5.
        add_ratio(fmt("us_sleep(%u) wall time against the %u us asked for", us, us), m, us * 1e3,
                  m / (us * 1e3), 0);
    }
}

// ---- saio_pread against pread on a cached regular file ---------------------

void figure_saio()
{
    // As large as the biggest read measured below, so one file and one buffer serve all the sizes.
    constexpr size_t kFileSize = 16u << 20;
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zentu-ratios-XXXXXX";
    // mkstemp writes the chosen name over the XXXXXX, so it needs a writable, null-terminated
    // copy.
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0)
        die("mkstemp");
    // Removes the name at once. The file itself lives until the descriptor is closed, so nothing
    // is left behind even when die() ends the program.
    unlink(name.data());
    // aligned_alloc wants a size that is a multiple of the alignment; 16 MiB is one of 4096.
    void *buf = std::aligned_alloc(4096, kFileSize);
    auto *bytes = static_cast<unsigned char *>(buf);
    for (size_t i = 0; i < kFileSize; ++i)
        bytes[i] = static_cast<unsigned char>(i * 131);
    if (pwrite(fd, buf, kFileSize, 0) != static_cast<ssize_t>(kFileSize))
        die("writing the file");
    // The kernel's io_setup requires the context variable to be zero beforehand.
    aio_context_t ctx = 0;
    if (saio_ctx_create(8, &ctx) != 0)
        die("saio_ctx_create");
    timespec timeout{1, 0};
    long total_allocs = 0, calls = 0;
    for (size_t n :
         {size_t{64} << 10, size_t{256} << 10, size_t{1} << 20, size_t{4} << 20, size_t{16} << 20}) {
        std::vector<double> a, b;
        // Aims at 64 MiB per size and side but at least 32 pairs: 64 KiB gives 1024 pairs, 16 MiB
        // gives 32. These are the default counts; --quick makes a quarter of them.
        const int pairs = static_cast<int>(std::max<size_t>(32, (size_t{64} << 20) / n)) * opt.scale / 4;
        for (int i = 0; i < 10; ++i) {  // warm up
            pread(fd, buf, n, 0);
            saio_pread(ctx, fd, buf, n, 0, &timeout);
        }
        for (int i = 0; i < pairs; ++i) {
            auto one_saio = [&] {
                counting = true;
                long a0 = allocs;
                auto t0 = Clock::now();
                ssize_t r = saio_pread(ctx, fd, buf, n, 0, &timeout);
                int64_t t = ns_since(t0);
                counting = false;
                a.push_back(static_cast<double>(t));
                total_allocs += allocs - a0;
                ++calls;
                // A short read counts as a failure too, since it would be timed as if it had moved
                // all n bytes.
                if (r != static_cast<ssize_t>(n))
                    die("saio_pread");
            };
            auto one_pread = [&] {
                auto t0 = Clock::now();
                ssize_t r = pread(fd, buf, n, 0);
                b.push_back(static_cast<double>(ns_since(t0)));
                if (r != static_cast<ssize_t>(n))
                    die("pread");
            };
            if (i % 2) {
                one_saio();
                one_pread();
            } else {
                one_pread();
                one_saio();
            }
        }
        double ma = median(a), mb = median(b);
        add_ratio(n < (1u << 20) ? fmt("saio_pread against pread, %zu KiB, cached regular file", n >> 10)
                                 : fmt("saio_pread against pread, %zu MiB, cached regular file", n >> 20),
                  ma, mb, ma / mb, 1.05);
    }
    // The context goes first, before the descriptor and the buffer that its requests used.
    saio_ctx_destroy(ctx);
    close(fd);
    std::free(buf);
    memory_rows.push_back(
        {"allocations per saio_pread call",
         fmt("%.3f (%ld in %ld calls)", double(total_allocs) / calls, total_allocs, calls)});
}

// ---- a ten-channel capture from the simulated board ------------------------

constexpr unsigned kSamples = 1u << 20;
// 10 channels x 1048576 samples x 2 bytes = 20971520 bytes, or 20 MiB, which kPiece divides into
// 20 reads.
constexpr size_t kCaptureBytes = 10 * size_t{kSamples} * 2;
constexpr size_t kPiece = 1 << 20;

struct ArmedBoard {
    // Declared before fd on purpose: members are initialised in this order and opening needs the
    // board's path. On the way out the destructor closes fd before the board is destroyed.
    zentu::sim::SimulatedBoard sim;
    int fd;
    ArmedBoard() : fd(open(sim.path().c_str(), O_RDWR))
    {
        if (fd < 0)
            die("opening the simulated board");
        Quiet q;
        // The order matters: set up the board, then choose channels and sample count, then arm.
        // The || chain stops at the first step that fails.
        if (zentuSetup(fd, nullptr, 0xFFFFFFFFu, 0) != 0 ||
            zentuSetCount(fd, sis8300BuildChannelSel(1, 10), kSamples) != 0 || zentuArm(fd, 0) != 0) {
            std::fprintf(stderr, "ratios_bench: arming the simulated board failed\n");
            std::exit(1);
        }
    }
    ~ArmedBoard() { close(fd); }
};

// The read loop of zentu-acq: 1 MiB pieces through the C++ layer, each a
// timed read against the one deadline.  The AIO context is made beforehand,
// as zentu-acq does: destroying one waits for the kernel (tens of ms).
long capture_timed(zentu::AioContext &ctx, int fd, std::byte *buf)
{
    auto deadline = Clock::now() + std::chrono::seconds(10);
    size_t done = 0;
    long a0 = allocs;
    while (done < kCaptureBytes) {
        // Time left until the common deadline, clamped to zero because a late round would
        // otherwise pass a negative timeout.
        auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
        size_t n = std::min(kPiece, kCaptureBytes - done);
        counting = true;
        auto r = zentu::timed_read(ctx, fd, {buf + done, n}, static_cast<off_t>(done),
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(left));
        counting = false;
        // A read of no bytes has to end the run as well, since done would stand still and the loop
        // would go on.
        if (r.timed_out || r.bytes == 0) {
            std::fprintf(stderr, "ratios_bench: the capture stopped at %zu bytes\n", done);
            std::exit(1);
        }
        // A read may return less than it was asked for; the next one continues from where it
        // ended.
        done += r.bytes;
    }
    return allocs - a0;
}

// The reference side: the same pieces and offsets with plain pread, without a deadline.
void capture_pread(int fd, std::byte *buf)
{
    size_t done = 0;
    while (done < kCaptureBytes) {
        ssize_t r = pread(fd, buf + done, std::min(kPiece, kCaptureBytes - done), static_cast<off_t>(done));
        if (r <= 0)
            die("pread of the capture");
        done += static_cast<size_t>(r);
    }
}

void figure_capture()
{
    ArmedBoard b;
    zentu::AioContext ctx(1);
    std::vector<std::byte> buf(kCaptureBytes), ref(kCaptureBytes);
    long capture_allocs = 0;
    // This first pair is not timed. It proves that both ways deliver the same bytes and warms up
    // both paths. The board is armed once, and every later round reads the same capture again.
    capture_timed(ctx, b.fd, buf.data());
    capture_pread(b.fd, ref.data());
    if (buf != ref) {
        std::fprintf(stderr, "ratios_bench: the two reads of the capture differ\n");
        std::exit(1);
    }
    std::vector<double> a, c, ratio;
    // 13 rounds by default, 4 with --quick.
    for (int round = 0; round < 3 * opt.scale + 1; ++round) {
        double ta, tc;
        if (round % 2) {
            // The allocation count is overwritten each time, so the table shows that of the last
            // capture, not a sum.
            ta = static_cast<double>(time_ns([&] { capture_allocs = capture_timed(ctx, b.fd, buf.data()); }));
            tc = static_cast<double>(time_ns([&] { capture_pread(b.fd, ref.data()); }));
        } else {
            tc = static_cast<double>(time_ns([&] { capture_pread(b.fd, ref.data()); }));
            ta = static_cast<double>(time_ns([&] { capture_allocs = capture_timed(ctx, b.fd, buf.data()); }));
        }
        a.push_back(ta);
        c.push_back(tc);
        ratio.push_back(ta / tc);
    }
    add_ratio(
        "capture 10 x 1 Mi samples: zentu-acq's read loop (timed reads of 1 MiB) against pread of 1 MiB",
        median(a), median(c), median(ratio), 1.2);
    memory_rows.push_back(
        {"allocations per timed read of the capture (20 reads)", fmt("%ld", capture_allocs)});

    // What a context of its own per capture would add.
    std::vector<double> life;
    for (int i = 0; i < 3 * opt.scale; ++i)
        life.push_back(static_cast<double>(time_ns([] { zentu::AioContext once(1); })));
    rows.push_back({"AIO context created and destroyed (io_setup + io_destroy)", dur(median(life)), "-", "-",
                    "-", "(info)"});
}

// ---- peak resident size, each in a fresh process ---------------------------

int child_main(const std::string &what)
{
    // Each name selects one workload, run alone in this process so that its peak memory can be
    // told apart. Results are thrown away; only the exit status and the resource usage matter to
    // the parent.
    if (what == "planner") {
        const auto inputs = plan_sweep();
        run_sweep(inputs, false);
        run_sweep(inputs, true);
    } else if (what == "capture") {
        ArmedBoard b;
        zentu::AioContext ctx(1);
        std::vector<std::byte> buf(kCaptureBytes);
        capture_timed(ctx, b.fd, buf.data());
    } else if (what == "capture-loop" || what == "pread-loop") {
        // For profiling the two sides of the capture figure on their own.
        ArmedBoard b;
        zentu::AioContext ctx(1);
        std::vector<std::byte> buf(kCaptureBytes);
        for (int i = 0; i < 20; ++i) {
            if (what == "capture-loop")
                capture_timed(ctx, b.fd, buf.data());
            else
                capture_pread(b.fd, buf.data());
        }
    } else if (what.rfind("saio-", 0) == 0 || what.rfind("pread-", 0) == 0) {
        // saio-KIB or pread-KIB: for profiling one side of the saio_pread figure.
        const bool saio = what[0] == 's';
        // The number after the dash is in KiB: "saio-64" and "pread-64" both give 64 << 10 = 65536
        // bytes.
        const size_t n = std::stoul(what.substr(saio ? 5 : 6)) << 10;
        std::vector<char> file(n, 'x');
        std::string name = "/tmp/zentu-ratios-XXXXXX";
        int fd = mkstemp(name.data());
        if (fd < 0)
            return 1;
        unlink(name.c_str());
        if (pwrite(fd, file.data(), n, 0) != static_cast<ssize_t>(n))
            return 1;
        aio_context_t ctx = 0;
        if (saio_ctx_create(1, &ctx) != 0)
            return 1;
        timespec timeout{1, 0};
        // Reads 8 GiB in total whatever the size, for example 131072 reads of 64 KiB, so a profile
        // has enough samples.
        for (size_t i = 0, reps = (size_t{8} << 30) / n; i < reps; ++i) {
            if (saio)
                saio_pread(ctx, fd, file.data(), n, 0, &timeout);
            else
                pread(fd, file.data(), n, 0);
        }
        saio_ctx_destroy(ctx);
        close(fd);
    } else if (what != "idle") {
        // Any other name gives a non-zero status, which child_maxrss_kib() treats as a failed
        // child.
        return 2;
    }
    return 0;
}

// Starts this program again with --child and returns the peak resident size the kernel recorded
// for it, which Linux gives in KiB. wait4 reports this one child, whereas getrusage for children
// would give the largest of all so far.
long child_maxrss_kib(const char *self, const char *what)
{
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        execl(self, self, "--child", what, static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which would otherwise be written twice.
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    // Covers a child killed by a signal as well as one that returned an error; neither leaves a
    // meaningful peak.
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "ratios_bench: the %s child failed\n", what);
        std::exit(1);
    }
    return ru.ru_maxrss;
}

void figure_memory(const char *self)
{
    // The baseline: the figures in brackets below are the growth over a child that does nothing.
    long idle = child_maxrss_kib(self, "idle");
    long planner = child_maxrss_kib(self, "planner");
    long capture = child_maxrss_kib(self, "capture");
    // Inserted at the front so that the peaks head the memory table, although they are measured
    // last.
    memory_rows.insert(
        memory_rows.begin(),
        {{"peak resident size, this program doing nothing", fmt("%ld KiB", idle)},
         {"peak resident size, planner sweep (both modes)", fmt("%ld KiB (%+ld)", planner, planner - idle)},
         {"peak resident size, full capture incl. the simulated board and 20 MiB buffer",
          fmt("%ld KiB (%+ld)", capture, capture - idle)}});
}

}  // namespace

int main(int argc, char **argv)
{
    // Handled before the ordinary options, so a child runs its one workload and prints no tables.
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0)
        return child_main(argv[2]);
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            opt.scale = 1;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: ratios_bench [--quick] [--only FIGURE]\n");
            return 2;
        }
    }
    // Has to come before anything is written to standard output. Line buffering lets each table
    // row out as soon as it is complete, even into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The order here is the order of measuring, and so of the rows in the main table.
    // /proc/self/exe names the running program whatever the working directory or argv[0].
    const std::pair<const char *, std::function<void()>> figures[] = {
        {"ratapp_find_rational", figure_ratapp},
        {"si53xx_calcParms", figure_planner},
        {"zentuReadReg", figure_readreg},
        {"saio_pread", figure_saio},
        {"capture", figure_capture},
        {"setup", figure_setup},
        {"memory", [&] { figure_memory("/proc/self/exe"); }},
    };
    for (const auto &[name, run] : figures) {
        // A name given to --only has to match exactly. One that matches nothing measures nothing,
        // and just the table headings are printed.
        if (!only.empty() && only != name)
            continue;
        // Progress goes to standard error, which leaves standard output to the tables.
        std::fprintf(stderr, "ratios_bench: measuring %s ...\n", name);
        run();
    }
    print_tables();
    // A missed goal shows only in the table; the exit status stays 0.
    return 0;
}
