// Every exported board call under every fault the board can show: all
// requests failing, one request failing at each place of the call's
// sequence, a serial interface whose busy bit never clears, a Si5326
// without reference or without lock, an ADC of unknown type.  Each case
// checks that the call comes back within a bound derived from its sleeps,
// that it reports each failed register request exactly once, that any
// other text is one of its own fixed messages, and its result: a call with
// a result gives its failure value, and errno, after every fault.  Under one
// failing request the requests and texts are the ones recorded before
// faults became results (fault_matrix_outcomes.inc).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "outcome_digest.h"
#include "zentu.h"

namespace zentu::test {
namespace {

using Clock = std::chrono::steady_clock;

enum class Fault { None, AllFail, Nth, Si5326Stuck, AdcBusy, TapBusy, NoReference, NoLock, UnknownAdcId };

const char *fault_name(Fault f)
{
    switch (f) {
    case Fault::None: return "healthy";
    case Fault::AllFail: return "all_fail";
    case Fault::Nth: return "nth";
    case Fault::Si5326Stuck: return "si5326_stuck";
    case Fault::AdcBusy: return "adc_busy";
    case Fault::TapBusy: return "tap_busy";
    case Fault::NoReference: return "no_reference";
    case Fault::NoLock: return "no_lock";
    case Fault::UnknownAdcId: return "unknown_adc_id";
    }
    return "?";
}

// What a call leaves behind: its result (0 for calls without one), standard
// error without the lines of failed requests, and standard output.
struct Outcome {
    long long result;
    std::string err;
    std::string out;
};

struct Call {
    const char *name;
    std::function<long long(int fd)> run;
    // The register helpers report each failed request; the driver wrappers
    // (arm, simulation, QSPI) report none.
    bool reports_failures;
    // The longest the call may sleep by its own waits, and the most
    // requests it may make, over all the faults below.
    double sleeps_s;
    unsigned max_requests;
    // Requests of a healthy run on the default board.
    unsigned requests;
    // What the call gives after a fault; none for the calls without a
    // result and for the driver wrappers, which pass the request's on.
    std::optional<long long> failure;
    Outcome healthy;
    Outcome all_fail;
    // Faults with another outcome than the healthy one.
    std::map<Fault, Outcome> faults{};
    // One failing request, calls without a failure value: the result for
    // each k, or the results allowed.
    std::vector<long long> nth_results{};
    std::vector<long long> nth_allowed{};
    // One failing request: every line the call may print beside the
    // request failures; the lines that come with a refusal.
    std::vector<std::string> messages{};
    std::vector<std::string> refusals{};
    // Sample the k of one failing request (the setup with the Si5326): every
    // k but those inside si5326_setup's own requests, of which every 7th
    // (its own row takes each).
    bool sample_nth = false;
};

// ---- the texts ----

const std::string kOnboard = "On-board clock in use: 250000000Hz\n";
const std::string kSi5326Clock = "Si5326 clock in use:   250000000Hz\n";
const std::string kRatio2 = "AD9510 divider ratio:          2\n";
const std::string kDigitizer = "Digitizer clock:       125000000Hz\n";
const std::string kMax = "Max. digitizer clock:  250000000Hz\n";
const std::string kNoMax = "Unable to determine max. digitizer clock frequency!\n";
const std::string kTooHigh = "Selected clock frequency too high!\n";
const std::string kSingleChannel = "ERROR: firmware does not support single-channel mode\n";
const std::string kSetupFailed = "Si5326_setup FAILED\n";
const std::string kRetries = "si5326_xact: Too many retries -- unable to program the Si5326!\n";
const std::string kMissingReference = "si5326_setup(): ERROR -- missing reference\n";
const std::string kWaiting = "... still waiting for Si5326 to lock\n";
const std::string kLocked = "OK, it did lock.\n";
const std::string kWontLock = "si5326_setup(): ERROR -- Si5326 won't lock\n";
const std::string kSim = "Setting SIM:     1     2     3     4\n";

const std::string kSetupTail = kRatio2 + kDigitizer + kMax;
const std::string kSetupNoMax = kRatio2 + kDigitizer + kNoMax;

// 100 MHz / 100 x 10 x 500 / (10 x 2) = 250 MHz, F3 1 MHz, Fo 5 GHz.
constexpr Si5326Parms_ kPlan{100000000, 100, 10, 500, 10, 2, 0, 3, 0};

// Transactions on the Si5326 interface: si5326_setup writes 20 registers
// (two each) and reads two (four each); detection writes three and reads
// three; the status reads two.
constexpr unsigned kSetupXacts = 20 * 2 + 2 * 4;
constexpr unsigned kDetectXacts = 3 * 2 + 3 * 4;
constexpr unsigned kStatusXacts = 2 * 4;

// Prescribed sleeps, seconds: the Si5326 setup without lock, detection.
constexpr double kSi5326SetupSleeps = 0.020 + 0.5 + 11 * 0.5 + kSetupXacts * 10 * 10e-6;
constexpr double kDetectSleeps = 0.6 + kDetectXacts * 10 * 10e-6;
// The ADC commands of the setup (two reads, 25 writes, one read), each
// waiting at most 100 x 10 us; the AD9510 words 1 us each.
constexpr double kAdcSleeps = 28 * 100 * 10e-6 + 100 * 1e-6;

const std::vector<std::string> kSetupMessages = {
    kOnboard,     kSi5326Clock, kRatio2,  kDigitizer,        kMax,    kNoMax,   kTooHigh, kSingleChannel,
    kSetupFailed, kRetries,     kWaiting, kMissingReference, kLocked, kWontLock};
const std::vector<std::string> kSi5326Messages = {kRetries, kWaiting, kMissingReference, kLocked, kWontLock};

std::vector<Call> make_calls()
{
    std::vector<Call> calls;

    calls.push_back({
        .name = "zentuSetup_onboard",
        .run = [](int fd) { return static_cast<long long>(zentuSetup(fd, nullptr, 0x00, 0)); },
        .reports_failures = true,
        .sleeps_s = kAdcSleeps,
        .max_requests = 10400,
        .requests = 157,
        .failure = -1,
        .healthy = {0, kOnboard + kSetupTail, ""},
        .all_fail = {-1, kOnboard + kSetupNoMax, ""},
        .faults = {{Fault::AdcBusy, {-1, kOnboard + kSetupNoMax, ""}},
                   {Fault::TapBusy, {-1, kOnboard + kSetupTail, ""}},
                   {Fault::UnknownAdcId, {-1, kOnboard + kSetupNoMax, ""}}},
        .messages = kSetupMessages,
        .refusals = {kNoMax, kTooHigh, kSingleChannel},
    });

    calls.push_back({
        .name = "zentuSetup_si5326",
        .run =
            [](int fd) {
                Si5326Parms_ p = kPlan;
                return static_cast<long long>(zentuSetup(fd, &p, 0x00, 0));
            },
        .reports_failures = true,
        .sleeps_s = kSi5326SetupSleeps + kAdcSleeps,
        .max_requests = 10800,
        .requests = 299,
        .failure = -1,
        .healthy = {0, kSi5326Clock + kSetupTail, ""},
        // si5326_setup fails: the setup stops there.
        .all_fail = {-1, kSetupFailed, ""},
        .faults = {{Fault::Si5326Stuck, {-1, times(kSetupXacts, kRetries) + kSetupFailed, ""}},
                   {Fault::AdcBusy, {-1, kSi5326Clock + kSetupNoMax, ""}},
                   {Fault::TapBusy, {-1, kSi5326Clock + kSetupTail, ""}},
                   {Fault::UnknownAdcId, {-1, kSi5326Clock + kSetupNoMax, ""}},
                   {Fault::NoReference, {-1, kMissingReference + kSetupFailed, ""}},
                   {Fault::NoLock, {-1, times(11, kWaiting) + kWontLock + kSetupFailed, ""}}},
        .messages = kSetupMessages,
        .refusals = {kNoMax, kTooHigh, kSingleChannel, kSetupFailed},
        .sample_nth = true,
    });

    calls.push_back({
        .name = "si5326_setup",
        .run =
            [](int fd) {
                Si5326Parms_ p = kPlan;
                return static_cast<long long>(si5326_setup(fd, &p));
            },
        .reports_failures = true,
        .sleeps_s = kSi5326SetupSleeps,
        .max_requests = kSetupXacts * 11 + 11 * 4 * 11,
        .requests = 142,
        .failure = -1,
        .healthy = {250000000, "", ""},
        .all_fail = {-1, "", ""},
        .faults = {{Fault::Si5326Stuck, {-1, times(kSetupXacts, kRetries), ""}},
                   {Fault::NoReference, {-1, kMissingReference, ""}},
                   {Fault::NoLock, {-1, times(11, kWaiting) + kWontLock, ""}}},
        .messages = kSi5326Messages,
        .refusals = {kMissingReference, kWontLock},
    });

    calls.push_back({
        .name = "sis8300ClkDetect",
        .run = [](int fd) { return static_cast<long long>(sis8300ClkDetect(fd)); },
        .reports_failures = true,
        .sleeps_s = kDetectSleeps,
        .max_requests = kDetectXacts * 11,
        .requests = 50,
        .failure = Si5326_Error,
        .healthy = {Si5326_NarrowbandMode, "", ""},
        .all_fail = {Si5326_Error, "", ""},
        .faults = {{Fault::Si5326Stuck, {Si5326_Error, times(kDetectXacts, kRetries), ""}},
                   {Fault::NoReference, {Si5326_NoReference, "", ""}}},
        .messages = {kRetries},
    });

    calls.push_back({
        .name = "si5326_status",
        .run = [](int fd) { return static_cast<long long>(si5326_status(fd)); },
        .reports_failures = true,
        .sleeps_s = kStatusXacts * 10 * 10e-6,
        .max_requests = kStatusXacts * 11,
        .requests = 22,
        .failure = -1,
        // Not calibrated since power-on: no lock.
        .healthy = {0x100, "", ""},
        .all_fail = {-1, "", ""},
        .faults = {{Fault::Si5326Stuck, {-1, times(kStatusXacts, kRetries), ""}},
                   {Fault::NoReference, {0x101, "", ""}}},
        .messages = {kRetries},
    });

    calls.push_back({
        .name = "zentuSet9510Divider",
        .run =
            [](int fd) {
                zentuSet9510Divider(fd, 0x11);
                return 0LL;
            },
        .reports_failures = true,
        .sleeps_s = 20e-6,
        .max_requests = 18,
        .requests = 18,
        .failure = std::nullopt,
        .healthy = {0, "", ""},
        .all_fail = {0, "", ""},
        .nth_allowed = {0},
    });

    calls.push_back({
        .name = "zentuGetADC_ID",
        .run = [](int fd) { return static_cast<long long>(zentuGetADC_ID(fd)); },
        .reports_failures = true,
        .sleeps_s = 100 * 10e-6,
        .max_requests = 102,
        .requests = 3,
        .failure = -1,
        .healthy = {0x82, "", ""},
        .all_fail = {-1, "", ""},
        .faults = {{Fault::AdcBusy, {-1, "", ""}}, {Fault::UnknownAdcId, {0x55, "", ""}}},
    });

    calls.push_back({
        .name = "zentuGetFclkMax",
        .run = [](int fd) { return static_cast<long long>(zentuGetFclkMax(fd)); },
        .reports_failures = true,
        .sleeps_s = 2 * 100 * 10e-6,
        .max_requests = 204,
        .requests = 6,
        .failure = 0,
        .healthy = {250000000, "", ""},
        .all_fail = {0, "", ""},
        .faults = {{Fault::AdcBusy, {0, "", ""}}, {Fault::UnknownAdcId, {0, "", ""}}},
    });

    calls.push_back({
        .name = "zentuSetTapDelay",
        .run =
            [](int fd) {
                zentuSetTapDelay(fd, 250000000);
                return 0LL;
            },
        .reports_failures = true,
        .sleeps_s = 0,
        .max_requests = 10002,
        .requests = 3,
        .failure = std::nullopt,
        .healthy = {0, "", ""},
        .all_fail = {0, "", ""},
        .nth_allowed = {0},
    });

    calls.push_back({
        .name = "zentuValidateSel",
        .run = [](int fd) { return static_cast<long long>(zentuValidateSel(fd, 0x321)); },
        .reports_failures = true,
        .sleeps_s = 0,
        .max_requests = 1,
        .requests = 1,
        .failure = -1,
        .healthy = {0, "", ""},
        .all_fail = {-1, "", ""},
    });

    calls.push_back({
        .name = "zentuSetCount",
        .run = [](int fd) { return static_cast<long long>(zentuSetCount(fd, 0x321, 1024)); },
        .reports_failures = true,
        .sleeps_s = 0,
        .max_requests = 7,
        .requests = 7,
        .failure = -1,
        .healthy = {0, "", ""},
        .all_fail = {-1, "", ""},
    });

    calls.push_back({
        .name = "zentuArm",
        .run =
            [](int fd) {
                errno = 0;
                int r = zentuArm(fd, 0);
                if (r != 0) {
                    EXPECT_EQ(errno, EIO);
                }
                return static_cast<long long>(r);
            },
        .reports_failures = false,
        .sleeps_s = 0,
        .max_requests = 1,
        .requests = 1,
        .failure = std::nullopt,
        .healthy = {0, "", ""},
        .all_fail = {-1, "", ""},
        .nth_results = {-1},
    });

    calls.push_back({
        .name = "zentuSetSim",
        .run =
            [](int fd) {
                zentuSetSim(fd, 1, 2, 3, 4, 0);
                return 0LL;
            },
        .reports_failures = false,
        .sleeps_s = 0,
        .max_requests = 1,
        .requests = 1,
        .failure = std::nullopt,
        .healthy = {0, "", kSim},
        .all_fail = {0, "", kSim},
        .nth_results = {0},
    });

    // The result is the word read back, or the call's -1; a failed call
    // leaves the caller's variable alone.
    calls.push_back({
        .name = "zentuQspiWriteRead",
        .run =
            [](int fd) {
                uint16_t in = 0xBEEF;
                errno = 0;
                int r = zentuQspiWriteRead(reinterpret_cast<const void *>(static_cast<intptr_t>(fd)), 0x1234,
                                           &in);
                if (r != 0) {
                    EXPECT_EQ(in, 0xBEEF);
                    EXPECT_EQ(errno, EIO);
                    return static_cast<long long>(r);
                }
                return static_cast<long long>(in);
            },
        .reports_failures = false,
        .sleeps_s = 2e-6,
        .max_requests = 2,
        .requests = 2,
        .failure = std::nullopt,
        .healthy = {0x1234, "", ""},
        .all_fail = {-1, "", ""},
        .nth_results = {-1, -1},
    });

    return calls;
}

const std::vector<Call> &calls()
{
    static const std::vector<Call> c = make_calls();
    return c;
}

const Call &call_named(const std::string &name)
{
    for (const Call &c : calls())
        if (name == c.name)
            return c;
    throw std::logic_error("no call " + name);
}

// ---- the cases ----

struct Case {
    std::string call;
    Fault fault;
    unsigned k = 0;  // the failing request, for Fault::Nth
};

std::string case_name(const testing::TestParamInfo<Case> &info)
{
    std::string s = info.param.call + "_" + fault_name(info.param.fault);
    if (info.param.fault == Fault::Nth)
        s += "_" + std::to_string(info.param.k);
    return s;
}

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.call << " " << fault_name(c.fault) << (c.fault == Fault::Nth ? " " + std::to_string(c.k) : "");
}

// si5326_setup's requests in the healthy setup with the Si5326, after the
// firmware reads, both AD9510s and the clock multiplexer.
constexpr unsigned kSi5326First = 2 + 22 + 22 + 1 + 1;
constexpr unsigned kSi5326Last = kSi5326First + 142 - 1;

struct RecordedOutcome {
    const char *call;
    unsigned k;
    uint64_t digest;
};

constexpr RecordedOutcome kRecorded[] = {
#include "fault_matrix_outcomes.inc"
};

std::optional<uint64_t> recorded(const std::string &call, unsigned k)
{
    for (const RecordedOutcome &r : kRecorded)
        if (call == r.call && k == r.k)
            return r.digest;
    return std::nullopt;
}

unsigned healthy_requests(const Call &c)
{
    return c.requests;
}

std::vector<unsigned> nth_ks(const Call &c)
{
    const unsigned n = healthy_requests(c);
    std::vector<unsigned> ks;
    for (unsigned k = 1; k <= n; ++k)
        if (!c.sample_nth || k < kSi5326First || k > kSi5326Last || k % 7 == 0)
            ks.push_back(k);
    return ks;
}

std::vector<Case> all_cases()
{
    std::vector<Case> cases;
    for (const Call &c : calls()) {
        for (Fault f : {Fault::None, Fault::AllFail, Fault::Si5326Stuck, Fault::AdcBusy, Fault::TapBusy,
                        Fault::NoReference, Fault::NoLock, Fault::UnknownAdcId})
            cases.push_back({c.name, f});
        for (unsigned k : nth_ks(c))
            cases.push_back({c.name, Fault::Nth, k});
    }
    return cases;
}

std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        v.push_back(l + "\n");
    return v;
}

