/*
 * Swaps descriptors 1 and 2 for temporary files, and later puts the saved ones back and reads the
 * files into strings. Construction starts the capture; the first request for either text ends it
 * for both streams, and destruction ends it otherwise. The free functions build the texts that
 * tests compare with.
 */
#include "capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zentu::test {
namespace {

int temp_file()
{
    char name[] = "/tmp/zentu-capture-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("cannot create a capture file");
    // The open descriptor keeps the file alive, so no name stays behind in /tmp.
    unlink(name);
    return fd;
}

std::string slurp(int fd)
{
    std::string s;
    char buf[4096];
    // The offset is shared with the duplicate that was written through, so it stands at the end.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

}  // namespace

Capture::Capture()
{
    // Text buffered earlier would otherwise land in the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    file_out_ = temp_file();
    file_err_ = temp_file();
    saved_out_ = dup(STDOUT_FILENO);
    saved_err_ = dup(STDERR_FILENO);
    dup2(file_out_, STDOUT_FILENO);
    dup2(file_err_, STDERR_FILENO);
    active_ = true;
}

Capture::~Capture()
{
    stop();
    close(file_out_);
    close(file_err_);
}

void Capture::stop()
{
    if (!active_)
        return;
    // Must precede the dup2 calls, or buffered text would miss the files.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, STDOUT_FILENO);
    dup2(saved_err_, STDERR_FILENO);
    close(saved_out_);
    close(saved_err_);
    active_ = false;
    out_ = slurp(file_out_);
    err_ = slurp(file_err_);
}

const std::string &Capture::out()
{
    stop();
    return out_;
}

const std::string &Capture::err()
{
    stop();
    return err_;
}

std::string read_error(int err)
{
    return std::string("ERROR: ioctl(SIS8300_REG_READ) failed: ") + std::strerror(err) + "\n";
}

std::string write_error(int err)
{
    return std::string("ERROR: ioctl(SIS8300_REG_WRITE) failed: ") + std::strerror(err) + "\n";
}

std::string times(unsigned n, const std::string &s)
{
    std::string r;
    for (unsigned i = 0; i < n; ++i)
        r += s;
    return r;
}

}  // namespace zentu::test
