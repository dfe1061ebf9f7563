// ratapp_find_rational against the classic loop, on uniform and on
// random-width bounds; ratapp_find_convergents for information.
#include <cstdio>
#include <cstdlib>

#include "counting.h"
#include "figures.h"
#include "measure.h"
#include "ratapp.h"
#include "ratapp_reference.h"
#include "table.h"

namespace zentu::bench {

// For each kind of bounds, first checks that both functions find the same fraction, then times
// them over the same cases.
void figure_ratapp()
{
    for (bool wide : {true, false}) {
        const auto cases = rat_cases(wide);
        // Kept outside the timed loops. A mismatch ends the figure before this kind of bounds gets
        // a row.
        for (const auto &c : cases) {
            Rational r{0, 0};
            ratapp_find_rational(&r, &c.x, &c.bounds);
            Rational ref = reference_best(c.x, c.bounds);
            if (r.n != ref.n || r.d != ref.d)
                die("ratapp_find_rational and the reference disagree");
        }
        auto lib = [&] {
            for (const auto &c : cases) {
                Rational r{0, 0};
                ratapp_find_rational(&r, &c.x, &c.bounds);
                // The empty asm takes the result as input, so the compiler can't drop the call's
                // result as unused.
                asm volatile("" : : "r"(r.n), "r"(r.d));
            }
        };
        auto ref = [&] {
            for (const auto &c : cases) {
                Rational r = reference_best(c.x, c.bounds);
                asm volatile("" : : "r"(r.n), "r"(r.d));
            }
        };
        // At scale 4 this is 100 rounds, each timing a full pass over the cases. Dividing by n
        // gives the time per call; the ratio needs no division, as n cancels.
        Paired p = alternate(25 * opt.scale, lib, ref);
        const double n = static_cast<double>(cases.size());
        const char *bounds = wide ? "uniform bounds" : "bounds of random width";
        add_ratio(std::string("ratapp_find_rational, ") + bounds, median(p.a) / n, median(p.b) / n,
                  median(p.ratio), 1.0);

        std::vector<double> conv;
        Convergent records[100];
        for (int round = 0; round < 25 * opt.scale; ++round)
            conv.push_back(static_cast<double>(time_ns([&] {
                               for (const auto &c : cases) {
                                   int k = ratapp_find_convergents(records, 100, &c.x, &c.bounds);
                                   // The memory clobber makes the stored records count as read,
                                   // not just their number k.
                                   asm volatile("" : : "r"(k) : "memory");
                               }
                           })) /
                           n);
        add_info(std::string("ratapp_find_convergents, ") + bounds, dur(median(conv)));
    }
}

}  // namespace zentu::bench
