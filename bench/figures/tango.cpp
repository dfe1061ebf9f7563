// The TANGO device server against the Python package it serves: a capture
// of 10 x 64Ki samples read by a client of zentu-tango on loopback (the
// Capture command and reads of the ten Channel attributes) against the same
// capture and analysis through zentu directly; and the change events per
// second of continuous mode against a loop of Board.capture on the same
// board (zentu-acq has no repeated capture on this branch).  Both sides run
// in a child (tango_bench.py, which runs the server), asked in turn.
#include <fcntl.h>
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

constexpr int kCaptures = 10;
constexpr int kSeconds = 2;

// tango_bench.py beside python_bench.py.
std::string script()
{
    std::string s = ZENTU_PY_BENCH;
    return s.substr(0, s.rfind('/') + 1) + "tango_bench.py";
}

class TangoSide {
public:
    explicit TangoSide(const std::string &device)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            die_errno("pipe for the TANGO side");
        std::vector<std::string> args = {ZENTU_PYTHON, "-B", script(), device};
        pid_ = fork();
        if (pid_ < 0)
            die_errno("starting the TANGO side");
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The library's clock reports and the server's messages are noise here.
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
            die("the TANGO side did not start (python3-tango installed, the package built?)");
    }
    ~TangoSide()
    {
        // End of input: the child stops its server and exits.
        std::fclose(to_);
        std::fclose(from_);
        int st;
        waitpid(pid_, &st, 0);
    }
    TangoSide(const TangoSide &) = delete;
    TangoSide &operator=(const TangoSide &) = delete;

    double ask(const char *what, int n)
    {
        std::fprintf(to_, "%s %d\n", what, n);
        std::fflush(to_);
        const std::string line = read_line();
        char *end = nullptr;
        const double ns = std::strtod(line.c_str(), &end);
        if (line.empty() || *end)
            die(("the TANGO side answered " + line).c_str());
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

// Medians of a and b asked in turn, and of their ratios.
void alternate(TangoSide &side, const char *a, const char *b, int n, double per, std::vector<double> &ma,
               std::vector<double> &mb, std::vector<double> &ratio)
{
    const int rounds = 3 * opt.scale + 1;
    for (int round = 0; round < rounds; ++round) {
        double ta, tb;
        if (round % 2) {
            tb = side.ask(b, n) / per;
            ta = side.ask(a, n) / per;
        } else {
            ta = side.ask(a, n) / per;
            tb = side.ask(b, n) / per;
        }
        ma.push_back(ta);
        mb.push_back(tb);
        ratio.push_back(ta / tb);
    }
}

}  // namespace

void figure_tango()
{
    sim::SimulatedBoard sim;
    TangoSide side(sim.path());
    side.ask("remote", 2);
    side.ask("direct", 2);

    std::vector<double> a, b, r;
    alternate(side, "remote", "direct", kCaptures, kCaptures, a, b, r);
    add_ratio("tango: capture of 10 x 64Ki by a loopback client (Capture + 10 Channel reads), against "
              "Board.capture + zentu.analyse",
              median(a), median(b), median(r), 1.5);
    const double remote = median(a);
    a.clear(), b.clear(), r.clear();
    alternate(side, "remote", "bare", kCaptures, kCaptures, a, b, r);
    add_ratio("tango: the same client capture against Board.capture alone", remote, median(b), median(r), 0);

    // Time per event against time per capture: events/s >= 0.8 of the loop's.
    a.clear(), b.clear(), r.clear();
    alternate(side, "events", "loop", kSeconds, 1, a, b, r);
    add_ratio("tango: time per change event, continuous 10 x 64Ki, against a loop of Board.capture "
              "(events/s >= 0.8 of it)",
              median(a), median(b), median(r), 1.25);
    const double event = median(a);
    a.clear(), b.clear(), r.clear();
    alternate(side, "events", "loopa", kSeconds, 1, a, b, r);
    add_ratio("tango: the same events against a loop of Board.capture + zentu.analyse", event, median(b),
              median(r), 0);
}

#else

void figure_tango()
{
    add_info("tango: the TANGO device server", "not built (needs the Python package)");
}

#endif

}  // namespace zentu::bench
