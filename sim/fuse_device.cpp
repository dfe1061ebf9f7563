#define FUSE_USE_VERSION 312
#include "fuse_device.h"

#include <fuse3/fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

extern char **environ;

#include "board.h"

namespace zentu::sim {
namespace {

constexpr fuse_ino_t kRootIno = FUSE_ROOT_ID;
constexpr fuse_ino_t kDevIno = 2;

FuseDevice &device_of(fuse_req_t req)
{
    return *static_cast<FuseDevice *>(fuse_req_userdata(req));
}

Board &board_of(fuse_req_t req)
{
    return device_of(req).board();
}

// The files belong to the user who serves them; the device file is open to
// every user only where the mount lets them in.
void fill_stat(FuseDevice &dev, fuse_ino_t ino, struct stat &st)
{
    std::memset(&st, 0, sizeof st);
    st.st_ino = ino;
    st.st_uid = geteuid();
    st.st_gid = getegid();
    if (ino == kRootIno) {
        st.st_mode = S_IFDIR | (dev.allows_other() ? 0755 : 0700);
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | (dev.allows_other() ? 0666 : 0600);
        st.st_nlink = 1;
        st.st_size = static_cast<off_t>(dev.board().file_size());
    }
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    if (parent != kRootIno || std::strcmp(name, FuseDevice::kFileName) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e;
    std::memset(&e, 0, sizeof e);
    e.ino = kDevIno;
    fill_stat(device_of(req), kDevIno, e.attr);
    fuse_reply_entry(req, &e);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    if (ino != kRootIno && ino != kDevIno) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fill_stat(device_of(req), ino, st);
    fuse_reply_attr(req, &st, 0.0);
}

void on_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *)
{
    if (ino != kRootIno) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<char> buf(size);
    size_t used = 0;
    struct stat st;
    std::memset(&st, 0, sizeof st);
    const std::array<std::pair<const char *, fuse_ino_t>, 3> entries{
        {{".", kRootIno}, {"..", kRootIno}, {FuseDevice::kFileName, kDevIno}}};
    for (off_t i = off; i < static_cast<off_t>(entries.size()); ++i) {
        st.st_ino = entries[i].second;
        st.st_mode = i == 2 ? S_IFREG : S_IFDIR;
        size_t n = fuse_add_direntry(req, buf.data() + used, size - used, entries[i].first, &st, i + 1);
        if (n > size - used)
            break;
        used += n;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void on_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    if (ino != kDevIno) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    fi->direct_io = 1;  // every read reaches the board
    fi->keep_cache = 0;
    // A close waits for no answer, as the driver's does: a process that serves
    // its own board and is killed closes its descriptors before its server's,
    // and would wait for ever on a flush nobody is left to answer.
    fi->noflush = 1;
    fuse_reply_open(req, fi);
}

void serve_read(fuse_req_t req, Board &board, size_t size, off_t off)
{
    if (off < 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    uint64_t ticket = board.read_begin();  // a held read waits here
    board.wait_read_delay();
    std::vector<std::byte> buf(size);
    long n = board.reads_stopped() ? -EIO : board.read_samples(static_cast<uint64_t>(off), buf);
    if (n < 0 && board.reads_stopped())
        n = -EIO;  // whatever cut the wait short, the board is going away
    if (n < 0)
        fuse_reply_err(req, static_cast<int>(-n));
    else
        fuse_reply_buf(req, reinterpret_cast<const char *>(buf.data()), static_cast<size_t>(n));
    board.read_end(ticket);
}

void on_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *)
{
    std::atomic<unsigned> &unanswered = device_of(req).unanswered_reads();
    ++unanswered;
    serve_read(req, board_of(req), size, off);
    --unanswered;
}

void on_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *, fuse_file_info *, unsigned flags,
              const void *in, size_t in_size, size_t out_size)
{
    Board &board = board_of(req);
    if (flags & FUSE_IOCTL_UNRESTRICTED) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    switch (cmd) {
    case kRegReadCode:
    case kRegWriteCode: {
        uint32_t rec[2];
        if (in_size < sizeof rec || out_size < sizeof rec) {
            fuse_reply_err(req, EINVAL);
            return;
        }
        std::memcpy(rec, in, sizeof rec);
        int err = cmd == kRegReadCode ? board.reg_read(rec[0], rec[1]) : board.reg_write(rec[0], rec[1]);
        if (err)
            fuse_reply_err(req, err);
        else
            fuse_reply_ioctl(req, 0, rec, sizeof rec);
        return;
    }
    case kArmCode: {
        uint32_t word;
        if (in_size < sizeof word || out_size < sizeof word) {
            fuse_reply_err(req, EINVAL);
            return;
        }
        std::memcpy(&word, in, sizeof word);
        if (int err = board.arm(word))
            fuse_reply_err(req, err);
        else
            fuse_reply_ioctl(req, 0, &word, sizeof word);
        return;
    }
    case kSimCode: {
        std::array<int32_t, 4> ampl;
        if (in_size < sizeof ampl) {
            fuse_reply_err(req, EINVAL);
            return;
        }
        std::memcpy(ampl.data(), in, sizeof ampl);
        if (int err = board.set_sim(ampl))
            fuse_reply_err(req, err);
        else
            fuse_reply_ioctl(req, 0, nullptr, 0);
        return;
    }
    default: fuse_reply_err(req, ENOTTY);
    }
}

fuse_lowlevel_ops make_ops()
{
    fuse_lowlevel_ops ops;
    std::memset(&ops, 0, sizeof ops);
    ops.lookup = on_lookup;
    ops.getattr = on_getattr;
    ops.readdir = on_readdir;
    ops.open = on_open;
    ops.read = on_read;
    ops.ioctl = on_ioctl;
    return ops;
}

const fuse_lowlevel_ops kOps = make_ops();

// The connection lost while a request is read or answered (the mount
// removed, or aborted, just then) means what libfuse takes ENODEV on a read
// and ENOENT on a reply for: the mount is gone, the request has no one to
// answer.  Left to itself it would print a line of its own for these.
// The first worker to find the mount gone says so at once: the loop itself
// ends only once every worker has, and one may be serving a held read.
ssize_t read_device(int fd, void *buf, size_t len, void *device)
{
    ssize_t n = read(fd, buf, len);
    if (n < 0 && (errno == ENODEV || errno == ECONNABORTED)) {
        eventfd_write(static_cast<FuseDevice *>(device)->gone_fd(), 1);
        errno = ENODEV;
    }
    return n;
}

ssize_t write_device(int fd, struct iovec *iov, int count, void *)
{
    ssize_t n = writev(fd, iov, count);
    if (n < 0 && (errno == ENODEV || errno == ECONNABORTED))
        errno = ENOENT;
    return n;
}

const fuse_custom_io kDeviceIo = {write_device, read_device, nullptr, nullptr};

// libfuse's multi-threaded loop notices fuse_session_exit() only when its
// semaphore wait is interrupted or a worker ends; this signal, with a handler
// that does nothing, is the interruption.
int wake_signal()
{
    static const int sig = [] {
        const int s = SIGRTMIN + 5;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: sem_wait must return
        sigaction(s, &sa, nullptr);
        return s;
    }();
    return sig;
}

}  // namespace

MountState fuse_mount_state(const std::string &dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return errno == ENOTCONN ? MountState::Dead : MountState::None;
    constexpr long kFuseMagic = 0x65735546;
    struct statfs fs;
    if (!S_ISDIR(st.st_mode) || statfs(dir.c_str(), &fs) != 0 || fs.f_type != kFuseMagic)
        return MountState::None;
    // The root of a mount sits on another device than its parent.
    struct stat parent;
    if (stat((dir + "/..").c_str(), &parent) != 0 || parent.st_dev == st.st_dev)
        return MountState::None;
    return MountState::Live;
}

int detach_mount(const std::string &dir)
{
    if (geteuid() == 0)
        return umount2(dir.c_str(), MNT_DETACH) == 0 ? 0 : errno;
    const char *argv[] = {"fusermount3", "-u", "-q", "-z", "--", dir.c_str(), nullptr};
    pid_t pid = -1;
    if (int err = posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ))
        return err;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return errno;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EPERM;
}

