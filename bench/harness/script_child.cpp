/*
 * Keeps a child process for one side of a figure and talks to it in lines: requests go out over a
 * socket, answers come back through a pipe. The constructor forks the child and returns only after
 * it has said "ready"; ask then sends one request and blocks for its one answer. finish ends the
 * conversation and reaps the child, and serves both the destructor and the constructor's failure
 * paths.
 */
#include "script_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "measure.h"
#include "tool_process.h"

namespace zentu::bench {
namespace {

// The pointers refer into texts, which must outlive them and stay unchanged until execve. The
// closing null is the end mark that execve requires.
std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> p;
    for (auto &t : texts)
        p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

ScriptChild::ScriptChild(std::string name, std::vector<std::string> argv,
                         std::vector<std::pair<std::string, std::string>> env, const std::string &hint)
    : name_(std::move(name))
{
    // Everything the child needs is made before the fork: the other threads
    // (a simulated board's server) may hold any lock at that moment.
    test::EnvChanges changes;
    for (auto &[k, v] : env)
        changes.emplace_back(k, v);
    std::vector<std::string> envs = test::environment_with(changes);
    std::vector<char *> args = pointers(argv), envp = pointers(envs);
    int in[2], out[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
        die_errno(("socket for the " + name_ + " side").c_str());
    if (pipe2(out, O_CLOEXEC) != 0) {
        // close may change errno, so the cause is kept for die_errno.
        const int err = errno;
        close(in[0]);
        close(in[1]);
        errno = err;
        die_errno(("pipe for the " + name_ + " side").c_str());
    }
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
        // The copies dup2 makes are not close-on-exec, so they last through execve while the
        // originals close there.
        dup2(in[1], 0);
        dup2(out[1], 1);
        // The library's clock reports and the child's messages are noise here.
        if (null >= 0)
            dup2(null, 2);
        execve(args[0], args.data(), envp.data());
        // _exit, because exit would run the parent's exit handlers and flush its copied stdio
        // buffers in the child.
        _exit(127);
    }
    const int fork_err = errno;
    // The parent gives up the child's ends: if it kept out[1], read_line would never see the end
    // of file when the child dies.
    close(in[1]);
    close(out[1]);
    if (null >= 0)
        close(null);
    to_ = in[0];
    from_ = fdopen(out[0], "r");
    if (pid_ < 0 || !from_) {
        if (!from_)
            close(out[0]);
        finish();
        errno = fork_err;
        die_errno(("starting the " + name_ + " side").c_str());
    }
    const std::string line = read_line();
    if (line == "ready")
        return;
    // A constructor that throws gets no destructor call, so the child is reaped here before either
    // throw.
    finish();
    constexpr const char *kUnavailable = "unavailable: ";
    if (line.rfind(kUnavailable, 0) == 0)
        throw Unavailable(line.substr(std::strlen(kUnavailable)));
    die(("the " + name_ + " side did not start (" + hint + ")").c_str());
}

ScriptChild::~ScriptChild()
{
    finish();
}

void ScriptChild::finish()
{
    if (to_ >= 0)
        close(to_);  // end of input: the child ends
    to_ = -1;
    if (from_)
        std::fclose(from_);
    from_ = nullptr;
    if (pid_ <= 0)
        return;
    // A child that takes its time to end (a server to stop) has a minute.
    int st;
    // 600 polls of 100 ms make the 60 s of grace.
    for (int i = 0; i < 600; ++i) {
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        // An error other than EINTR, such as ECHILD, also means there is nothing left to wait for.
        if (r == pid_ || (r < 0 && errno != EINTR)) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

double ScriptChild::ask(const char *what, int n)
{
    const std::string request = std::string(what) + " " + std::to_string(n) + "\n";
    // send may take only part of the request, so the loop goes on from what was sent.
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t r = send(to_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            die(("the " + name_ + " side has ended (" + std::strerror(errno) + ")").c_str());
        sent += static_cast<std::size_t>(r);
    }
    const std::string line = read_line();
    if (line.empty())
        die(("the " + name_ + " side ended without answering " + what).c_str());
    char *end = nullptr;
    const double ns = std::strtod(line.c_str(), &end);
    // The whole line must be a number above zero. The form !(ns > 0) also turns away NaN, which ns
    // <= 0 would let through.
    if (*end || !(ns > 0))
        die(("the " + name_ + " side answered " + line).c_str());
    return ns;
}

std::string ScriptChild::read_line()
{
    std::string s;
    char buf[256];
    // A line longer than 255 characters arrives in pieces and is joined here. At the end of file
    // the result is what came before it, possibly empty, which ask takes as a child that has
    // ended.
    while (std::fgets(buf, sizeof buf, from_)) {
        s += buf;
        if (!s.empty() && s.back() == '\n')
            break;
    }
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

}  // namespace zentu::bench
