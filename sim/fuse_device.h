// Serves a simulated board as a device file in a FUSE mount, on threads of
// its own.  The mount lives in a fresh temporary directory unless a
// directory is given, and is unmounted and removed by the destructor.
//
// As root the mount is made and detached directly; other users mount and
// unmount through the fusermount3 helper (libfuse does either).  Nothing
// here needs fusectl: the server ends its loop first, and closing its
// /dev/fuse descriptor aborts a connection that a program still holds open.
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
    void stop_loop();

    Board &board_;
    std::string dir_;
    std::string path_;
    bool own_dir_ = false;
    struct fuse_session *se_ = nullptr;
    std::thread loop_;
    bool mounted_ = false;
    std::atomic<bool> loop_done_{false};
    std::atomic<unsigned> unanswered_reads_{0};
};

// What a directory is as a mount point.
enum class MountState {
    None,   // not a FUSE mount
    Live,   // a FUSE mount whose server answers
    Dead,   // a FUSE mount without a server ("Transport endpoint is not connected")
};

// The state of the topmost mount at dir, as /proc/self/mountinfo lists it.
MountState fuse_mount_state(const std::string &dir);

// Detach the mount at dir: umount2 as root, `fusermount3 -u -z` otherwise.
// Returns 0 or an errno.
int detach_mount(const std::string &dir);

}  // namespace zentu::sim
