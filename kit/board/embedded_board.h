// The simulated board that zentu-acq and zentu-info run on where there is
// no board: a zentu-sim process of its own, which cannot outlive the tool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace zentu::kit {

class EmbeddedBoard {
public:
    // Start zentu-sim (find_zentu_sim of zentu_sim_path.h, beside this
    // program before PATH) with these options and wait until it serves its device,
    // at most `bound`, or until wake_fd turns readable (a stop signal).
    // Throws std::runtime_error with the reason, Interrupted on wake_fd.
    struct Interrupted : std::runtime_error {
        Interrupted() : std::runtime_error("interrupted") {}
    };
    EmbeddedBoard(const std::vector<std::string> &options, int wake_fd, std::chrono::milliseconds bound);
    ~EmbeddedBoard() { stop(); }
    EmbeddedBoard(const EmbeddedBoard &) = delete;
    EmbeddedBoard &operator=(const EmbeddedBoard &) = delete;

    const std::string &path() const { return path_; }

    // Ask the board to stop (SIGTERM: it answers every held read with EIO,
    // unmounts and exits) and wait at most `bound`, then kill it and detach
    // what a killed board leaves mounted.  Its folder is gone either way.
    // True when it stopped by itself with status 0, or had stopped before.
    bool stop(std::chrono::milliseconds bound = std::chrono::seconds(5));

private:
    // SIGTERM, wait at most bound, SIGKILL; whether it ended by itself.
    bool end(std::chrono::milliseconds bound, int &status);
    void remove_folder();

    pid_t pid_ = -1;
    bool clean_ = true;
    std::string folder_;  // made here, mounted on by zentu-sim
    std::string path_;
};

}  // namespace zentu::kit
