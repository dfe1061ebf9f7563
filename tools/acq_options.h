// zentu-acq's command line: the options, their checks, and what they decide
// before the board is touched (the output's format, the summary's stream).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output_format.h"

namespace zentu::tools {

enum class Summary { Table, Json, None };

struct AcqOptions {
    std::string device;
    bool device_given = false;  // --device, even when empty
    bool sim = false;           // --sim: the simulated board, whatever is there
    uint64_t fout = 0, fin = 100000000, bw = 0;
    bool wideband = false, onboard = false, exttrig = false;
    unsigned ratio = 1;
    std::string channels = "1-4";
    std::vector<unsigned> channel_list;  // channels, parsed
    unsigned samples = 16384;
    double timeout = 10;
    uint64_t repeat = 1;  // captures; 0: until stopped
    bool keep_going = false, quiet = false;
    std::string out = "capture.npy";
    OutputFormat format = OutputFormat::Npy;
    bool to_stdout = false;  // --out -
    std::string plot;
    bool plot_png = false;
    Summary summary = Summary::Table;
    bool every_spectrum = false;  // --spectra all: an HDF5 file keeps each capture's spectra
    // The embedded board's settings, as zentu-sim options.
    std::vector<std::string> sim_tones;
    std::optional<double> sim_noise;
    std::string sim_external_trigger;

    // A --sim-* option given, "" for none.
    std::string sim_option() const
    {
        return !sim_tones.empty()              ? "--sim-tone"
               : sim_noise                     ? "--sim-noise"
               : !sim_external_trigger.empty() ? "--sim-external-trigger"
                                               : "";
    }

    std::size_t bytes_per_capture() const { return std::size_t{2} * samples * channel_list.size(); }
};

// Parse and check argv into o; -1 to go on, else the exit status (help,
// version: 0; a usage error: 2, after one line on standard error).
int parse_acq_options(int argc, char **argv, AcqOptions &o);

// Whether a program of this name is an executable file on PATH.
bool on_path(const std::string &program);

}  // namespace zentu::tools
