// The two result tables: figures as ratios to their references, with goals,
// and memory figures.
#pragma once

#include <string>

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
// A figure that could not be measured, and why.
void add_failure(std::string figure, std::string why);
void add_memory(std::string figure, std::string value, bool first = false);

void print_tables();

}  // namespace zentu::bench
