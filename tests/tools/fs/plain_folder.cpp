// zentu_plain_folder BACKING MOUNTPOINT: BACKING served at MOUNTPOINT through
// FUSE, a filesystem of plain files and nothing more: no unnamed files
// (O_TMPFILE), as on many network and FUSE filesystems.  It runs until
// SIGTERM or SIGINT, then unmounts.  A fixture of zentu-acq's tests.
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// Set once in main before fuse_main starts calling the handlers, and only read after that.
std::string backing;

// FUSE paths start with a slash and count from the mount's root, so joining is enough: with
// backing "/tmp/b", "/c.npy" becomes "/tmp/b/c.npy" and the root "/" becomes "/tmp/b/".
std::string at(const char *path)
{
    return backing + path;
}

// Turns the -1 and errno of a system call into the negative errno FUSE expects. It must wrap the
// call directly, so that nothing in between can change errno.
int result(int rc)
{
    return rc < 0 ? -errno : 0;
}

int do_getattr(const char *path, struct stat *st, fuse_file_info *fi)
{
    // An open file is asked through its descriptor, which still works after its name is gone. By
    // path, lstat describes a symbolic link itself, not its target.
    return result(fi ? fstat(static_cast<int>(fi->fh), st) : lstat(at(path).c_str(), st));
}

int do_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    DIR *d = opendir(at(path).c_str());
    if (!d)
        return -errno;
    // Offset 0 passed to fill means the whole listing is handed over in one pass, so the offset
    // argument can be ignored.
    while (const dirent *e = readdir(d))
        fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(d);
    return 0;
}

int do_open(const char *path, fuse_file_info *fi)
{
    const int fd = open(at(path).c_str(), fi->flags);
    if (fd < 0)
        return -errno;
    // The descriptor travels in fh to the later calls on this open file and belongs to it until
    // do_release closes it.
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int do_create(const char *path, mode_t mode, fuse_file_info *fi)
{
    const int fd = open(at(path).c_str(), fi->flags, mode);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int do_read(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    // pread takes its own offset, so no file position is kept between calls. A short count at the
    // end of the file is passed on as it is.
    const ssize_t n = pread(static_cast<int>(fi->fh), buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

int do_write(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    const ssize_t n = pwrite(static_cast<int>(fi->fh), buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

int do_release(const char *, fuse_file_info *fi)
{
    return result(close(static_cast<int>(fi->fh)));
}
int do_flush(const char *, fuse_file_info *)
{
    // FUSE may flush one open file several times, once per closed duplicate, so the descriptor
    // must stay open here. Writes already went straight to pwrite, leaving nothing buffered to
    // push out.
    return 0;
}
int do_fsync(const char *, int, fuse_file_info *fi)
{
    // The data-only flag is ignored: a full fsync covers both cases.
    return result(fsync(static_cast<int>(fi->fh)));
}
int do_unlink(const char *path)
{
    return result(unlink(at(path).c_str()));
}
int do_mkdir(const char *path, mode_t mode)
{
    return result(mkdir(at(path).c_str(), mode));
}
int do_rmdir(const char *path)
{
    return result(rmdir(at(path).c_str()));
}
int do_link(const char *from, const char *to)
{
    return result(link(at(from).c_str(), at(to).c_str()));
}
int do_statfs(const char *path, struct statvfs *st)
{
    return result(statvfs(at(path).c_str(), st));
}

int do_rename(const char *from, const char *to, unsigned int flags)
{
    // Flags such as RENAME_NOREPLACE are refused, because plain rename would silently replace an
    // existing target.
    return flags ? -EINVAL : result(rename(at(from).c_str(), at(to).c_str()));
}

int do_truncate(const char *path, off_t size, fuse_file_info *fi)
{
    // fi is null when the file is truncated by name rather than through an open descriptor.
    return result(fi ? ftruncate(static_cast<int>(fi->fh), size) : truncate(at(path).c_str(), size));
}

int do_chmod(const char *path, mode_t mode, fuse_file_info *fi)
{
    return result(fi ? fchmod(static_cast<int>(fi->fh), mode) : chmod(at(path).c_str(), mode));
}

int do_utimens(const char *path, const timespec tv[2], fuse_file_info *fi)
{
    return result(fi ? futimens(static_cast<int>(fi->fh), tv) : utimensat(AT_FDCWD, at(path).c_str(), tv, 0));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: zentu_plain_folder BACKING MOUNTPOINT\n");
        return 2;
    }
    backing = argv[1];
    // Zeroed first, so that operations not assigned below stay null and count as not implemented.
    fuse_operations ops{};
    ops.getattr = do_getattr;
    ops.readdir = do_readdir;
    ops.open = do_open;
    ops.create = do_create;
    ops.read = do_read;
    ops.write = do_write;
    ops.release = do_release;
    ops.flush = do_flush;
    ops.fsync = do_fsync;
    ops.unlink = do_unlink;
    ops.mkdir = do_mkdir;
    ops.rmdir = do_rmdir;
    ops.link = do_link;
    ops.statfs = do_statfs;
    ops.rename = do_rename;
    ops.truncate = do_truncate;
    ops.chmod = do_chmod;
    ops.utimens = do_utimens;
    // Foreground, one thread; the kernel keeps flock locks itself.
    char prog[] = "zentu_plain_folder", fg[] = "-f", single[] = "-s";
    // The count of 4 passed below leaves out the closing null. argv[2] is the mount point.
    char *args[] = {prog, argv[2], fg, single, nullptr};
    return fuse_main(4, args, &ops, nullptr);
}
