// Command-line conventions of the zentu tools: CLI11 for parsing, exit
// status 2 for usage errors, frequency and number options.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <string>

#include "units.h"

namespace zentu::tools {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Parse argv; returns -1 to go on, else the exit status (help: 0, usage: 2).
inline int parse(CLI::App &app, int argc, char **argv)
{
    try {
        app.parse(argc, argv);
        return -1;
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::string prog = argc > 0 ? argv[0] : "zentu";
        prog = prog.substr(prog.rfind('/') + 1);
        std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", prog.c_str(), e.what());
        return kExitUsage;
    }
}

// A frequency option: 125000000, 125e6, 125M.
inline CLI::Option *add_frequency(CLI::App &app, const std::string &name, uint64_t &hz,
                                  const std::string &help)
{
    return app
        .add_option_function<std::string>(
            name,
            [&hz, name](const std::string &s) {
                auto v = parse_frequency(s);
                if (!v)
                    throw CLI::ValidationError(name,
                                               "not a frequency: " + s + " (try 125000000, 125e6 or 125M)");
                hz = *v;
            },
            help)
        ->type_name("HZ");
}

}  // namespace zentu::tools
