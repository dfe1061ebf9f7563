/*
 * Turns argv into a checked AcqOptions before any board is touched. The options are declared with
 * CLI11 and bound to fields of the result or to local strings, parsed in one go, and then checked
 * against each other from top to bottom, where the first failure ends the run through usage_error.
 * That order matters: the channel list is parsed before the memory need is worked out, and
 * standard output and the file format are settled before the HDF5, spectra and picture checks that
 * read them. A result of -1 means that every check passed.
 */
#include "acq_options.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "board/board_discovery.h"
#include "capture/capture.h"
#include "cli.h"
#include "tone_syntax.h"

namespace zentu::tools {
namespace {

// The board's sample memory: 512 MiB of 16-bit samples.
constexpr uint64_t kMemoryBytes = uint64_t{512} << 20;

// The ending with its dot, in lower case, so "run.PNG" gives ".png". A name without an ending
// gives "", and so does a name that is nothing but ".svg", since std::filesystem takes a leading
// dot as part of the name.
std::string lower_ending(const std::string &path)
{
    std::string e = std::filesystem::path(path).extension().string();
    // std::tolower is undefined for negative values other than EOF, and char may be signed, so
    // bytes above 127 go through unsigned char first.
    for (auto &c : e)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

}  // namespace

// Tries each folder of PATH in turn until one holds the program. An unset PATH is treated like an
// empty one, which leaves a single entry, the current folder.
bool on_path(const std::string &program)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    // The comparison takes in the end of the string so that a trailing empty entry counts. For
    // "/bin:" the first pass ends at 4 and sets at to 5, the size, and one more pass looks in ".".
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        // An empty entry in PATH stands for the current folder.
        const std::string dir = end > at ? dirs.substr(at, end - at) : ".";
        if (access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// Most options write straight into o, so a field keeps its default from AcqOptions unless its
// option is given. After a usage error o may be partly filled and is not to be used.
int parse_acq_options(int argc, char **argv, AcqOptions &o)
{
    CLI::App app{"Bring the SIS8300 board up and capture samples.\n"
                 "Without a board it runs on a simulated one, a zentu-sim process of its own.\n"
                 "Example: zentu-acq -f 125M -c 1-4 -s 16384 -o capture.h5 -p capture.svg\n"
                 "         zentu-acq -c 1,2 -s 64Ki -n 0 -o run.h5 --summary none   (until Ctrl-C)"};
    standard_flags(app, "zentu-acq");
    auto *device = app.add_option("-d,--device", o.device,
                                  "The board's device file (default: $ZENTU_DEVICE, else the first "
                                  "$ZENTU_DEVICE_DIR/sis8300-N, else a simulated board)")
                       ->type_name("PATH");
    app.add_flag("--sim", o.sim, "Run on the simulated board, even where there is a real one")
        ->excludes(device);
    app.footer(kit::board_help(true));
    // The pointer is kept because --fin, --bw and --wideband only make sense with a planned clock:
    // given without --fout they are parse errors, and --onboard together with it is one too.
    auto *fout = add_frequency(app, "-f,--fout", o.fout, "Plan the Si5326 for this clock", 1);
    add_frequency(app, "--fin", o.fin, "Si5326 reference frequency (default 100M)", 1, 0xFFFFFFFFu)
        ->needs(fout);
    add_frequency(app, "--bw", o.bw, "Wanted loop bandwidth (default: narrowest)", 0, 0xFFFFFFFFu)
        ->needs(fout);
    app.add_flag("--wideband", o.wideband, "Wideband Si5326 mode")->needs(fout);
    app.add_flag("--onboard", o.onboard, "Use the on-board 250 MHz oscillator (the default)")->excludes(fout);
    // The range lets odd ratios through; they are refused after the parse.
    add_whole(app, "--ratio", o.ratio, WholeRange{1, 32, ""},
              "AD9510 division ratio: 1, or even 2..32 (default 1)");
    app.add_option("-c,--channels", o.channels, "Channels in memory order, e.g. 1-4,7 (default 1-4)")
        ->type_name("LIST");
    // The upper bound, 268435456 samples, fills the memory with one channel. The need of all the
    // chosen channels is checked further down, once their number is known.
    add_whole(app, "-s,--samples", o.samples, WholeRange{16, kMemoryBytes / 2, ""},
              "Samples per channel, a multiple of 16 (default 16384)");
    app.add_flag("--exttrig", o.exttrig, "Wait for the external trigger");
    add_real(app, "-t,--timeout", o.timeout, RealRange{0, true, 86400, false, "s"},
             "Seconds to wait for each capture (default 10)")
        ->type_name("SECONDS");
    add_whole(app, "-n,--repeat", o.repeat, WholeRange{0, UINT64_MAX, ""},
              "Captures to take after one setup; 0: until Ctrl-C (default 1)");
    app.add_flag("--keep-going", o.keep_going,
                 "Go on after a capture that timed out (recorded as missing; the status is still 1)");
    app.add_flag(
        "-q,--quiet", o.quiet,
        "Nothing on success but the data asked for, and the warning when a simulated board stands in "
        "for none");
    app.add_option("-o,--out", o.out,
                   "kit::Capture file by its ending: .h5/.hdf5 (HDF5), .npy (the default, capture.npy), .csv "
                   "or .bin; "
                   "- for standard output")
        ->type_name("FILE");
    // Stays empty unless --format is given. An empty value given on purpose is refused below, so
    // later code may read an empty string as "go by the ending".
    std::string format;
    auto *format_opt =
        app.add_option("--format", format, std::string("File type, whatever the ending: ") + kKnownFormats)
            ->type_name("FMT");
    std::string summary = "table";
    auto *summary_opt = app.add_option("--summary", summary,
                                       "What is printed of the capture: table (the default), json or none")
                            ->type_name("table|json|none");
    std::string spectra = "last";
    auto *spectra_opt =
        app.add_option("--spectra", spectra,
                       "The spectra an HDF5 file keeps: those of the last capture (the default) or of all")
            ->type_name("last|all");
    auto *plot_opt =
        app.add_option("-p,--plot", o.plot, "Also draw the capture: .svg, or .png through rsvg-convert")
            ->type_name("FILE.svg");
    // Without allow_extra_args(false) a vector option would also swallow the plain arguments after
    // its first value. This way each --sim-tone takes exactly one.
    app.add_option("--sim-tone", o.sim_tones,
                   "On the simulated board: the input of channel CH, frequency, peak amplitude, offset and "
                   "noise rms in LSB, phase in radians (repeatable; default CH MHz at 10000 LSB)")
        ->type_name(kToneSyntax)
        ->allow_extra_args(false)
        ->excludes(device);
    // Parsed into a local because o.sim_noise is an optional: it must stay unset when the flag is
    // absent, while --sim-noise 0 still counts as given.
    double noise = 0;
    auto *noise_opt = add_real(app, "--sim-noise", noise, RealRange{0, false, 1e6, false, "LSB"},
                               "On the simulated board: noise rms of every input, in LSB")
                          ->excludes(device);
    app.add_option("--sim-external-trigger", o.sim_external_trigger,
                   "On the simulated board: seconds from the arm to the external trigger, or never "
                   "(default 0)")
        ->type_name("SECONDS|never")
        ->check([](const std::string &s) {
            // A CLI11 check returns an empty string to accept and a message to refuse. "never", 0
            // and 1e6 pass; -1 does not.
            auto v = parse_finite(s);
            return s == "never" || (v && v.value >= 0 && v.value <= 1e6) ? std::string()
                                                                         : "not SECONDS|never: " + s;
        })
        ->excludes(device);
    // Zero or more is an exit status, for help, version or a parse error; only a negative value
    // goes on to the checks.
    if (int rc = parse(app, argc, argv); rc >= 0)
        return rc;
    if (noise_opt->count())
        o.sim_noise = noise;
    // Kept apart from the path because --device "" leaves the path empty and yet was given.
    o.device_given = device->count() > 0;

    // The parsed tone is dropped here: this only refuses bad text early, and o.sim_tones keeps the
    // strings for the simulated board.
    for (const auto &item : o.sim_tones)
        if (!parse_tone(item))
            return usage_error(app,
                               std::string("--sim-tone: not ") + kToneSyntax + " with CH 1..10: " + item);
    if (o.ratio != 1 && o.ratio % 2 != 0)
        return usage_error(app, "--ratio: must be 1 or even 2..32: " + std::to_string(o.ratio));
    // The message offers the multiples on either side: for 100 samples, 96 and 112. Both stay
    // within the option's range, because its two bounds are multiples of 16 themselves.
    if (o.samples % 16 != 0)
        return usage_error(app, "--samples: not a multiple of 16: " + std::to_string(o.samples) + " (try " +
                                    std::to_string(o.samples / 16 * 16) + " or " +
                                    std::to_string(o.samples / 16 * 16 + 16) + ")");
    std::string why;
    auto list = kit::parse_channel_list(o.channels, &why);
    if (!list)
        return usage_error(app, "--channels: " + why);
    // Must be set before bytes_per_capture(), which multiplies by the length of this list; with an
    // empty list the need would be 0 and the memory check would pass.
    o.channel_list = *list;
    // Four channels of 67108864 samples need exactly 512 MiB and pass. Sixteen samples more on
    // each add 128 bytes, and the message rounds that up to 513 MiB so that it never shows a need
    // equal to the limit.
    if (uint64_t bytes = o.bytes_per_capture(); bytes > kMemoryBytes) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "--samples: %u samples on each of these channels need %" PRIu64
                      " MiB; the sample memory holds 512 MiB",
                      o.samples, (bytes + (1u << 20) - 1) >> 20);
        return usage_error(app, line);
    }

