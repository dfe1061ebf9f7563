/*
 * Measures a program's peak memory with a process in between: run_fresh starts this executable
 * again with --maxrss-of, and maxrss_of_main, running there, forks the program, waits for it and
 * writes its peak into the inherited pipe. The program's status comes back as the intermediate's
 * own exit status.
 */
#include "fresh_rusage.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "measure.h"
#include "tool_process.h"

namespace zentu::bench {

namespace {

int wait_for(pid_t pid, rusage *ru)
{
    int st = 0;
    while (wait4(pid, &st, 0, ru) < 0)
        if (errno != EINTR)
            return -1;
    // A child ended by SIGKILL (9) gives 128 + 9 = 137, as a shell would report it.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

FreshRun run_fresh(const std::vector<std::string> &argv, int out_fd, int err_fd)
{
    // The write end reaches the intermediate alone: it is made inheritable
    // only for the spawn and closed here right after.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        die_errno("pipe2");
    fcntl(p[1], F_SETFD, 0);
    std::vector<std::string> a = {"/proc/self/exe", "--maxrss-of", std::to_string(p[1])};
    a.insert(a.end(), argv.begin(), argv.end());
    const pid_t pid = test::spawn(a, out_fd, err_fd);
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        die_errno("starting a child");
    }
    FreshRun r;
    r.status = wait_for(pid, nullptr);
    // Zeroed and read one byte short, so the text is always terminated for strtol; with nothing
    // read, maxrss_kib stays -1.
    char buf[32] = {};
    const ssize_t n = read(p[0], buf, sizeof buf - 1);
    close(p[0]);
    if (n > 0)
        r.maxrss_kib = std::strtol(buf, nullptr, 10);
    return r;
}

int maxrss_of_main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const int fd = std::atoi(argv[2]);
    // Close-on-exec again, so that the measured program does not inherit the pipe.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    const pid_t pid = fork();
    if (pid < 0)
        return 127;
    if (pid == 0) {
        execv(argv[3], argv + 3);
        _exit(127);
    }
    rusage ru{};
    const int status = wait_for(pid, &ru);
    dprintf(fd, "%ld\n", ru.ru_maxrss);
    return status < 0 ? 127 : status;
}

}  // namespace zentu::bench
