// zentu-sim: serve a simulated SIS8300 board as a device file until SIGINT
// or SIGTERM.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#include "simulated_board.h"

int main(int argc, char **argv)
{
    zentu::sim::BoardSettings settings;
    CLI::App app{"Serve a simulated SIS8300 board as the device file MOUNTDIR/sis8300-0.\n"
                 "Example: zentu-sim /tmp/board &  then open /tmp/board/sis8300-0"};
    app.add_option("mountdir", settings.mount_dir, "Directory to mount the device in")->required();
    app.add_option("--firmware-version", settings.firmware_version, "Firmware version register 0x00")
        ->capture_default_str();
    app.add_option("--firmware-options", settings.firmware_options, "Firmware options register 0x05")
        ->capture_default_str();
    app.add_option("--firmware-id0", settings.firmware_id0, "Firmware identification register 0x4FC");
    app.add_option("--firmware-id1", settings.firmware_id1, "Firmware identification register 0x4FD");
    CLI11_PARSE(app, argc, argv);

    // Block the stop signals before the server threads start, so that only
    // sigwait below receives them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        zentu::sim::SimulatedBoard sim(settings);
        std::printf("%s\n", sim.path().c_str());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop, &sig);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
