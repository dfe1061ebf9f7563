#include "board/embedded_board.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char **environ;

#include "board/zentu_sim_path.h"

namespace zentu::kit {
namespace {

using Clock = std::chrono::steady_clock;

// zentu-sim by the kit's rule, beside this program before PATH: installed
// as in the build tree, the tools' own.
std::string zentu_sim_program()
{
    const std::string folder = program_folder();
    std::string p = find_zentu_sim({folder});
    if (p.empty())
        throw std::runtime_error("no zentu-sim: ZENTU_SIM is not set, none is beside " +
                                 (folder.empty() ? std::string("this program") : folder) + " nor on PATH");
    return p;
}

int ms_until(Clock::time_point t)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left) + 1;
}

// A fresh folder for the board beside the temporary files, made here so
// that whatever becomes of zentu-sim, this program knows what to clear.
std::string make_folder()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/zentu-sim-XXXXXX";
    if (!mkdtemp(name.data()))
        throw std::runtime_error(std::string("cannot create the board's folder: ") + std::strerror(errno));
    return name;
}

// Whether something is mounted at dir: a dead FUSE mount fails the look
// itself, a live one sits on another device than the folder holding it.
bool mounted(const std::string &dir)
{
    struct stat st, parent;
    if (stat(dir.c_str(), &st) != 0)
        return errno == ENOTCONN;
    return stat((dir + "/..").c_str(), &parent) == 0 && parent.st_dev != st.st_dev;
}

// Detach the mount at dir, as root directly, otherwise through fusermount3.
void detach(const std::string &dir)
{
    if (geteuid() == 0) {
        umount2(dir.c_str(), MNT_DETACH);
        return;
    }
    const char *argv[] = {"fusermount3", "-u", "-q", "-z", "--", dir.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

}  // namespace

EmbeddedBoard::EmbeddedBoard(const std::vector<std::string> &options, int wake_fd,
                             std::chrono::milliseconds bound)
{
    const std::string program = zentu_sim_program();
    folder_ = make_folder();
    // The board is this tool's own: no note that other users cannot open it.
    std::vector<char *> argv{const_cast<char *>(program.c_str()), const_cast<char *>("--quiet"),
                             const_cast<char *>("--remove-mountdir")};
    for (const auto &o : options)
        argv.push_back(const_cast<char *>(o.c_str()));
    argv.push_back(const_cast<char *>("--"));
    argv.push_back(folder_.data());
    argv.push_back(nullptr);

    Fd null_in{open("/dev/null", O_RDONLY | O_CLOEXEC)};
    int p[2];
    if (null_in.fd < 0 || pipe2(p, O_CLOEXEC) != 0) {
        const int err = errno;
        remove_folder();
        throw std::runtime_error(std::string("cannot start zentu-sim: ") + std::strerror(err));
    }
    Fd out{p[0]}, child_out{p[1]};

    // Every signal held across the fork: until exec the child runs this
    // program's handlers, and one that took the stop meant for zentu-sim
    // would leave it serving until killed, its mount dead behind it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to exec.  The death signal
        // follows this thread, so a parent that died before prctl is
        // caught by the getppid check.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        // A group of its own: a terminal's ^C reaches the tool, which stops
        // the board in its own order.
        setpgid(0, 0);
        struct sigaction dfl;
        std::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction sa;
            if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN)
                sigaction(sig, &dfl, nullptr);
        }
        // SIGINT and SIGTERM stay blocked through exec: zentu-sim reads
        // them once it serves, and takes its board down in order, also
        // for a stop that came while it was starting.
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        sigprocmask(SIG_SETMASK, &stops, nullptr);
        if (dup2(null_in.fd, 0) < 0 || dup2(child_out.fd, 1) < 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    const int fork_err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid_ < 0) {
        remove_folder();
        throw std::runtime_error(std::string("cannot start zentu-sim: ") + std::strerror(fork_err));
    }
    close(child_out.fd);
    child_out.fd = -1;

    // Its first line on standard output is the device's path.
    const auto deadline = Clock::now() + bound;
    for (;;) {
        pollfd w[2] = {{out.fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int n = poll(w, 2, ms_until(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (w[1].revents) {
            stop();
            throw Interrupted();
        }
        if (n <= 0) {
            stop();
            throw std::runtime_error("zentu-sim did not serve its board within " +
                                     std::to_string(bound.count() / 1000.0).substr(0, 4) + " s");
        }
        char c;
        ssize_t r = read(out.fd, &c, 1);
        if (r == 1 && c != '\n') {
            path_ += c;
            continue;
        }
        if (r == 1 && !path_.empty())
            return;
        if (r < 0 && errno == EINTR)
            continue;
        // It ended, or said nothing useful: its own messages are on our
        // standard error.
        int st = 0;
        end(std::chrono::seconds(5), st);
        throw std::runtime_error(WIFEXITED(st)
                                     ? "zentu-sim exited with status " + std::to_string(WEXITSTATUS(st))
                                     : "zentu-sim ended by signal " + std::to_string(WTERMSIG(st)));
    }
}

bool EmbeddedBoard::stop(std::chrono::milliseconds bound)
{
    if (pid_ <= 0)
        return clean_;
    int st = 0;
    const bool ended = end(bound, st);
    clean_ = ended && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    return clean_;
}

bool EmbeddedBoard::end(std::chrono::milliseconds bound, int &st)
{
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + bound;
    bool ended = false;
    while (!ended && Clock::now() < deadline) {
        pid_t r = waitpid(pid_, &st, WNOHANG);
        ended = r == pid_ || (r < 0 && errno != EINTR);
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended) {
        // Killing it drops its connection, which fails every request still
        // held; its mount stays behind, dead, for remove_folder to clear.
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    remove_folder();
    return ended;
}

// zentu-sim unmounts and removes the folder on its own way out; what a
// board that died or was killed left is cleared here.
void EmbeddedBoard::remove_folder()
{
    if (folder_.empty())
        return;
    if (mounted(folder_))
        detach(folder_);
    rmdir(folder_.c_str());
    folder_.clear();
}

}  // namespace zentu::kit