FuseDevice::FuseDevice(Board &board, std::string mount_dir, bool allow_other)
    : board_(board), mount_dir_(std::move(mount_dir)), allow_other_(allow_other)
{
    if (mount_dir_.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zentu-sim-XXXXXX";
        std::vector<char> name(templ.begin(), templ.end());
        name.push_back('\0');
        if (!mkdtemp(name.data()))
            throw std::runtime_error(std::string("zentu-sim: cannot create mount directory: ") +
                                     std::strerror(errno));
        mount_dir_ = name.data();
        own_dir_ = true;
    }
    path_ = mount_dir_ + "/" + kFileName;

    gone_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const char *argv[] = {"zentu-sim", "-o",
                          allow_other ? "fsname=zentu-sim,subtype=sis8300,allow_other"
                                      : "fsname=zentu-sim,subtype=sis8300"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    session_ = gone_fd_ >= 0 ? fuse_session_new(&args, &kOps, sizeof kOps, this) : nullptr;
    fuse_opt_free_args(&args);
    if (!session_ || fuse_session_mount(session_, mount_dir_.c_str()) != 0) {
        if (session_)
            fuse_session_destroy(session_);
        session_ = nullptr;
        if (gone_fd_ >= 0)
            close(gone_fd_);
        if (own_dir_)
            rmdir(mount_dir_.c_str());
        throw std::runtime_error("zentu-sim: cannot mount the simulated board at " + mount_dir_);
    }
    mounted_ = true;
    fuse_session_custom_io(session_, &kDeviceIo, fuse_session_fd(session_));
    const int wake = wake_signal();
    loop_thread_ = std::thread([this, wake] {
        // A program may block its signals before starting the board
        // (zentu-sim waits for SIGTERM that way); the wake-up must get in.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, wake);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        fuse_loop_config *cfg = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(cfg, 32);
        fuse_session_loop_mt(session_, cfg);
        fuse_loop_cfg_destroy(cfg);
        loop_done_ = true;
        // Not asked to end: the kernel has no more requests for this mount.
        if (!stopping_)
            eventfd_write(gone_fd_, 1);
    });
}

FuseDevice::~FuseDevice()
{
    unmount();
    close(gone_fd_);
}

// The loop ends before the unmount: a program that still holds the device
// open keeps a detached mount's connection alive, and with it any thread
// reading /dev/fuse.  Once no thread reads it, closing the session's
// descriptor aborts that connection, and the holder gets ENOTCONN.
void FuseDevice::stop_loop()
{
    stopping_ = true;
    fuse_session_exit(session_);
    if (!loop_thread_.joinable())
        return;
    // The wake-up may come just before the loop waits; repeat it.
    while (!loop_done_) {
        pthread_kill(loop_thread_.native_handle(), wake_signal());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    loop_thread_.join();
}

void FuseDevice::unmount()
{
    if (!session_)
        return;
    // A reply sent after the unmount is lost, and its reader would wait for
    // ever; the board answers its held and delayed reads at once from here.
    board_.stop_reads();
    while (unanswered_reads_ > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop_loop();
    if (mounted_) {
        fuse_session_unmount(session_);  // lazy; through fusermount3 when not root
        mounted_ = false;
    }
    fuse_session_destroy(session_);
    session_ = nullptr;
    if (own_dir_)
        rmdir(mount_dir_.c_str());
}

}  // namespace zentu::sim
