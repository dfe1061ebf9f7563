#define FUSE_USE_VERSION 312
#include "fuse_device.h"

#include <fuse3/fuse_lowlevel.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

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

void fill_stat(Board &board, fuse_ino_t ino, struct stat &st)
{
    std::memset(&st, 0, sizeof st);
    st.st_ino = ino;
    if (ino == kRootIno) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0666;
        st.st_nlink = 1;
        st.st_size = static_cast<off_t>(board.file_size());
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
    fill_stat(board_of(req), kDevIno, e.attr);
    fuse_reply_entry(req, &e);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    if (ino != kRootIno && ino != kDevIno) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fill_stat(board_of(req), ino, st);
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
    fuse_reply_open(req, fi);
}

void serve_read(fuse_req_t req, Board &board, size_t size, off_t off)
{
    if (off < 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    uint64_t ticket = board.read_begin();  // a held read waits here
    if (auto delay = board.take_read_delay(); delay.count() > 0)
        std::this_thread::sleep_for(delay);
    std::vector<std::byte> buf(size);
    long n = board.read_samples(static_cast<uint64_t>(off), buf);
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
    default:
        fuse_reply_err(req, ENOTTY);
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

}  // namespace

FuseDevice::FuseDevice(Board &board, std::string mount_dir) : board_(board), dir_(std::move(mount_dir))
{
    if (dir_.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zentu-sim-XXXXXX";
        std::vector<char> name(templ.begin(), templ.end());
        name.push_back('\0');
        if (!mkdtemp(name.data()))
            throw std::runtime_error(std::string("zentu-sim: cannot create mount directory: ") +
                                     std::strerror(errno));
        dir_ = name.data();
        own_dir_ = true;
    }
    path_ = dir_ + "/" + kFileName;

    const char *argv[] = {"zentu-sim", "-o", "fsname=zentu-sim,subtype=sis8300"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    se_ = fuse_session_new(&args, &kOps, sizeof kOps, this);
    fuse_opt_free_args(&args);
    if (!se_ || fuse_session_mount(se_, dir_.c_str()) != 0) {
        if (se_)
            fuse_session_destroy(se_);
        se_ = nullptr;
        if (own_dir_)
            rmdir(dir_.c_str());
        throw std::runtime_error("zentu-sim: cannot mount the simulated board at " + dir_);
    }
    mounted_ = true;
    loop_ = std::thread([se = se_] {
        fuse_loop_config *cfg = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(cfg, 32);
        fuse_session_loop_mt(se, cfg);
        fuse_loop_cfg_destroy(cfg);
    });
    // Served from here on (a look at the mount before would wait for ever).
    struct stat st;
    if (stat(dir_.c_str(), &st) == 0)
        connection_ = static_cast<int>(minor(st.st_dev));
}

// A descriptor that a program still holds open keeps a detached mount, and
// with it the loop's threads, alive.  Aborting the connection ends both; the
// holder's later requests fail with ENOTCONN.
void FuseDevice::abort_connection()
{
    if (connection_ < 0)
        return;
    const char *ctl = "/sys/fs/fuse/connections";
    std::string abort_file = std::string(ctl) + "/" + std::to_string(connection_) + "/abort";
    if (access(abort_file.c_str(), W_OK) != 0 && geteuid() == 0)
        mount("fusectl", ctl, "fusectl", 0, nullptr);  // not mounted yet: nothing else changes
    if (int fd = open(abort_file.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
        ssize_t ignored = write(fd, "1", 1);
        (void)ignored;
        close(fd);
    }
}

FuseDevice::~FuseDevice()
{
    unmount();
}

void FuseDevice::unmount()
{
    if (!se_)
        return;
    // A reply sent after the unmount is lost, and its reader would keep the
    // mount, and the loop's threads, alive for good.
    while (unanswered_reads_ > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fuse_session_exit(se_);
    abort_connection();
    if (mounted_) {
        fuse_session_unmount(se_);  // wakes the loop's threads
        // libfuse leaves an aborted connection's mount in place.
        umount2(dir_.c_str(), MNT_DETACH);
        mounted_ = false;
    }
    if (loop_.joinable())
        loop_.join();
    fuse_session_destroy(se_);
    se_ = nullptr;
    if (own_dir_)
        rmdir(dir_.c_str());
}

}  // namespace zentu::sim
