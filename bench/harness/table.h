// The two result tables: figures as ratios to their references, with goals,
// and memory figures.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

#include "measure.h"

namespace zentu::bench {

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// A duration in ns, in the unit that suits it.
std::string dur(double ns);

// A ratio of two medians; goal 0: reported, not judged.
void add_ratio(std::string figure, double measured_ns, double reference_ns, double ratio, double goal);
// The same of two quantities that are not durations, as the texts show them.
void add_ratio(std::string figure, std::string measured, std::string reference, double ratio, double goal);
// A figure without a reference.
void add_info(std::string figure, std::string measured, std::string reference = "-");
// A figure (or one of its rows) that could not be measured, and why.
void add_failure(std::string figure, std::string why);
// The failure rows so far.
int failures();
void add_memory(std::string figure, std::string value, bool first = false);

// One row of a figure that has several, measured by f: when it cannot be,
// its row says why and the figure's other rows are measured all the same.
template <class F> void row(const std::string &figure, F &&f)
{
    try {
        f();
    } catch (const Unavailable &e) {
        add_info(figure, std::string("not measured: ") + e.what());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ratios_bench: %s: %s\n", figure.c_str(), e.what());
        add_failure(figure, e.what());
    }
}

// Both tables, in Markdown's table syntax.
void print_tables(std::FILE *to = stdout);

}  // namespace zentu::bench
