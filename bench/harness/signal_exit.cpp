/*
 * Gives the run a temporary folder of its own and cleans it up, whether main returns or a signal
 * arrives. The handler only writes the signal's number into a pipe; a detached thread blocked on
 * the other end does the real work in end_on. The normal path goes through the destructor, which
 * resets the handlers and then removes the folder.
 */
#include "signal_exit.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuse_device.h"
#include "mountinfo.h"
#include "tool_process.h"

namespace zentu::bench {
namespace {

namespace fs = std::filesystem;

std::string run_dir;  // set once, before any other thread
int signal_pipe[2] = {-1, -1};

void on_signal(int sig)
{
    // Only write is called here, as it is async-signal-safe; closing, detaching and removing files
    // could not be done in a handler.
    const unsigned char s = static_cast<unsigned char>(sig);
    (void)!write(signal_pipe[1], &s, 1);
}

// The mount points inside dir, deepest first.
std::vector<std::string> mounts_in(const std::string &dir)
{
    std::vector<std::string> found;
    for (const Mount &m : mounts())
        if (m.point.rfind(dir + "/", 0) == 0)
            found.push_back(m.point);
    // A mount inside another has the longer path, so /t/a/b is detached before /t/a.
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.size() > b.size(); });
    return found;
}

// Every descriptor of this process on /dev/fuse.
void close_fuse_descriptors()
{
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code lec;
        if (fs::read_symlink(e.path(), lec) == "/dev/fuse")
            close(std::atoi(e.path().filename().c_str()));
    }
}

[[noreturn]] void end_on(int sig)
{
    std::fprintf(stderr, "ratios_bench: stopped by %s\n", strsignal(sig));
    // The order matters: the descriptors close first so that requests in flight can fail, then the
    // mounts are detached, and only then is the folder removed, so that the removal does not walk
    // into a mounted board.
    close_fuse_descriptors();
    for (const auto &m : mounts_in(run_dir))
        if (sim::detach_mount(m) == 0)
            rmdir(m.c_str());
    std::error_code ec;
    fs::remove_all(run_dir, ec);
    // The tools' empty folder of boards, made before main.
    fs::remove(test::no_boards_around.folder.path(), ec);
    // _exit runs no destructors or exit handlers, which could wait on threads still at work.
    // SIGTERM (15) gives status 143.
    _exit(128 + sig);
}

}  // namespace

SignalExit::SignalExit()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ratios_bench-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so templ holds the real name when it goes into TMPDIR.
    if (mkdtemp(templ.data()) && setenv("TMPDIR", templ.c_str(), 1) == 0)
        run_dir = templ;
    else
        std::fprintf(stderr, "ratios_bench: no folder of its own in TMPDIR (%s): a signal may leave mounts\n",
                     std::strerror(errno));
    // Without the pipe no handler is installed, and the signals keep the action they had.
    if (pipe2(signal_pipe, O_CLOEXEC) != 0)
        return;
    // The thread is waiting before the handlers go in, so a signal caught by them finds its
    // reader.
    std::thread([] {
        unsigned char s = 0;
        while (read(signal_pipe[0], &s, 1) < 0 && errno == EINTR) {
        }
        end_on(s);
    }).detach();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets many interrupted system calls resume, so the measuring code sees fewer EINTR
    // failures while the thread cleans up.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // One ignored from the start (a job in the background) stays so.
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
}

SignalExit::~SignalExit()
{
    // Set back to the defaults: past main nothing holds a board any more.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // Only a signal still on this handler is reset; one left ignored stays ignored.
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == on_signal)
            signal(sig, SIG_DFL);
    }
    if (!run_dir.empty()) {
        std::error_code ec;
        fs::remove_all(run_dir, ec);
    }
}

}  // namespace zentu::bench
