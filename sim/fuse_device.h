// Serves a simulated board as a device file in a FUSE mount, on threads of
// its own.  The mount lives in a fresh temporary directory unless a
// directory is given, and is unmounted and removed by the destructor.
//
// As root the mount is made and detached directly; other users mount and
// unmount through the fusermount3 helper (libfuse does either).  The kernel
// lets only the user who mounted reach the files, root included, unless the
// mount allows others (root may; other users only with user_allow_other in
// /etc/fuse.conf); the device file's owner and mode say which.  Nothing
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
    explicit FuseDevice(Board &board, std::string mount_dir = {}, bool allow_other = false);
    ~FuseDevice();
    FuseDevice(const FuseDevice &) = delete;
    FuseDevice &operator=(const FuseDevice &) = delete;

    const std::string &path() const { return path_; }  // the device file
    const std::string &mount_dir() const { return mount_dir_; }
    bool allows_other() const { return allow_other_; }

    // Readable once the mount has gone from under the server (unmounted, or
    // its connection aborted) and nothing is served any more.
    int gone_fd() const { return gone_fd_; }

    static constexpr const char *kFileName = "sis8300-0";

    // For the request handlers: the board served, and the reads taken but
    // not yet answered (the unmount waits for them).
    Board &board() { return board_; }
    std::atomic<unsigned> &unanswered_reads() { return unanswered_reads_; }

private:
    void unmount();
    void stop_loop();

    Board &board_;
    std::string mount_dir_;
    std::string path_;
    bool own_dir_ = false;
    bool allow_other_ = false;
    int gone_fd_ = -1;
    struct fuse_session *session_ = nullptr;
    std::thread loop_thread_;
    bool mounted_ = false;
    std::atomic<bool> loop_done_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> unanswered_reads_{0};
};

// What a directory is as a mount point.
enum class MountState {
    None,  // not a FUSE mount
    Live,  // a FUSE mount whose server answers
    Dead,  // a FUSE mount without a server ("Transport endpoint is not connected")
};

// The state of the topmost mount at dir, as /proc/self/mountinfo lists it.
MountState fuse_mount_state(const std::string &dir);

// Detach the mount at dir: umount2 as root, `fusermount3 -u -z` otherwise.
// Returns 0 or an errno.
int detach_mount(const std::string &dir);

}  // namespace zentu::sim
