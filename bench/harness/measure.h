// Timing by alternation: on a shared machine absolute times drift, the ratio
// of two things timed in alternation does not.  Each pair runs ABAB with
// the order flipped every round, and medians are compared.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace zentu::bench {

using Clock = std::chrono::steady_clock;

// How many rounds a figure runs, relative: 4 normally, 1 with --quick.
struct Options {
    int scale = 4;
};
extern Options opt;

inline int64_t ns_since(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

template <class F> int64_t time_ns(F &&f)
{
    auto t0 = Clock::now();
    f();
    return ns_since(t0);
}

double median(std::vector<double> v);

// The times of a and b over `rounds` rounds, each round timing both, the
// order flipped from one round to the next; ratio[i] = a[i] / b[i].
struct Paired {
    std::vector<double> a, b, ratio;
};
// As alternate, with each side reporting its own time (ns) when called: a
// side measured in a child process, or one that divides by its count.
template <class A, class B> Paired alternate_reported(int rounds, A &&a, B &&b)
{
    Paired p;
    for (int round = 0; round < rounds; ++round) {
        double ta, tb;
        if (round % 2) {
            ta = a();
            tb = b();
        } else {
            tb = b();
            ta = a();
        }
        p.a.push_back(ta);
        p.b.push_back(tb);
        p.ratio.push_back(ta / tb);
    }
    return p;
}
template <class A, class B> Paired alternate(int rounds, A &&a, B &&b)
{
    return alternate_reported(
        rounds, [&] { return static_cast<double>(time_ns(a)); },
        [&] { return static_cast<double>(time_ns(b)); });
}

// The figure cannot be measured: say why and stop the program.  It throws
// FigureFailed, which main reports, so that what the figure holds (a
// simulated board and its mount) is destroyed on the way out.
struct FigureFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void die(const char *what);
// As die, with the system's error text.
[[noreturn]] void die_errno(const char *what);
// A part the figure needs is not there (a Python module not installed): the
// row says so, and the run does not fail for it.
struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Standard output and error sent to /dev/null while a noisy call runs.
class Quiet {
public:
    Quiet();
    ~Quiet();
    Quiet(const Quiet &) = delete;
    Quiet &operator=(const Quiet &) = delete;

private:
    int out_, err_;
};

}  // namespace zentu::bench
