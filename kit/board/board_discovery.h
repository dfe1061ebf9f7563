// Which board a tool runs on, the same rule for every tool: --device, else
// $ZENTU_DEVICE, else the first of $ZENTU_DEVICE_DIR/sis8300-0 ... -15 that
// exists (the device files the driver creates; ZENTU_DEVICE_DIR is /dev
// unless set), else none, where zentu-acq and zentu-info serve a
// simulated board of their own.
#pragma once

#include <string>

namespace zentu::kit {

enum class BoardSource {
    Option,       // --device
    Environment,  // ZENTU_DEVICE
    Found,        // the first sis8300-N in ZENTU_DEVICE_DIR
    None,         // no board: a simulated one where the tool has it
    Simulated,    // --sim: the simulated board, whatever else is there
};

struct BoardChoice {
    BoardSource source = BoardSource::None;
    std::string path;   // the device file; empty for None and Simulated
    std::string error;  // a usage error ("--device is empty"): status 2

    bool simulated() const { return source == BoardSource::None || source == BoardSource::Simulated; }
};

// device: --device's value when it was given, else null.  sim: --sim was
// given, which looks for nothing.  An empty or blank --device or
// ZENTU_DEVICE is a usage error: a script's unset variable must not pass
// for "no board".
BoardChoice choose_board(const std::string *device, bool sim = false);

// The line that says which board a tool takes, without the tool's name;
// sim_path is the simulated board's device.  "" for --device, which names
// its board itself.
std::string board_line(const BoardChoice &choice, const std::string &sim_path = "");

// Why there is no board: "no --device given, ZENTU_DEVICE is not set and
// none of /dev/sis8300-0 to /dev/sis8300-15 exists".
std::string no_board_text();

// A --sim-* option (its name) while a real board was chosen: the usage
// error's message that names --sim, else "".
std::string sim_option_error(const BoardChoice &choice, const std::string &sim_option);

// The tools' help on how they find their board; simulated: the tool falls
// back to a simulated board and has --sim.
std::string board_help(bool simulated);

}  // namespace zentu::kit
