#include "board/embedded_board.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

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
    // The board is this tool's own: no note that other users cannot open it.
    std::vector<char *> argv{const_cast<char *>(program.c_str()), const_cast<char *>("--quiet")};
    for (const auto &o : options)
        argv.push_back(const_cast<char *>(o.c_str()));
    argv.push_back(nullptr);

    Fd null_in{open("/dev/null", O_RDONLY | O_CLOEXEC)};
    int p[2];
    if (null_in.fd < 0 || pipe2(p, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot start zentu-sim: ") + std::strerror(errno));
    Fd out{p[0]}, child_out{p[1]};

    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error(std::string("cannot start zentu-sim: ") + std::strerror(errno));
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
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        if (dup2(null_in.fd, 0) < 0 || dup2(child_out.fd, 1) < 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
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
        kill(pid_, SIGTERM);
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        throw std::runtime_error(WIFEXITED(st) ? "zentu-sim exited with status " + std::to_string(WEXITSTATUS(st))
                                               : "zentu-sim ended by signal " + std::to_string(WTERMSIG(st)));
    }
}

bool EmbeddedBoard::stop(std::chrono::milliseconds bound)
{
    if (pid_ <= 0)
        return clean_;
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + bound;
    int st = 0;
    bool ended = false;
    while (!ended && Clock::now() < deadline) {
        pid_t r = waitpid(pid_, &st, WNOHANG);
        ended = r == pid_ || (r < 0 && errno != EINTR);
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended) {
        // Killing it drops its connection, which fails every request still
        // held; its mount stays behind, dead.
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    clean_ = ended && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    return clean_;
}

}  // namespace zentu::kit