bool contains(const std::vector<std::string> &v, const std::string &s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

class FaultMatrix : public BoardTest, public testing::WithParamInterface<Case> {
protected:
    void inject(const Case &c)
    {
        auto &sb = simboard();
        switch (c.fault) {
        case Fault::None: break;
        case Fault::AllFail: board().fail_next(~0u, EIO); break;
        case Fault::Nth: board().fail_nth(c.k, EIO); break;
        case Fault::Si5326Stuck: board().locked([&] { sb.si5326().set_stuck(true); }); break;
        case Fault::AdcBusy: board().locked([&] { sb.adcs().set_busy_reads(sim::kBusyForever); }); break;
        case Fault::TapBusy: board().locked([&] { sb.tap_delay().set_busy_reads(sim::kBusyForever); }); break;
        case Fault::NoReference: board().locked([&] { sb.si5326().set_reference(std::nullopt); }); break;
        case Fault::NoLock: board().locked([&] { sb.si5326().set_lock_at_read(std::nullopt); }); break;
        case Fault::UnknownAdcId: board().locked([&] { sb.adcs().set_chip_id(0x55); }); break;
        }
    }
};

TEST_P(FaultMatrix, Case)
{
    const Case &c = GetParam();
    const Call &call = call_named(c.call);
    inject(c);

    Capture cap;
    const auto t0 = Clock::now();
    errno = 0;
    const long long result = call.run(fd);
    const int result_errno = errno;
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::string err = cap.err();
    const std::string out = cap.out();
    const auto t = trace();

    // A hang detector, not a speed measurement: three times the prescribed
    // sleeps, plus a generous allowance per request and a few seconds;
    // ZENTU_TIME_BOUND_SCALE stretches it for slow runs (valgrind).
    const char *scale_env = std::getenv("ZENTU_TIME_BOUND_SCALE");
    const double scale = scale_env && std::atof(scale_env) > 1 ? std::atof(scale_env) : 1;
    const double bound = scale * (3 * call.sleeps_s + call.max_requests * 2e-3 + 5);
    EXPECT_LT(elapsed, bound) << "call took " << elapsed << " s";
    EXPECT_LE(t.size(), call.max_requests);

    // The failed requests, in order, each reported once, and nothing else
    // but the call's own messages.
    std::string failures;
    unsigned failed = 0;
    for (const auto &e : t) {
        if (!e.err)
            continue;
        ++failed;
        EXPECT_EQ(e.err, EIO);
        if (call.reports_failures && (e.kind == Req::Read || e.kind == Req::Write))
            failures += e.kind == Req::Read ? read_error(e.err) : write_error(e.err);
    }
    std::string reported, rest;
    for (const std::string &l : lines(err))
        (l.rfind("ERROR: ioctl(", 0) == 0 ? reported : rest) += l;
    EXPECT_EQ(reported, failures);

    // A fault fails a call with a result: errno is the first failed
    // request's, or ETIMEDOUT for serial commands dropped.
    const bool faulted =
        failed > 0 || c.fault == Fault::Si5326Stuck || c.fault == Fault::AdcBusy || c.fault == Fault::TapBusy;
    if (call.failure && faulted && result == *call.failure) {
        EXPECT_EQ(result_errno, failed > 0 ? EIO : ETIMEDOUT);
    }

    switch (c.fault) {
    case Fault::Nth: {
        const auto want = recorded(c.call, c.k);
        ASSERT_TRUE(want) << "no recorded outcome";
        EXPECT_EQ(outcome_digest(t, err, out), *want)
            << "requests or texts differ from the recorded ones; stderr:\n"
            << err << "stdout:\n"
            << out;
        EXPECT_EQ(failed, 1u);
        ASSERT_GE(t.size(), c.k);
        EXPECT_NE(t[c.k - 1].err, 0) << "request " << c.k << " should have failed";
        if (call.failure) {
            EXPECT_EQ(result, *call.failure);
        } else if (!call.nth_results.empty()) {
            ASSERT_EQ(call.nth_results.size(), healthy_requests(call));
            EXPECT_EQ(result, call.nth_results[c.k - 1]);
        } else {
            EXPECT_TRUE(std::find(call.nth_allowed.begin(), call.nth_allowed.end(), result) !=
                        call.nth_allowed.end())
                << "result " << result;
        }
        const auto rest_lines = lines(rest);
        for (const std::string &l : rest_lines)
            EXPECT_TRUE(contains(call.messages, l)) << "unexpected line: " << l;
        // A refusal ends the call: it is the last line.
        for (size_t i = 0; i < rest_lines.size(); ++i)
            if (contains(call.refusals, rest_lines[i])) {
                EXPECT_EQ(i + 1, rest_lines.size()) << "refusal not last: " << rest_lines[i];
            }
        EXPECT_EQ(out, call.healthy.out);
        break;
    }
    default: {
        if (c.fault == Fault::None) {
            EXPECT_EQ(t.size(), healthy_requests(call));
        }
        EXPECT_EQ(failed, c.fault == Fault::AllFail ? t.size() : 0u);
        Outcome want = call.healthy;
        if (c.fault == Fault::AllFail)
            want = call.all_fail;
        else if (auto it = call.faults.find(c.fault); it != call.faults.end())
            want = it->second;
        EXPECT_EQ(result, want.result);
        EXPECT_EQ(rest, want.err);
        EXPECT_EQ(out, want.out);
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, FaultMatrix, testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace zentu::test
