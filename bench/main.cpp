// The benchmark table: the library's figures, each measured side by side with
// its reference in the same run and printed as a ratio, and the memory
// figures (peak resident sizes in fresh child processes, allocations per
// call counted on the calling thread).  The method is in docs/PERFORMANCE.md.
//
//   ratios_bench [--quick] [--only FIGURE]
//   ratios_bench --child WHAT      (one side of a figure, for profiling)
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "figures.h"
#include "measure.h"
#include "table.h"

namespace {

int run(int argc, char **argv)
{
    using namespace zentu::bench;
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0)
        return child_main(argv[2]);
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            opt.scale = 1;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: ratios_bench [--quick] [--only FIGURE]\n");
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
        {"memory", [] { figure_memory("/proc/self/exe"); }},
        {"analysis", figure_analysis},
        {"hdf5_write", figure_hdf5_write},
        {"hdf5_append", figure_hdf5_append},
        {"file_write", figure_file_write},
        {"tango", figure_tango},
    };
    bool ran = false;
    int failed = 0;
    for (const auto &f : figures) {
        if (!only.empty() && only != f.name)
            continue;
        std::fprintf(stderr, "ratios_bench: measuring %s ...\n", f.name);
        ran = true;
        // A figure that cannot be measured has a row that says why; the
        // others are measured all the same.
        try {
            f.run();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "ratios_bench: %s: %s\n", f.name, e.what());
            add_failure(f.name, e.what());
            ++failed;
        }
    }
    if (!ran) {
        std::fprintf(stderr, "ratios_bench: no figure named %s\n", only.c_str());
        return 2;
    }
    print_tables();
    if (failed) {
        std::fprintf(stderr, "ratios_bench: %d figure%s could not be measured\n", failed,
                     failed == 1 ? "" : "s");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const zentu::bench::FigureFailed &e) {  // a --child side
        std::fprintf(stderr, "ratios_bench: %s\n", e.what());
        return 1;
    }
}
