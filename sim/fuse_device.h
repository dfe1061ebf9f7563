// Serves a simulated board as a device file in a FUSE mount, on threads of
// its own.  The mount lives in a fresh temporary directory unless a
// directory is given, and is unmounted and removed by the destructor.
#pragma once

#include <atomic>
#include <string>
#include <thread>

struct fuse_session;

namespace zentu::sim {

class Board;

class FuseDevice {
public:
    // Mounts at once; throws std::runtime_error when the mount fails.
    explicit FuseDevice(Board &board, std::string mount_dir = {});
    ~FuseDevice();
    FuseDevice(const FuseDevice &) = delete;
    FuseDevice &operator=(const FuseDevice &) = delete;

    const std::string &path() const { return path_; }      // the device file
    const std::string &mount_dir() const { return dir_; }

    static constexpr const char *kFileName = "sis8300-0";

    // For the request handlers: the board served, and the reads taken but
    // not yet answered (the unmount waits for them).
    Board &board() { return board_; }
    std::atomic<unsigned> &unanswered_reads() { return unanswered_reads_; }

private:
    void unmount();
    void abort_connection();

    Board &board_;
    std::string dir_;
    std::string path_;
    bool own_dir_ = false;
    struct fuse_session *se_ = nullptr;
    std::thread loop_;
    bool mounted_ = false;
    int connection_ = -1;  // the FUSE connection number of the mount
    std::atomic<unsigned> unanswered_reads_{0};
};

}  // namespace zentu::sim
