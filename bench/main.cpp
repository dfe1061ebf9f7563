// The benchmark table: the library's figures, each measured side by side with
// its reference in the same run and printed as a ratio, and the memory
// figures (peak resident sizes in fresh child processes, allocations per
// call counted on the calling thread).  The method is in docs/PERFORMANCE.md.
//
//   ratios_bench [--quick] [--only FIGURE] [--markdown FILE]
//   ratios_bench --child WHAT      (one side of a figure, for profiling)
//   ratios_bench --maxrss-of FD PROGRAM ARGS...   (the memory rows' starter)
//
// --markdown FILE: the tables also to FILE, after the machine they were
// measured on, for docs/PERFORMANCE.md.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "figures.h"
#include "fresh_rusage.h"
#include "machine.h"
#include "measure.h"
#include "signal_exit.h"
#include "table.h"

namespace {

std::string utc_date()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    char buf[32];
    if (!gmtime_r(&now, &tm) || !std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm))
        return "unknown date";
    return buf;
}

// The machine and both tables to path; false (with the message) when it cannot be written.
bool write_markdown(const std::string &path, const std::string &tmpdir)
{
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "ratios_bench: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const std::string head = zentu::bench::machine_markdown(zentu::bench::this_machine(tmpdir), utc_date());
    std::fputs(head.c_str(), f);
    std::fputs("\n", f);
    zentu::bench::print_tables(f);
    const bool bad = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || bad) {
        std::fprintf(stderr, "ratios_bench: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

int run(int argc, char **argv)
{
    using namespace zentu::bench;
    // The run's folder replaces TMPDIR; the machine's facts name the one given.
    const char *given_tmp = std::getenv("TMPDIR");
    const std::string tmpdir = given_tmp ? given_tmp : "";
    const SignalExit signals;
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0)
        return child_main(argv[2]);
    std::string only, markdown;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            opt.scale = 1;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else if (std::strcmp(argv[i], "--markdown") == 0 && i + 1 < argc && *argv[i + 1]) {
            markdown = argv[++i];
        } else {
            std::fprintf(stderr, "usage: ratios_bench [--quick] [--only FIGURE] [--markdown FILE]\n");
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const struct {
        const char *name;
        void (*run)();
    } figures[] = {
        {"ratapp_find_rational", figure_ratapp},
        {"si53xx_calcParms", figure_planner},
        {"zentuReadReg", figure_readreg},
        {"saio_pread", figure_saio},
        {"capture", figure_capture},
        {"capture_rate", figure_capture_rate},
        {"setup", figure_setup},
        {"python", figure_python},
        {"acq", figure_acq},
        {"loops", figure_loops},
        {"memory", [] { figure_memory("/proc/self/exe"); }},
        {"analysis", figure_analysis},
        {"hdf5_write", figure_hdf5_write},
        {"hdf5_append", figure_hdf5_append},
        {"file_write", figure_file_write},
        {"tango", figure_tango},
    };
    bool ran = false;
    for (const auto &f : figures) {
        if (!only.empty() && only != f.name)
            continue;
        std::fprintf(stderr, "ratios_bench: measuring %s ...\n", f.name);
        ran = true;
        // A figure that cannot be measured has a row that says why; the
        // others are measured all the same.
        try {
            f.run();
        } catch (const Unavailable &e) {
            add_info(f.name, std::string("not measured: ") + e.what());
        } catch (const std::exception &e) {
            std::fprintf(stderr, "ratios_bench: %s: %s\n", f.name, e.what());
            add_failure(f.name, e.what());
        }
    }
    if (!ran) {
        std::fprintf(stderr, "ratios_bench: no figure named %s\n", only.c_str());
        return 2;
    }
    print_tables();
    const bool written = markdown.empty() || write_markdown(markdown, tmpdir);
    const int failed = failures();
    if (failed) {
        std::fprintf(stderr, "ratios_bench: %d row%s could not be measured\n", failed,
                     failed == 1 ? "" : "s");
        return 1;
    }
    return written ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    // Nothing of a run: only the program it starts.
    if (argc >= 4 && std::strcmp(argv[1], "--maxrss-of") == 0)
        return zentu::bench::maxrss_of_main(argc, argv);
    try {
        return run(argc, argv);
    } catch (const zentu::bench::FigureFailed &e) {  // a --child side
        std::fprintf(stderr, "ratios_bench: %s\n", e.what());
        return 1;
    }
}
