// zentu-info: what the board is and how it stands, read without changing it.
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "board/board_discovery.h"
#include "board/board_info.h"
#include "board/board_lock.h"
#include "board/embedded_board.h"
#include "cli.h"
#include "zentu.hpp"

namespace {

using zentu::tools::kExitFailure;

// Settings filled by the command line; the initial values are the defaults when a flag is absent.
// fin serves twice: it goes into the report's calculation and, for a simulated board, into that
// board's own options, so both work from the same reference.
struct Options {
    std::string device;
    unsigned long fin = 100000000;
    bool detect = false, json = false, force = false, sim = false;
};

// Everything from opening the board at path to the report; the board may be
// a real one or a simulated one served for the purpose.
int show_board(const std::string &path, const Options &o)
{
    // Local to this function, so it is gone before main stops the simulated board that may be
    // serving path.
    zentu::Device dev;
    // Serial reads are transactions of several requests: exclusive.
    const auto lock = o.force ? zentu::kit::BoardLock::None : zentu::kit::BoardLock::Exclusive;
    // An empty string means the board is open; any other text is the reason it is not.
    if (auto err = zentu::kit::open_board(path, lock, dev); !err.empty()) {
        std::fprintf(stderr, "zentu-info: %s\n", err.c_str());
        return kExitFailure;
    }
    zentu::kit::BoardInfo info;
    try {
        info = zentu::kit::read_board_info(dev.fd(), path, o.fin);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zentu-info: %s\n", e.what());
        return kExitFailure;
    }
    if (o.detect) {
        // Resets the Si5326 and toggles FREE_RUN: after the reads above.
        zentu::kit::set_detected_mode(info, sis8300ClkDetect(dev.fd()));
        // The notice goes to standard error so that a JSON report on standard output stays
        // parseable.
        std::fprintf(stderr, "zentu-info: the clock detection has reset the Si5326; set the board up again "
                             "before a capture\n");
    }
    const std::string out =
        o.json ? zentu::kit::board_info_json(info) + "\n" : zentu::kit::board_info_text(info);
    std::fputs(out.c_str(), stdout);
    // The report may still sit in the stdio buffer, so a failed write, such as on a full disk, may
    // show only at the flush. Without this check a truncated report could end with status 0.
    return std::fflush(stdout) == 0 ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    CLI::App app{"Show what the SIS8300 board is and how it stands: firmware, channels, front end,\n"
                 "ADCs, the Si5326 and its dividers, the clock multiplexer and the sample layout.\n"
                 "It only reads; --detect also runs the clock detection, which resets the Si5326.\n"
                 "Without a board it shows a simulated one, a zentu-sim process of its own.\n"
                 "Example: zentu-info --device /dev/sis8300-0 --fin 100M --json"};
    zentu::tools::standard_flags(app, "zentu-info");
    auto *device = app.add_option("--device", o.device,
                                  "The board's device file (default: $ZENTU_DEVICE, else the first "
                                  "$ZENTU_DEVICE_DIR/sis8300-N, else a simulated board of its own)")
                       ->type_name("PATH");
    app.add_flag("--sim", o.sim, "Show a simulated board, even where there is a real one")->excludes(device);
    app.footer(zentu::kit::board_help(true));
    zentu::tools::add_frequency(app, "--fin", o.fin,
                                "The Si5326's reference, for its output frequency (default 100M)", 1,
                                0xFFFFFFFFu);
    app.add_flag("--detect", o.detect, "Detect the Si5326's mode (resets the chip)");
    app.add_flag("--json", o.json, "Print the report as one JSON object");
    app.add_flag("--force", o.force, "Take no lock, even while another program holds the board");
    // A result of zero or more is the exit status to end with; a negative one means carry on.
    if (int rc = zentu::tools::parse(app, argc, argv); rc >= 0)
        return rc;
    // The count tells an option that was given from one left out, whatever its text; null leaves
    // the choice to the defaults.
    const auto board = zentu::kit::choose_board(device->count() ? &o.device : nullptr, o.sim);
    if (!board.error.empty())
        return zentu::tools::usage_error(app, board.error);
    if (!board.simulated()) {
        if (const std::string line = zentu::kit::board_line(board); !line.empty())
            std::fprintf(stderr, "zentu-info: %s\n", line.c_str());
        return show_board(board.path, o);
    }
    // A zentu-sim process, fed the same reference, stopped when this ends.
    std::optional<zentu::kit::EmbeddedBoard> sim;
    // The optional is declared outside the try block so that the board outlives it, while a
    // failure to start is still caught here.
    try {
        sim.emplace(std::vector<std::string>{"--fin", std::to_string(o.fin)}, -1, std::chrono::seconds(10));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zentu-info: cannot start the simulated board: %s\n", e.what());
        return kExitFailure;
    }
    // The path exists only once the board has started, so this line cannot be printed earlier.
    std::fprintf(stderr, "zentu-info: %s\n", zentu::kit::board_line(board, sim->path()).c_str());
    int rc = show_board(sim->path(), o);
    // stop comes first in the condition so that it runs even after a failed report. An unclean
    // stop changes the status only when the report succeeded; otherwise the earlier failure
    // stands.
    if (!sim->stop(std::chrono::seconds(5)) && rc == 0) {
        std::fprintf(stderr, "zentu-info: the simulated board did not stop cleanly\n");
        rc = kExitFailure;
    }
    return rc;
}