    if (summary == "table")
        o.summary = Summary::Table;
    else if (summary == "json")
        o.summary = Summary::Json;
    else if (summary == "none")
        o.summary = Summary::None;
    else
        return usage_error(app, "--summary: not table, json or none: " + summary);
    // -q only changes the default: a --summary given beside it still holds.
    if (o.quiet && !summary_opt->count())
        o.summary = Summary::None;
    if (spectra != "last" && spectra != "all")
        return usage_error(app, "--spectra: not last or all: " + spectra);
    o.every_spectrum = spectra == "all";

    // An empty value is a mistake of the caller's (an unset variable), not the default.
    if (o.out.empty())
        return usage_error(app, "--out: an empty file name (try capture.npy, or - for standard output)");
    if (format_opt->count() && format.empty())
        return usage_error(app, std::string("--format: an empty file type (known: ") + kKnownFormats + ")");
    if (plot_opt->count() && o.plot.empty())
        return usage_error(app, "--plot: an empty file name (try capture.svg)");

    // Decided first, as the choice of format depends on it. An explicit --format wins over the
    // ending, so a .csv name can hold another type; without one, standard output gets raw samples
    // and a file goes by its ending.
    o.to_stdout = o.out == "-";
    if (!format.empty()) {
        auto f = format_named(format);
        if (!f)
            return usage_error(app,
                               "--format: not a file type: " + format + " (known: " + kKnownFormats + ")");
        o.format = *f;
    } else if (o.to_stdout) {
        o.format = OutputFormat::Bin;
    } else if (auto f = format_of_path(o.out)) {
        o.format = *f;
    } else {
        return usage_error(app, "--out: not a known file type: " + o.out +
                                    " (known endings: " + kKnownEndings + "; or give --format)");
    }
    if (o.format == OutputFormat::Hdf5 && o.to_stdout)
        return usage_error(
            app, "--out -: HDF5 cannot be written to standard output (try --format bin, npy or csv)");
    // Tests the format that was settled on, not the ending, and refuses even the default value
    // "last" when it is spelled out for another file type.
    if (spectra_opt->count() && o.format != OutputFormat::Hdf5)
        return usage_error(app, "--spectra: only an HDF5 file keeps spectra: " + (o.to_stdout ? "-" : o.out) +
                                    " (try -o FILE.h5)");
#ifndef ZENTU_HAVE_HDF5
    if (o.format == OutputFormat::Hdf5)
        return usage_error(app, "--out: this build has no HDF5 support: " + o.out + " (try .npy)");
#endif

    if (!o.plot.empty()) {
        const std::string e = lower_ending(o.plot);
        if (e == ".png") {
            // Looked up now so that a missing converter ends the run before a capture is taken,
            // not when the picture is drawn at the end.
            if (!on_path("rsvg-convert"))
                return usage_error(app, "--plot: a .png picture needs rsvg-convert (Debian's librsvg2-bin), "
                                        "which is not on PATH: " +
                                            o.plot + " (or draw .svg)");
            o.plot_png = true;
        } else if (e != ".svg") {
            return usage_error(app, "--plot: not a picture type: " + o.plot + " (known endings: .svg, .png)");
        }
    }
    return -1;
}

}  // namespace zentu::tools
