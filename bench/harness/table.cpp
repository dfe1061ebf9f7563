#include "table.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>
#include <vector>

namespace zentu::bench {
namespace {

struct Row {
    std::string figure, measured, reference, ratio, goal, verdict;
};
std::vector<Row> rows;
std::vector<std::pair<std::string, std::string>> memory_rows;

}  // namespace

std::string fmt(const char *f, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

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

void add_ratio(std::string figure, double measured_ns, double reference_ns, double ratio, double goal)
{
    add_ratio(std::move(figure), dur(measured_ns), dur(reference_ns), ratio, goal);
}

void add_ratio(std::string figure, std::string measured, std::string reference, double ratio, double goal)
{
    rows.push_back({std::move(figure), std::move(measured), std::move(reference),
                    ratio < 0.01 ? fmt("%.2e", ratio) : fmt("%.3f", ratio),
                    goal > 0 ? fmt("<= %.2f", goal) : "-",
                    goal > 0 ? (ratio <= goal ? "met" : "MISSED") : "(info)"});
}

void add_info(std::string figure, std::string measured, std::string reference)
{
    rows.push_back({std::move(figure), std::move(measured), std::move(reference), "-", "report", "(info)"});
}

void add_failure(std::string figure, std::string why)
{
    rows.push_back({std::move(figure), "not measured: " + std::move(why), "-", "-", "-", "FAILED"});
}

void add_memory(std::string figure, std::string value, bool first)
{
    if (first)
        memory_rows.insert(memory_rows.begin(), {std::move(figure), std::move(value)});
    else
        memory_rows.emplace_back(std::move(figure), std::move(value));
}

void print_tables()
{
    size_t w[6] = {6, 8, 9, 5, 4, 6};
    auto cells = [](const Row &r) {
        return std::vector<const std::string *>{&r.figure, &r.measured, &r.reference,
                                                &r.ratio,  &r.goal,     &r.verdict};
    };
    for (const auto &r : rows) {
        auto c = cells(r);
        for (int i = 0; i < 6; ++i)
            w[i] = std::max(w[i], c[i]->size());
    }
    auto line = [&](const std::vector<const std::string *> &c) {
        std::printf("|");
        for (int i = 0; i < 6; ++i)
            std::printf(" %-*s |", static_cast<int>(w[i]), c[i]->c_str());
        std::printf("\n");
    };
    const Row head{"figure", "measured", "reference", "ratio", "goal", "result"};
    line(cells(head));
    std::printf("|");
    for (int i = 0; i < 6; ++i)
        std::printf("%s|", std::string(w[i] + 2, '-').c_str());
    std::printf("\n");
    for (const auto &r : rows)
        line(cells(r));
    if (memory_rows.empty())
        return;
    size_t mw = 6;
    for (const auto &m : memory_rows)
        mw = std::max(mw, m.first.size());
    std::printf("\n| %-*s | value |\n|%s|-------|\n", static_cast<int>(mw), "memory",
                std::string(mw + 2, '-').c_str());
    for (const auto &m : memory_rows)
        std::printf("| %-*s | %s |\n", static_cast<int>(mw), m.first.c_str(), m.second.c_str());
}

}  // namespace zentu::bench
