// Running the tools as processes: their exit status and what they write on
// each stream, and a zentu-sim process serving a board.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

namespace zentu::test {

namespace fs = std::filesystem;

struct Result {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out, err;
};

inline std::string slurp(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class TempDir {
public:
    TempDir()
    {
        std::string t = (fs::temp_directory_path() / "zentu-tools-XXXXXX").string();
        if (!mkdtemp(t.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = t;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string &name) const { return path_ / name; }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// Changes to the environment of one program: a variable and its value, or
// no value to take it away.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// This process's environment with changes, as "NAME=value" texts.
inline std::vector<std::string> environment_with(const EnvChanges &changes)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const auto &c : changes)
            changed = changed || c.first == name;
        if (!changed)
            env.push_back(entry);
    }
    for (const auto &[name, value] : changes)
        if (value)
            env.push_back(name + "=" + *value);
    return env;
}

// The tools look for boards in $ZENTU_DEVICE_DIR (/dev unless set) and take
// $ZENTU_DEVICE before that: a test program points them at an empty folder
// of its own, never at /dev, and takes ZENTU_DEVICE away, before any
// thread runs.  A test that wants a board found sets its own folder.  The
// tools take a folder they may not search for one that may hold a board:
// this one is open to the other users that tests run tools as.
struct NoBoardsAround {
    TempDir folder;
    NoBoardsAround()
    {
        chmod(folder.path().c_str(), 0755);
        setenv("ZENTU_DEVICE_DIR", folder.path().c_str(), 1);
        unsetenv("ZENTU_DEVICE");
    }
};
inline const NoBoardsAround no_boards_around;

// blocked: the signals the program starts with blocked (none when null).
inline pid_t spawn(const std::vector<std::string> &argv, int out_fd, int err_fd,
                   const EnvChanges &changes = {}, const sigset_t *blocked = nullptr)
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (blocked) {
        posix_spawnattr_setsigmask(&attr, blocked);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env = environment_with(changes);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

inline int wait_status(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Run a program to its end; its standard input is /dev/null, and its
// standard error is a file, never a terminal.
inline Result run(const std::vector<std::string> &argv, const EnvChanges &changes = {})
{
    TempDir d;
    int out = open((d / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((d / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = spawn(argv, out, err, changes);
    close(out);
    close(err);
    Result r;
    if (pid < 0)
        return r;
    r.status = wait_status(pid);
    r.out = slurp(d / "out");
    r.err = slurp(d / "err");
    return r;
}

inline std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &a : v)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// A zentu-sim process serving a board with the given settings.
class SimProcess {
public:
    SimProcess(const std::string &program, const std::vector<std::string> &options)
    {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        int err = open((dir_ / "sim.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_ = spawn(cat({program, (dir_ / "mnt").string()}, options), fds[1], err);
        close(fds[1]);
        close(err);
        // The first line on its standard output is the device's path.
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            path_ += c;
        close(fds[0]);
    }
    ~SimProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            wait_status(pid_);
        }
    }
    const std::string &path() const { return path_; }
    std::string err() const { return slurp(dir_ / "sim.err"); }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string path_;
};

// A program running in the background, its standard output and error in
// files, for tests that act on it while it runs.
class Background {
public:
    explicit Background(const std::vector<std::string> &argv, const sigset_t *blocked = nullptr)
    {
        int out = open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_ = spawn(argv, out, err, {}, blocked);
        close(out);
        close(err);
    }
    ~Background()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_status(pid_);
        }
    }
    pid_t pid() const { return pid_; }
    std::string err() const { return slurp(dir_ / "err"); }
    std::string out() const { return slurp(dir_ / "out"); }

    // Wait until standard error holds text, at most bound; false if it never does.
    bool wait_for_err(const std::string &text, std::chrono::milliseconds bound) const
    {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (err().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Its exit status (128 + signal when killed).
    int wait()
    {
        int st = wait_status(pid_);
        pid_ = -1;
        return st;
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
};

// The field after the command name in /proc/PID/stat: its state, then its
// parent's pid.
inline bool proc_stat(pid_t pid, char &state, pid_t &ppid, std::string &comm)
{
    // Read by hand: a process that ends between the open and the read fails
    // the read (ESRCH), which a stream would throw for; it is gone.
    std::string s;
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[1024];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        s.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    const auto name_start = s.find('('), name_end = s.rfind(')');
    if (name_start == std::string::npos || name_end == std::string::npos)
        return false;
    comm = s.substr(name_start + 1, name_end - name_start - 1);
    std::istringstream is(s.substr(name_end + 2));
    return static_cast<bool>(is >> state >> ppid);
}

// The live children of parent running the program named comm.
inline std::vector<pid_t> children(pid_t parent, const std::string &comm)
{
    std::vector<pid_t> v;
    for (const auto &e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = std::stoi(name), ppid = 0;
        char state = 0;
        std::string c;
        if (proc_stat(pid, state, ppid, c) && ppid == parent && c == comm && state != 'Z')
            v.push_back(pid);
    }
    return v;
}

// Whether pid is a live (not zombie) process running comm.
inline bool running(pid_t pid, const std::string &comm)
{
    char state = 0;
    pid_t ppid = 0;
    std::string c;
    return proc_stat(pid, state, ppid, c) && c == comm && state != 'Z';
}

// The mount points in this process's mount table.
inline std::set<std::string> mount_points()
{
    std::set<std::string> points;
    std::istringstream is(slurp("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(is, line)) {
        std::istringstream f(line);
        std::string id, parent, dev, root, point;
        if (f >> id >> parent >> dev >> root >> point)
            points.insert(point);
    }
    return points;
}

// Run a program with its standard error on a terminal (a pseudo-terminal
// whose output is returned as err) and its standard output in a file.
inline Result run_on_terminal(const std::vector<std::string> &argv)
{
    TempDir d;
    const std::string out_path = (d / "out").string();
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || dup2(out, 1) < 0 || dup2(in, 0) < 0)
            _exit(127);
        execv(args[0], args.data());
        _exit(127);
    }
    Result r;
    if (pid < 0)
        return r;
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            r.err.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;  // EIO once the program has closed the terminal
    }
    close(master);
    r.status = wait_status(pid);
    r.out = slurp(d / "out");
    return r;
}

}  // namespace zentu::test
