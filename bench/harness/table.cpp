/*
 * Gathers result rows while the figures run and prints them at the end as two aligned Markdown
 * tables. The add_ functions turn values into text at once and append to lists shared by the whole
 * program, without a lock, so print_tables only has to measure widths and write. It changes
 * nothing in the lists and can be called again for another stream.
 */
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
// Counts the rows from add_failure alone; a missed goal does not raise it.
int failed_rows = 0;

}  // namespace

std::string fmt(const char *f, ...)
{
    va_list ap, again;
    va_start(ap, f);
    // The first vsnprintf uses up ap, so the second pass needs a copy of its own.
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, f, ap);
    va_end(ap);
    std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // The size passed is one more than the text because vsnprintf also writes a closing null,
    // which lands on the string's own terminator. A formatting error (n below 0) gives an empty
    // string.
    if (n > 0)
        std::vsnprintf(s.data(), s.size() + 1, f, again);
    va_end(again);
    return s;
}

std::string dur(double ns)
{
    // The unit is chosen before rounding: 1500 gives "1.50 us", while 999.96 still prints as
    // "1000.0 ns".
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
    // A ratio under 0.01 would lose its digits in %.3f, so 0.004 is shown as 4.00e-03. The verdict
    // uses the unrounded ratio: 1.0004 against a goal of 1 prints as 1.000 and is still MISSED.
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
    ++failed_rows;
}

int failures()
{
    return failed_rows;
}

void add_memory(std::string figure, std::string value, bool first)
{
    // A row marked first goes above all those already there, so of two such rows the later one
    // ends up on top.
    if (first)
        memory_rows.insert(memory_rows.begin(), {std::move(figure), std::move(value)});
    else
        memory_rows.emplace_back(std::move(figure), std::move(value));
}

void print_tables(std::FILE *to)
{
    // The starting widths are the lengths of the header words, from "figure" (6) to "result" (6),
    // so a column is never narrower than its heading.
    size_t w[6] = {6, 8, 9, 5, 4, 6};
    // The cells point into the row, which must outlive them; that is why the header is a named Row
    // below.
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
        std::fprintf(to, "|");
        for (int i = 0; i < 6; ++i)
            std::fprintf(to, " %-*s |", static_cast<int>(w[i]), c[i]->c_str());
        std::fprintf(to, "\n");
    };
    const Row head{"figure", "measured", "reference", "ratio", "goal", "result"};
    line(cells(head));
    std::fprintf(to, "|");
    // Two more dashes than the width cover the blanks on either side of a cell.
    for (int i = 0; i < 6; ++i)
        std::fprintf(to, "%s|", std::string(w[i] + 2, '-').c_str());
    std::fprintf(to, "\n");
    for (const auto &r : rows)
        line(cells(r));
    if (memory_rows.empty())
        return;
    // 6 is the length of the heading "memory"; the value column is not padded.
    size_t mw = 6;
    for (const auto &m : memory_rows)
        mw = std::max(mw, m.first.size());
    std::fprintf(to, "\n| %-*s | value |\n|%s|-------|\n", static_cast<int>(mw), "memory",
                 std::string(mw + 2, '-').c_str());
    for (const auto &m : memory_rows)
        std::fprintf(to, "| %-*s | %s |\n", static_cast<int>(mw), m.first.c_str(), m.second.c_str());
}

}  // namespace zentu::bench
