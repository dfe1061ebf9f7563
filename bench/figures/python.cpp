// The Python package against the C++ layer it wraps: 100 captures of
// 4 x 16384 samples through Board.capture(out=...) against
// zentu::Device::capture in a loop, on one simulated board; and what
// zentu.plan adds to each si53xx_calcParms.  The Python side runs as a
// child (python_bench.py) that times its part when asked, so both sides
// alternate round by round.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "figures.h"
#include "measure.h"
#include "table.h"

namespace zentu::bench {

#if defined(ZENTU_PYTHON) && defined(ZENTU_PYTHONPATH) && defined(ZENTU_PY_BENCH)
namespace {

constexpr int kCaptures = 100;
constexpr unsigned kSamples = 16384;
const unsigned kChannels[] = {1, 2, 3, 4};
constexpr unsigned long kFin = 100000000;
const uint64_t kFouts[] = {125000000, 250000000, 123456789, 97654321, 61440000, 155520000, 10000000, 311040000};

// The Python side: a child fed one request per line.
class PythonSide {
public:
    explicit PythonSide(const std::string &device)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            die_errno("pipe for the Python side");
        std::vector<std::string> args = {ZENTU_PYTHON, "-B", ZENTU_PY_BENCH, device, std::to_string(kFin)};
        for (uint64_t f : kFouts)
            args.push_back(std::to_string(f));
        pid_ = fork();
        if (pid_ < 0)
            die_errno("starting the Python side");
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The library's clock report of the child's setup is noise here.
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            setenv("PYTHONPATH", ZENTU_PYTHONPATH, 1);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
        if (read_line() != "ready")
            die("the Python side did not start (is the package built?)");
    }
    ~PythonSide()
    {
        std::fclose(to_);
        std::fclose(from_);
        int st;
        waitpid(pid_, &st, 0);
    }
    PythonSide(const PythonSide &) = delete;
    PythonSide &operator=(const PythonSide &) = delete;

    // ns the child took for the request.
    double ask(const char *what, int n)
    {
        std::fprintf(to_, "%s %d\n", what, n);
        std::fflush(to_);
        const std::string line = read_line();
        char *end = nullptr;
        const double ns = std::strtod(line.c_str(), &end);
        if (line.empty() || *end)
            die(("the Python side answered " + line).c_str());
        return ns;
    }

private:
    std::string read_line()
    {
        char buf[128];
        if (!std::fgets(buf, sizeof buf, from_))
            return "";
        std::string s = buf;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    pid_t pid_ = -1;
    std::FILE *to_ = nullptr;
    std::FILE *from_ = nullptr;
};

}  // namespace

void figure_python()
{
    sim::SimulatedBoard sim;
    Device dev(sim.path());
    {
        Quiet q;
        dev.setup(nullptr, zentuGet9510Clkhl(1), false);
    }
    AioContext ctx(1);
    std::vector<int16_t> buf(std::size(kChannels) * kSamples);
    const Capture c{kChannels, kSamples, std::chrono::seconds(10)};
    auto cpp_captures = [&] {
        for (int i = 0; i < kCaptures; ++i)
            if (!dev.capture(ctx, c, buf).complete())
                die("a C++ capture came back incomplete");
    };
    PythonSide py(sim.path());
    cpp_captures();

    std::vector<double> a, b, ratio;
    const int rounds = 3 * opt.scale + 1;
    for (int round = 0; round < rounds; ++round) {
        double tp, tc;
        if (round % 2) {
            tp = py.ask("capture", kCaptures);
            tc = static_cast<double>(time_ns(cpp_captures));
        } else {
            tc = static_cast<double>(time_ns(cpp_captures));
            tp = py.ask("capture", kCaptures);
        }
        a.push_back(tp);
        b.push_back(tc);
        ratio.push_back(tp / tc);
    }
    add_ratio("python: 100 captures of 4 x 16384 samples, Board.capture(out=) against zentu::Device::capture",
              median(a), median(b), median(ratio), 1.05);

    // The planner: the same inputs through zentu.plan and si53xx_calcParms.
    constexpr int kPlanRounds = 50;
    const double per_round = static_cast<double>(std::size(kFouts)) * kPlanRounds;
    auto c_plans = [&] {
        for (int r = 0; r < kPlanRounds; ++r)
            for (uint64_t f : kFouts) {
                Si5326Parms_ p{};
                p.fin = kFin;
                if (si53xx_calcParms(f, &p, 0) != 0)
                    die("a benchmark plan failed");
            }
    };
    a.clear();
    b.clear();
    ratio.clear();
    for (int round = 0; round < rounds; ++round) {
        double tp, tc;
        if (round % 2) {
            tp = py.ask("plan", kPlanRounds) / per_round;
            tc = static_cast<double>(time_ns(c_plans)) / per_round;
        } else {
            tc = static_cast<double>(time_ns(c_plans)) / per_round;
            tp = py.ask("plan", kPlanRounds) / per_round;
        }
        a.push_back(tp);
        b.push_back(tc);
        ratio.push_back(tp / tc);
    }
    add_ratio("python: zentu.plan against si53xx_calcParms, per plan", median(a), median(b), median(ratio), 0);
    add_info("python: what zentu.plan adds to each si53xx_calcParms", dur(median(a) - median(b)));
}

#else

void figure_python()
{
    add_info("python: the Python package", "not built (needs pybind11-dev and python3-dev)");
}

#endif

}  // namespace zentu::bench
