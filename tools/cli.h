// Command-line conventions of the zentu tools: CLI11 for parsing, -h/--help
// and -V/--version on every tool, exit status 2 with one line naming the
// option for every usage error, and number options that name their range.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "units.h"

#ifndef ZENTU_TOOLS_VERSION
#error "ZENTU_TOOLS_VERSION comes from the build"
#endif
#ifndef ZENTU_LIBRARY_VERSION
#error "ZENTU_LIBRARY_VERSION comes from the build"
#endif

namespace zentu::tools {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// What -V/--version prints.
inline std::string version_text(const std::string &tool)
{
    return tool + " " + ZENTU_TOOLS_VERSION + "\nzentu library " + ZENTU_LIBRARY_VERSION;
}

// The flags every tool has; the tool's name heads its messages.
inline void standard_flags(CLI::App &app, const std::string &tool)
{
    app.name(tool);
    app.set_help_flag("-h,--help", "Print this help, with an example, and exit");
    app.set_version_flag("-V,--version", version_text(tool),
                         "Print the tool's and the library's version and exit");
}

// One line on standard error, "tool: message"; returns the usage status.
inline int usage_error(const CLI::App &app, const std::string &message)
{
    std::fprintf(stderr, "%s: %s\n", app.get_name().c_str(), message.c_str());
    return kExitUsage;
}

// Parse argv; returns -1 to go on, else the exit status (help, version: 0
// with the text on standard output; usage error: 2).
inline int parse(CLI::App &app, int argc, char **argv)
{
    if (app.get_name().empty() && argc > 0) {
        std::string prog = argv[0];
        app.name(prog.substr(prog.rfind('/') + 1));
    }
    try {
        app.parse(argc, argv);
        return -1;
    } catch (const CLI::Success &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usage_error(app, e.what());
    }
}

// ---- number options ----

// The values a whole-number option takes, in the option's unit ("Hz", "").
struct WholeRange {
    uint64_t lo = 0;
    uint64_t hi = UINT64_MAX;
    std::string unit;

    std::string with_unit(uint64_t v) const { return std::to_string(v) + (unit.empty() ? "" : " " + unit); }
    std::string describe() const
    {
        if (lo == 0)
            return "at most " + with_unit(hi);
        if (hi == UINT64_MAX)
            return "at least " + with_unit(lo);
        return "from " + with_unit(lo) + " to " + with_unit(hi);
    }
};

// The values a real option takes; an open end excludes its bound.
struct RealRange {
    double lo = -std::numeric_limits<double>::infinity();
    bool lo_open = false;
    double hi = std::numeric_limits<double>::infinity();
    bool hi_open = false;
    std::string unit;

    std::string with_unit(double v) const { return format_number(v) + (unit.empty() ? "" : " " + unit); }
    std::string describe() const
    {
        std::string s;
        if (lo > -std::numeric_limits<double>::infinity())
            s = (lo_open ? "above " : "at least ") + with_unit(lo);
        if (hi < std::numeric_limits<double>::infinity())
            s += (s.empty() ? "" : " and ") + std::string(hi_open ? "below " : "at most ") + with_unit(hi);
        return s;
    }
    bool contains(double v) const { return (lo_open ? v > lo : v >= lo) && (hi_open ? v < hi : v <= hi); }
};

enum class WholeKind { Count, Frequency };

// "what is wrong: text (what is right)" for text read as p; empty when p is
// a value of r.
inline std::string whole_error(const std::string &text, const Parsed<uint64_t> &p, const WholeRange &r,
                               WholeKind kind)
{
    const std::string right = " (must be " + r.describe() + ")";
    const bool hz = kind == WholeKind::Frequency;
    switch (p.error) {
    case NumberError::None:
        if (p.value > r.hi)
            return "too large: " + text + right;
        if (p.value < r.lo)
            return "out of range: " + text + right;
        return "";
    case NumberError::TooLarge: return "too large: " + text + right;
    case NumberError::Negative: return "out of range: " + text + right;
    case NumberError::NotWhole:
        return (hz ? "not a frequency in whole hertz: " : "not a whole number: ") + text + right;
    default:
        return hz ? "not a frequency: " + text + " (try 125000000, 125e6 or 125M)"
                  : "not a number: " + text + " (try 16384, 0x4000, 16k or 16Ki)";
    }
}

inline std::string real_error(const std::string &text, const Parsed<double> &p, const RealRange &r)
{
    const std::string right = " (must be " + r.describe() + ")";
    switch (p.error) {
    case NumberError::None:
        if (r.contains(p.value))
            return "";
        return (p.value > r.hi ? "too large: " : "out of range: ") + text + right;
    case NumberError::TooLarge: return "too large: " + text + right;
    case NumberError::NotFinite: return "not a finite number: " + text + right;
    default: return "not a number: " + text + right;
    }
}

// How a message names an option given as "-s,--samples": --samples.
inline std::string shown_name(const std::string &names)
{
    return names.substr(names.rfind(',') + 1);
}

// A whole-number option within r, in any form units.h reads.
template <class T>
CLI::Option *add_whole(CLI::App &app, const std::string &name, T &out, WholeRange r, const std::string &help,
                       WholeKind kind = WholeKind::Count)
{
    if (r.hi > std::numeric_limits<T>::max())
        r.hi = std::numeric_limits<T>::max();
    return app
        .add_option_function<std::string>(
            name,
            [&out, name, r, kind](const std::string &s) {
                auto p = kind == WholeKind::Frequency ? parse_hz(s) : parse_whole(s);
                if (auto err = whole_error(s, p, r, kind); !err.empty())
                    throw CLI::ValidationError(shown_name(name), err);
                out = static_cast<T>(p.value);
            },
            help)
        ->type_name(kind == WholeKind::Frequency ? "HZ" : "N");
}

// A frequency option in whole hertz: 125000000, 125e6, 125M.
template <class T>
CLI::Option *add_frequency(CLI::App &app, const std::string &name, T &hz, const std::string &help,
                           uint64_t lo = 0, uint64_t hi = UINT64_MAX)
{
    return add_whole(app, name, hz, WholeRange{lo, hi, "Hz"}, help, WholeKind::Frequency);
}

// A real option within r; NaN and infinities are refused.
inline CLI::Option *add_real(CLI::App &app, const std::string &name, double &out, const RealRange &r,
                             const std::string &help)
{
    return app
        .add_option_function<std::string>(
            name,
            [&out, name, r](const std::string &s) {
                auto p = parse_finite(s);
                if (auto err = real_error(s, p, r); !err.empty())
                    throw CLI::ValidationError(shown_name(name), err);
                out = p.value;
            },
            help)
        ->type_name(r.unit.empty() ? "X" : r.unit);
}

}  // namespace zentu::tools
