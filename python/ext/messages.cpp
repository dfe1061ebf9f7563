#include "messages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace zentu::py_ext {
namespace {

// Held while standard error points elsewhere, so that two callers do not
// swap each other's descriptors.
std::mutex g_stderr_mu;
int g_messages_fd = -1;  // a memory file that receives them, kept for reuse

}  // namespace

Collected collect_stderr(const std::function<void()> &call)
{
    Collected r;
    std::lock_guard lock(g_stderr_mu);
    if (g_messages_fd < 0 && (g_messages_fd = memfd_create("zentu-plan-messages", MFD_CLOEXEC)) < 0) {
        r.sys_err = errno;
        return r;
    }
    if (ftruncate(g_messages_fd, 0) != 0 || lseek(g_messages_fd, 0, SEEK_SET) != 0) {
        r.sys_err = errno;
        return r;
    }
    std::fflush(stderr);
    const int saved = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 && errno != EBADF) {
        r.sys_err = errno;
        return r;
    }
    if (dup2(g_messages_fd, 2) < 0) {
        r.sys_err = errno;
        if (saved >= 0)
            close(saved);
        return r;
    }
    call();
    std::fflush(stderr);
    if (saved >= 0) {
        dup2(saved, 2);
        close(saved);
    } else {
        close(2);
    }
    const off_t size = lseek(g_messages_fd, 0, SEEK_CUR);
    if (size > 0) {
        r.text.resize(static_cast<size_t>(size));
        const ssize_t n = pread(g_messages_fd, r.text.data(), r.text.size(), 0);
        r.text.resize(n > 0 ? static_cast<size_t>(n) : 0);
        // The library's texts still reach standard error.
        for (size_t done = 0; done < r.text.size();) {
            const ssize_t w = write(2, r.text.data() + done, r.text.size() - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            done += static_cast<size_t>(w);
        }
    }
    return r;
}

}  // namespace zentu::py_ext
