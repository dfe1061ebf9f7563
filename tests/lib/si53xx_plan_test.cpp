// The Si5326 divider planner: its verbose trace, records and results, its
// failures, plans held against the limits and the frequency they claim, and
// the fast search held against the candidate-by-candidate walk.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "si53xx.h"
#include "u128.h"
#include "zentu.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Set under the address and thread sanitizers, which reserve far more address space than a process
// uses. The out-of-memory test below caps the address space near its current size, so it is
// compiled only when this macro is absent.
#define ZENTU_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The same replacement text as above, so a compiler that satisfies both conditions redefines the
// macro without a conflict.
#define ZENTU_TEST_ASAN 1
#endif

namespace zentu::test {
namespace {

using Rec = struct Si5326Parms_;

// The marks land as n3 901, n2h 902, n2l 903, n1h 904, nc 905 and bwsel 906. The expected records
// below repeat them wherever the planner must leave a field alone, so changing a mark here means
// changing those tables.
Rec request(unsigned long fin, int wb, unsigned int bw)
{
    // Divider fields filled with marks, to see what the planner writes.
    return {fin, 901, 902, 903, 904, 905, bw, 906, wb};
}

// What one planner call leaves behind: its return value, the record as the planner left it, and
// the text of both streams.
struct Planned {
    int rc;
    Rec rec;
    std::string out, err;
};

// Exported is the library entry si53xx_calcParms. Literal calls si53xx_plan with its last argument
// true, the candidate-by-candidate walk that serves as the reference for the fast search.
enum class Path { Exported, Literal };

// Takes the record by value, so the caller's request stays as it was and the same request can be
// planned again by the other path.
Planned plan(uint64_t fout, Rec rec, int verbose = 0, Path path = Path::Exported)
{
    // Must exist before the planner runs, or the messages of the call would not be in it.
    Capture cap;
    int rc = path == Path::Exported ? si53xx_calcParms(fout, &rec, verbose)
                                    : si53xx_plan(fout, &rec, verbose, true);
    return {rc, rec, cap.out(), cap.err()};
}

// Prints the fields in the order of the record's initialisers, so a failure message can be
// compared with a table row or copied into one.
std::string show(const Rec &r)
{
    return "fin " + std::to_string(r.fin) + " n3 " + std::to_string(r.n3) + " n2h " + std::to_string(r.n2h) +
           " n2l " + std::to_string(r.n2l) + " n1h " + std::to_string(r.n1h) + " nc " + std::to_string(r.nc) +
           " bw " + std::to_string(r.bw) + " bwsel " + std::to_string(r.bwsel) + " wb " +
           std::to_string(r.wb);
}

// Compares bytes, so the whole record counts, including fields a failed plan must not touch.
// Padding would count too: a new field that leaves a gap in the record could make equal plans
// compare unequal.
bool same(const Rec &a, const Rec &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Printed alone by some refused requests and also beside some successful plans, so the tests
// compare it whole and check_plan accepts it as the one message a good plan may carry.
const std::string kNote = "si53xx_calcParms -- NOTE: case of odd N1 not implemented\n";

TEST(Brutefac, LargestDivisorInRange)
{
    struct Case {
        unsigned int n, lo, hi, want;
    };
    // The edges are here as well as plain cases: 26 has only 2 and 13 as proper divisors, so
    // nothing fits 4 to 11; 0 is divisible by everything and gives the upper end; an empty range
    // gives 0; a lower end of 0 must not lead to a division by zero.
    const std::vector<Case> cases = {
        {12, 4, 11, 6}, {13, 4, 11, 0}, {22, 4, 11, 11}, {20, 4, 11, 10},      {49, 4, 11, 7}, {0, 4, 11, 11},
        {1, 4, 11, 0},  {26, 4, 11, 0}, {7, 1, 1, 1},    {7, 7, 7, 7},         {7, 8, 7, 0},   {12, 5, 4, 0},
        {10, 0, 3, 2},  {11, 0, 3, 1},  {5, 0, 0, 0},    {UINT_MAX, 4, 11, 5}, {4, 4, 11, 4},  {3, 4, 11, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(brutefac(c.n, c.lo, c.hi), c.want) << c.n << " in [" << c.lo << ", " << c.hi << "]";
}

// One request with its full verbose trace. The trace shows n1 and nc of the search, while the
// record holds twice that nc: n1h 11, nc 1 in the trace becomes n1h 11, nc 2 in the record.
struct Example {
    const char *what;
    unsigned long fin;
    uint64_t fout;
    int wb;
    unsigned int bw;
    const char *out;
    // result and record: n3, n2h, n2l, n1h, nc, bwsel, bw
    int rc;
    unsigned int n3, n2h, n2l, n1h, nc;
    int bwsel;
    // Kept apart from bw because the planner overwrites the requested bandwidth with the one it
    // reaches: 1000 asked in the first example, 912 returned.
    unsigned int bw_out;
};

TEST(Si53xxPlan, VerboseExamples)
{
    // The first row by hand: 11 x 250 MHz / 125 MHz is 22/1, doubled to N2 44 = 11 x 4 with N3 1.
    // Readjusting by 64 scales N3 to 64 and N2L to 256, which leaves the output at 125 MHz x 11 x
    // 256 / (64 x 11 x 2) = 250 MHz.
    const std::vector<Example> cases = {
        {"narrowband 125 MHz to 250 MHz, the tie goes to the larger N1H", 125000000, 250000000, 0, 1000,
         "Checking n1h 10, nc 1, n1 10, r.n 20, r.d 1, eps 0  ==> Accepted\n"
         "Checking n1h 11, nc 1, n1 11, r.n 22, r.d 1, eps 0  ==> Accepted\n"
         "Setting N3: 1, n2h 11, n2l 4\n"
         "Readjusting by v3 64\n",
         0, 64, 11, 256, 11, 2, 7, 912},
        {"narrowband 100 MHz to 250 MHz, readjusted by 26", 100000000, 250000000, 0, 100,
         "Checking n1h 10, nc 1, n1 10, r.n 25, r.d 1, eps 0  ==> Accepted\n"
         "Checking n1h 11, nc 1, n1 11, r.n 55, r.d 2, eps 0  ==> Accepted\n"
         "Setting N3: 2, n2h 11, n2l 10\n"
         "Readjusting by v3 26\n",
         0, 52, 11, 260, 11, 2, 10, 111},
        {"wideband 250 MHz to 125 MHz: an equal error with a smaller N1H, then a worse one", 250000000,
         125000000, 1, 1200000,
         "Checking n1h 10, nc 2, n1 20, r.n 10, r.d 1, eps 0  ==> Accepted\n"
         "Checking n1h 7, nc 3, n1 21, r.n 21, r.d 2, eps 0\n"
         "Checking n1h 7, nc 3, n1 21, r.n 11, r.d 1, eps 5.95238e+06\n"
         "Checking n1h 11, nc 2, n1 22, r.n 11, r.d 1, eps 0  ==> Accepted\n"
         "Setting N3: 1, n2h 1, n2l 22\n"
         "Readjusting by v3 2\n",
         0, 2, 1, 44, 11, 4, 1, 1091151},
        {"reference just below 2^32: ceil(fin / F3 max) is 2148, without a 32-bit wrap to 0", 4294967295,
         252645135, 0, 100,
         "Checking n1h 10, nc 1, n1 10, r.n 10, r.d 17, eps 0  ==> Accepted\n"
         "Checking n1h 11, nc 1, n1 11, r.n 11, r.d 17, eps 0  ==> Accepted\n"
         "Setting N3: 17, n2h 11, n2l 2\n"
         "Readjusting by v3 128\n",
         0, 2176, 11, 256, 11, 2, 10, 114},
    };
    for (const Example &c : cases) {
        // A positive and a negative value, since both must turn on the same trace.
        for (int verbose : {1, -7}) {
            Planned r = plan(c.fout, request(c.fin, c.wb, c.bw), verbose);
            EXPECT_EQ(r.out, c.out) << c.what;
            EXPECT_EQ(r.err, "") << c.what;
            EXPECT_EQ(r.rc, c.rc) << c.what;
            // Built in the record's field order, which differs from the order of Example: the
            // bandwidth comes before bwsel here.
            Rec want = {c.fin, c.n3, c.n2h, c.n2l, c.n1h, c.nc, c.bw_out, c.bwsel, c.wb};
            EXPECT_TRUE(same(r.rec, want))
                << c.what << "\n  got  " << show(r.rec) << "\n  want " << show(want);
        }
        // With verbose 0 the same plan must leave standard output empty.
        Planned quiet = plan(c.fout, request(c.fin, c.wb, c.bw), 0);
        EXPECT_EQ(quiet.out, "") << c.what;
    }
}

// One request with the whole record expected after it, also for failures, where the record shows
// how far the planner came before it gave up.
struct Outcome {
    const char *what;
    unsigned long fin;
    uint64_t fout;
    int wb;
    unsigned int bw;
    int rc;
    const char *err;
    Rec rec;  // expected record
};

// Plans and failures, with verbose 0: result, standard error and the record.
TEST(Si53xxPlan, ResultsAndMessages)
{
    // With nc 0 and the marks 901 to 904 intact, no candidate was accepted. A row with n1h and nc
    // set but n3 still 901 failed after an acceptance. Full dividers with -1 failed in the closing
    // checks. There F3 is a whole number: 458227967 / 133480 gives 3432, and 3432 x 7 x 201878 is
    // the 4849917072 of the message, although the unrounded product lies just above the 4850 MHz
    // minimum.
    const std::vector<Outcome> cases = {
        {"wideband, wanted 500 kHz",
         250000000,
         125000000,
         1,
         500000,
         0,
         "",
         {250000000, 2, 1, 44, 11, 4, 721462, 2, 1}},
        {"equal N1H: the smaller n1 stays",
         100000000,
         10000000,
         0,
         100,
         0,
         "",
         {100000000, 60, 11, 276, 11, 46, 96, 10, 0}},
        {"only odd N1 would fit",
         100000000,
         600000000,
         0,
         100,
         -1,
         kNote.c_str(),
         {100000000, 901, 902, 903, 904, 0, 100, 906, 0}},
        {"above the oscillator range",
         100000000,
         5670000001,
         0,
         100,
         -1,
         kNote.c_str(),
         {100000000, 901, 902, 903, 904, 0, 100, 906, 0}},
        {"2^64 - 1 Hz",
         100000000,
         UINT64_MAX,
         1,
         200000,
         -1,
         kNote.c_str(),
         {100000000, 901, 902, 903, 904, 0, 200000, 906, 1}},
        {"420 Hz: N1 cannot reach the oscillator range",
         100000000,
         420,
         0,
         100,
         -1,
         "",
         {100000000, 901, 902, 903, 904, 0, 100, 906, 0}},
        {"1 Hz", 100000000, 1, 0, 100, -1, "", {100000000, 901, 902, 903, 904, 0, 100, 906, 0}},
        {"narrowband reference below F3 min",
         1000,
         100000000,
         0,
         100,
         -1,
         "si53xx_calcParms -- ratapp_estimate_terms failed\n",
         {1000, 901, 902, 903, 904, 0, 100, 906, 0}},
        {"wideband reference below F3 min",
         5000000,
         100000000,
         1,
         200000,
         -1,
         "si53xx_calcParms -- ratapp_estimate_terms failed\n",
         {5000000, 901, 902, 903, 904, 0, 200000, 906, 1}},
        {"no reference",
         0,
         100000000,
         0,
         100,
         -1,
         "si53xx_calcParms -- ratapp_estimate_terms failed\n",
         {0, 901, 902, 903, 904, 0, 100, 906, 0}},
        {"the estimate falls short: 12 convergents in 12 records",
         288000,
         346530571,
         0,
         100,
         -1,
         "ratapp_find_convergents failed (return value 12, n_c 12)\n",
         {288000, 901, 902, 903, 904, 0, 100, 906, 0}},
        {"the estimate falls short after an acceptance",
         84633292,
         359030,
         1,
         200000,
         -1,
         "ratapp_find_convergents failed (return value 6, n_c 6)\n",
         {84633292, 901, 1, 903, 9, 1582, 200000, 906, 1}},
        {"no candidate splits into N2H and N2L",
         70800,
         239188160,
         0,
         100,
         -1,
         "",
         {70800, 901, 902, 903, 904, 0, 100, 906, 0}},
        {"integer part beyond the numerator bound",
         10342901,
         302706496,
         1,
         200000,
         -1,
         "",
         {10342901, 901, 902, 903, 904, 0, 200000, 906, 1}},
        {"F3 too low for every bandwidth setting",
         288000,
         244817800,
         0,
         100,
         -1,
         "Unable to find valid PLL bandwidth setting\n",
         {288000, 253, 9, 525716, 11, 2, 100, -1, 0}},
        {"NC beyond 2^20",
         87194830,
         491,
         0,
         100,
         -1,
         "si53xx_calcParms: NC divider out of range\n",
         {87194830, 43027, 11, 249034, 7, 1615182, 65, 1, 0}},
        {"N3 beyond 2^19",
         3723606000,
         66153686,
         0,
         100,
         -1,
         "si53xx_calcParms: N3 divider (1839175) out of range\n",
         {3723606000, 1839175, 7, 392098, 7, 12, 65, 1, 0}},
        {"F3 rounded below its minimum",
         47608586,
         166278264,
         0,
         5292,
         -1,
         "si53xx_calcParms: F3 (1913) out of range\n",
         {47608586, 24876, 5, 556046, 8, 4, 61, 1, 0}},
        {"Fo from the rounded F3 below its minimum",
         458227967,
         7134171,
         0,
         6201,
         -1,
         "si53xx_calcParms: Fo (4849917072) out of range\n",
         {458227967, 133480, 7, 201878, 10, 68, 110, 1, 0}},
        {"output frequency 0",
         100000000,
         0,
         0,
         100,
         -1,
         "si53xx_calcParms -- output frequency of 0 Hz\n",
         {100000000, 901, 902, 903, 904, 0, 100, 906, 0}},
        {"reference above Fo / 2: the best candidate has numerator 0",
         2640000225,
         220000000,
         0,
         100,
         -1,
         "si53xx_calcParms -- reference too high for the output frequency (N2L of 0)\n",
         {2640000225, 1, 11, 0, 6, 4, 100, 906, 0}},
    };
    // Standard output is checked for failures too, because diagnostics belong on standard error
    // only.
    for (const Outcome &c : cases) {
        Planned r = plan(c.fout, request(c.fin, c.wb, c.bw));
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_TRUE(same(r.rec, c.rec)) << c.what << "\n  got  " << show(r.rec) << "\n  want " << show(c.rec);
    }
}

TEST(Si53xxPlan, OddN1Note)
{
    // From 440909091 Hz up, N1H alone (at most 11) could reach the oscillator range.
    EXPECT_EQ(plan(440909091, request(100000000, 0, 100)).err, kNote);
    // 11 x 440909091 is 4850000001 and 11 x 440909090 is 4849999990, so the two requests lie on
    // either side of the 4850 MHz lower end of the oscillator range.
    EXPECT_EQ(plan(440909090, request(100000000, 0, 100)).err, "");
    // The threshold depends on the output frequency and N1H alone, so wideband with another
    // reference gives the same note.
    EXPECT_EQ(plan(440909091, request(250000000, 1, 200000)).err, kNote);
}

TEST(Si53xxPlan, WideReferenceRefused)
{
    // Where unsigned long has 32 bits the value below would wrap, and there would be no reference
    // above the limit to refuse.
    if (sizeof(unsigned long) <= 4)
        GTEST_SKIP() << "unsigned long holds any reference here";
    // This is 2^32 + 100000000. Its low 32 bits are an ordinary 100 MHz reference, so a planner
    // that cut the value to 32 bits would go on planning for 100 MHz instead of refusing.
    unsigned long fin = static_cast<unsigned long>(UINT32_MAX) + 100000001;
    Planned r = plan(100000000, request(fin, 0, 100));
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "si53xx_calcParms -- reference frequency above 4294967295 Hz\n");
    // NC is cleared on this early refusal as well, so the mark 905 must not survive.
    EXPECT_EQ(r.rec.nc, 0u);
}

// Wideband numerators of 2^31 and more: N2L = 2 r.n must be judged in full,
// not as its low 32 bits (here 2 x 2147483649 would come out as 2).
TEST(Si53xxPlan, LargeWidebandNumeratorIsNotSplit)
{
    // 7 x 357142857 is 2499999999, one short of ten times the reference. The fraction 10/1
    // therefore wins, and the record gives 250 MHz x 40 / (2 x 7 x 2), a seventh of a hertz above
    // the request.
    Planned r = plan(357142857, request(250000000, 1, 200000));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    Rec want = {250000000, 2, 1, 40, 7, 2, 872969, 2, 1};
    EXPECT_TRUE(same(r.rec, want)) << show(r.rec);
}

#ifndef ZENTU_TEST_ASAN
// The array cannot be allocated: run in a child whose address space is full.
TEST(Si53xxPlanDeathTest, NoMemory)
{
    // Runs entirely in the child process of EXPECT_EXIT, so neither the limit nor the blocks that
    // are never freed reach the other tests.
    auto exhaust_and_plan = [] {
        struct rlimit rl;
        getrlimit(RLIMIT_AS, &rl);
        long pages = 0;
        if (FILE *f = std::fopen("/proc/self/statm", "r")) {
            // The first number in statm is the total size of the process in pages, the quantity
            // that RLIMIT_AS limits.
            if (std::fscanf(f, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(f);
        }
        // Leaves 64 MiB above the present size, so that filling the rest takes little time. Only
        // the soft limit changes; the hard limit is passed back as it was read.
        rl.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (64 << 20);
        setrlimit(RLIMIT_AS, &rl);
        // large blocks first, then every small size class (freed chunks of
        // one size serve only requests of that size); chained, never freed
        void *chain = nullptr;
        // Each block stores the pointer to the previous one in its own first bytes, so the list
        // needs no further memory. The smallest size asked for is 16 bytes, enough for that
        // pointer.
        auto take = [&chain](size_t size) {
            void **q = static_cast<void **>(std::malloc(size));
            if (q == nullptr)
                return false;
            *q = chain;
            chain = q;
            return true;
        };
        for (size_t size = size_t{1} << 20; size >= 16; size /= 2)
            while (take(size)) {
            }
        for (size_t size = 16; size <= 8192; size += 8)
            while (take(size)) {
            }
        // Exit code 2 means that not a single block was obtained and the setup did not work, as
        // distinct from code 1 for a wrong answer of the planner.
        if (chain == nullptr)
            std::_Exit(2);
        Rec p = request(100000000, 0, 100);
        int rc = si53xx_calcParms(250000000, &p, 0);
        // The planner must return -1 with nc cleared and n3 still at its mark. _Exit ends the
        // child without running destructors or exit handlers, which might themselves need memory.
        std::_Exit(rc == -1 && p.nc == 0 && p.n3 == 901 ? 0 : 1);
    };
    // The anchors require the message to be all that the child wrote to standard error.
    EXPECT_EXIT(exhaust_and_plan(), ::testing::ExitedWithCode(0), "^si53xx_calc_parms -- no memory\n$");
}
#endif

// Exact output error of a plan against fout: |fin N2 - fout N3 N1| / (N3 N1).
long double exact_error(const Rec &p, uint64_t fout)
{
    using zentu::u128;
    // 128 bits keep the products exact before the one division at the end. For the record
    // {250000000, 2, 1, 40, 7, 2} and 357142857 Hz, a is 10000000000, b is 357142857 x 28 =
    // 9999999996, and 4 / 28 is a seventh of a hertz.
    u128 n2 = u128{p.n2h} * p.n2l, n31 = u128{p.n3} * p.n1h * p.nc;
    u128 a = u128{p.fin} * n2, b = u128{fout} * n31;
    // Subtracts the smaller from the larger, since an unsigned difference below zero would wrap to
    // a huge value.
    u128 d = a > b ? a - b : b - a;
    return static_cast<long double>(d) / static_cast<long double>(n31);
}

// A refused request passes without a check here. The caller must look at the count in plans, or a
// planner that refused everything would satisfy the test.
void check_plan(uint64_t fout, Rec req, int *plans)
{
    Rec p = req;
    // Negative at first, so the later check for at least 0 also shows that the planner stored an
    // error.
    double err = -1;
    Capture cap;
    // Calls si53xx_plan itself because the exported function does not hand out the error; the
    // false selects the fast search.
    int rc = si53xx_plan(fout, &p, 0, false, &err);
    std::string msgs = cap.err();
    if (rc != 0)
        return;
    ++*plans;
    const std::string what = "fin " + std::to_string(req.fin) + " fout " + std::to_string(fout) + " wb " +
                             std::to_string(req.wb) + " bw " + std::to_string(req.bw);
    Si53xxLim *l = si53xx_getLims(p.wb);
    // The limit check takes a pointer it could write through, so it gets a copy and the
    // comparisons below still see the planner's own record.
    Rec copy = p;
    Capture check;
    EXPECT_EQ(si5326_checkParms("again", &copy, l), 0) << what;
    EXPECT_EQ(check.err(), "") << what;
    // The returned bandwidth must be what the model gives for the final dividers, not the
    // requested value left in place.
    EXPECT_EQ(p.bw, fbw(l, &p)) << what;
    EXPECT_EQ(p.fin, req.fin);
    EXPECT_EQ(p.wb, req.wb);
    EXPECT_GE(err, 0) << what;
    long double e = exact_error(p, fout);
    // The claimed error is a double, so a relative 1e-12 allows for its rounding. The term in
    // fout, about a millionth of a hertz at 1 GHz, leaves some room when the claimed error is 0.
    EXPECT_LE(e, static_cast<long double>(err) * (1 + 1e-12L) + fout * 1e-15L)
        << what << ": " << show(p) << " claims " << err << " Hz, is off by " << static_cast<double>(e);
    EXPECT_TRUE(msgs.empty() || msgs == kNote) << what << ": " << msgs;
}

// Whenever a plan comes back, it keeps the limits, its bandwidth is the model's
// and its output frequency is within the error the search found for it.
TEST(Si53xxPlan, PlansKeepTheLimitsAndTheirClaimedError)
{
    // A fixed seed and plain remainders repeat the same draws on each run, so a failing case can
    // be found again from its message.
    std::mt19937_64 rng(20240611);
    const unsigned long refs[] = {10000000,  19440000,  25000000,  38880000,  61440000,  100000000, 122880000,
                                  125000000, 156250000, 250000000, 311040000, 622080000, 710000000};
    int plans[2] = {0, 0};
    for (int wb : {0, 1}) {
        // Each output is about 21 % above the last: 1000000 is followed by 1210533. The added 7
        // moves the sequence off round numbers.
        for (unsigned long fin : refs)
            for (uint64_t fout = 1000000; fout <= 1400000000; fout = fout * 23 / 19 + 7)
                check_plan(fout, request(fin, wb, wb ? 800000 : 500), &plans[wb]);
        for (int i = 0; i < 600; ++i) {
            unsigned long fin = 2000 + rng() % 800000000;
            // Spread evenly on a logarithmic scale from 20 kHz to 1.5 GHz, so a middle draw of
            // 500000 gives about 5.5 MHz. A plain uniform draw would hardly touch the low
            // frequencies.
            uint64_t fout = static_cast<uint64_t>(
                std::exp(std::log(2e4) + std::log(1.5e9 / 2e4) * (rng() % 1000000) / 1e6));
            unsigned int bw = static_cast<unsigned int>(rng() % (wb ? 2000000 : 12000));
            check_plan(fout, request(fin, wb, bw), &plans[wb]);
        }
    }
    // Guards against a run that passes because almost nothing was planned; each mode is counted
    // separately.
    EXPECT_GT(plans[0], 500);
    EXPECT_GT(plans[1], 500);
}

// Holds the fast search to the literal walk in result, record and messages, for refused requests
// as much as for planned ones. Both runs start from identical marks, so a field that only one of
// them writes shows up.
void expect_same_as_literal(uint64_t fout, Rec req, int verbose = 0)
{
    Planned fast = plan(fout, req, verbose);
    Planned slow = plan(fout, req, verbose, Path::Literal);
    const std::string what = "fin " + std::to_string(req.fin) + " fout " + std::to_string(fout) + " wb " +
                             std::to_string(req.wb) + " bw " + std::to_string(req.bw);
    EXPECT_EQ(fast.rc, slow.rc) << what;
    EXPECT_TRUE(same(fast.rec, slow.rec))
        << what << "\n  fast    " << show(fast.rec) << "\n  literal " << show(slow.rec);
    EXPECT_EQ(fast.err, slow.err) << what;
    EXPECT_EQ(fast.out, slow.out) << what;
}

// Ratios fout n1 / fin a hair above p / q: a partial quotient of about a.
struct Near {
    unsigned long fin;
    uint64_t fout;
};

// Builds n = fout x n1 just above fin x p / q and splits it into whole factors. With fin
// 250000000, p 10, q 1 and a 3000, n is 2500000000 + 83333 + 1 = 2500083334, and n1 7 divides it
// to give fout 357154762.
std::vector<Near> near_fractions()
{
    std::vector<Near> v;
    for (unsigned long fin : {100000000ul, 250000000ul, 122880000ul, 518343955ul, 19440000ul})
        for (uint64_t p = 1; p < 300; ++p)
            for (uint64_t q : {1ull, 2ull, 3ull, 7ull})
                for (uint64_t a : {3000ull, 60000ull, 400000ull}) {
                    // Only multiples of q pass, so that fin x p / q is exact and the small offset
                    // below alone sets the distance from the fraction.
                    if (fin * p % q != 0)
                        continue;
                    uint64_t n = fin * p / q + fin / (q * q * a) + 1;
                    // Half the oscillator range of 4850 to 5670 MHz, because n1 here is half of
                    // N1H x NC in the record. Other values of n could not lead to a candidate.
                    if (n < 2425000000ull || n > 2835000000ull)
                        continue;
                    // n1 must divide n exactly, or fout x n1 would miss the intended ratio. It
                    // also needs a divisor from 4 to 11 to serve as N1H, or the planner would pass
                    // over it.
                    for (uint32_t n1 = 4; n1 < 60; ++n1)
                        if (n % n1 == 0 && brutefac(n1, 4, 11) != 0)
                            v.push_back({fin, n / n1});
                }
    return v;
}

TEST(Si53xxPlanFast, SameAsLiteralWalkOnHugeQuotients)
{
    // the input whose literal walk weighs tens of millions of candidates
    expect_same_as_literal(86390659, request(518343955, 0, 100));
    // a reference above Fo / 2 and a run of millions of candidates
    expect_same_as_literal(220000000, request(2640000225, 0, 100));
}

TEST(Si53xxPlanFast, SameAsLiteralWalkNearFractions)
{
    std::vector<Near> near = near_fractions();
    // Without enough pairs the loop below would pass while comparing little or nothing.
    ASSERT_GT(near.size(), 40u);
    // The stride keeps at most 60 pairs, spread over the whole list: 600 pairs give a step of 11
    // and 55 picks. Each pair costs a literal walk in both modes.
    for (size_t i = 0; i < near.size(); i += 1 + near.size() / 60)
        for (int wb : {0, 1})
            expect_same_as_literal(near[i].fout, request(near[i].fin, wb, wb ? 300000 : 200));
}

TEST(Si53xxPlanFast, SameAsLiteralWalkAnywhere)
{
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        unsigned long fin;
        // A third of the draws each: references from 10 to 710 MHz, the two round ones that often
        // give exact plans, and anything that fits 32 bits, including values too low to plan.
        switch (rng() % 3) {
        case 0: fin = 10000000 + rng() % 700000000; break;
        case 1: fin = rng() % 2 ? 100000000 : 250000000; break;
        default: fin = rng() % 4294967296ull; break;
        }
        // Logarithmic from 100 kHz to 6 GHz. The top lies beyond the 5670 MHz end of the
        // oscillator range, so refusals are compared as well.
        uint64_t fout =
            static_cast<uint64_t>(std::exp(std::log(1e5) + std::log(6e9 / 1e5) * (rng() % 1000000) / 1e6));
        int wb = static_cast<int>(rng() % 2);
        expect_same_as_literal(fout, request(fin, wb, static_cast<unsigned int>(rng() % 2000000)));
    }
}

TEST(Si53xxPlanFast, SameAsLiteralWalkAtLowFrequencies)
{
    // hundreds of thousands of output divisions
    const Near low[] = {{100000000, 491},
                        {125000000, 2485},
                        {87194830, 20011},
                        {3048399287, 1277},
                        {61440000, 997},
                        {288000, 5003},
                        {84633292, 2485},
                        {4000000000, 3732},
                        // the record estimate can fall short (wideband denominator bounds 3, 21, 55)
                        {35774086, 568},
                        {213194280, 560},
                        {554177265, 538}};
    // At 491 Hz the products fout x n1 that fall between 2425 and 2835 MHz have n1 from 4938901 to
    // 5773930, some 835000 values before those without a usable N1H drop out.
    for (const Near &n : low)
        for (int wb : {0, 1})
            expect_same_as_literal(n.fout, request(n.fin, wb, wb ? 300000 : 200));
}

// Narrowband outputs of a few kHz: once the best error is down to a few units
// of gcd(fin, fout) over the largest N1 N3, only some divisions are walked.
// References prime to the output and rich in small factors (denominators
// that share them), small references with exact winners, winners whose N3
// or NC falls out of range, and one where an intermediate fraction may still
// win.
TEST(Si53xxPlanFast, SameAsLiteralWalkWhereFewResiduesRemain)
{
    const Near few[] = {{87194830, 491},  {87194830, 2000},  {87194830, 2469},   {87194830, 4252},
                        {10000000, 2036}, {10000000, 4160},  {100000000, 2003},  {61440000, 3001},
                        {19440000, 2711}, {47608586, 2113},  {3048399287, 2100}, {288000, 2100},
                        {57531843, 2040}, {122880000, 2048}, {25000000, 3333},   {36279, 92062},
                        {2019672, 7038},  {22303, 3338},     {2651948, 273104}};
    // Narrowband only, with the bandwidth request held at 500 Hz, so the rows differ only in
    // reference and output.
    for (const Near &n : few)
        expect_same_as_literal(n.fout, request(n.fin, 0, 500));
}

// While the bound allows a few dozen units, each division is tested for a
// convergent that close before it is expanded: references prime to the
// output, references whose small factors the divisions share (several gcd
// classes), large N3 ranges, and winners near the end of the range.
TEST(Si53xxPlanFast, SameAsLiteralWalkWhereEachDivisionIsTestedForANearMiss)
{
    const Near tested[] = {{75650878, 7245},  {509145738, 2029}, {677047731, 2038}, {705535903, 7099},
                           {643725425, 3022}, {599125055, 8072}, {122880000, 2011}, {61440000, 7919},
                           {87194830, 11681}, {204170260, 2773}, {458384078, 2039}, {635520499, 2004}};
    for (const Near &n : tested)
        expect_same_as_literal(n.fout, request(n.fin, 0, 500));
}

TEST(Si53xxPlanFast, VerboseShowsEveryCandidate)
{
    // n1 10: ratio 10.0005, partial quotient 2000; every intermediate fraction
    // from 19991/1999 down to 10001/1000 is weighed and printed.
    Planned r = plan(250012500, request(250000000, 1, 200000), 1);
    // The trace must be the same text from both paths, so with verbose set the fast search may not
    // leave out a candidate that the literal walk prints.
    expect_same_as_literal(250012500, request(250000000, 1, 200000), 1);
    size_t lines = 0;
    for (char ch : r.out)
        lines += ch == '\n';
    // Fixes the length of the trace; a skipped or repeated candidate changes the count even where
    // the final plan stays the same.
    EXPECT_EQ(lines, 1912u);
    // rfind from position 0 matches only at the start, so this has to be the first line printed.
    // It carries no acceptance although its error is 6.25 Hz, while 10/1 with 12500 Hz is accepted
    // further on.
    EXPECT_EQ(r.out.rfind("Checking n1h 10, nc 1, n1 10, r.n 19991, r.d 1999, eps 6.25313\n", 0), 0u);
    EXPECT_NE(r.out.find("Checking n1h 10, nc 1, n1 10, r.n 10, r.d 1, eps 12500  ==> Accepted\n"),
              std::string::npos);
    EXPECT_EQ(r.rc, 0);
}

// Hostile values: no crash, no undefined behaviour, and any plan keeps the limits.
TEST(Si53xxPlan, HostileInputs)
{
    // Values on both sides of the F3 minimum of 2000 Hz in narrowband and 10 MHz in wideband, with
    // zero and the top of 32 bits.
    const unsigned long fins[] = {0, 1, 2, 1999, 2000, 9999999, 10000000, UINT32_MAX - 1, UINT32_MAX};
    // Pairs around the points where the answer changes: 420 Hz is too low for N1 to reach the
    // oscillator range, 440909091 Hz brings the note on odd N1, and 5670000000 Hz is the top of
    // the range.
    const uint64_t fouts[] = {
        0, 1, 2, 420, 421, 440909091, UINT32_MAX, 5670000000, 5670000001, uint64_t{1} << 63, UINT64_MAX};
    // The mode -1 is neither of the two named values; planner and limit lookup must still agree on
    // how they treat it.
    for (int wb : {0, 1, -1})
        for (unsigned long fin : fins)
            for (uint64_t fout : fouts)
                for (unsigned int bw : {0u, UINT_MAX}) {
                    Rec p = request(fin, wb, bw);
                    Capture cap;
                    int rc = si53xx_calcParms(fout, &p, 0);
                    std::string err = cap.err();
                    // Stops the test at the first other return value, since the branch below
                    // relies on 0 meaning a finished plan.
                    ASSERT_TRUE(rc == 0 || rc == -1);
                    if (rc == 0) {
                        Capture check;
                        // Checks the record in place, without a copy, because nothing reads it
                        // afterwards.
                        EXPECT_EQ(si5326_checkParms("again", &p, si53xx_getLims(wb)), 0);
                    }
                }
}

}  // namespace
}  // namespace zentu::test
