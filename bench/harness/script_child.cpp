/*
 * Starts a script with its standard input and output on two pipes and exchanges single lines with
 * it. The constructor blocks until the script says it is ready, after which each ask() writes a
 * request and waits for its answer, so only one is under way at a time.
 */
#include "script_child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "measure.h"

namespace zentu::bench {

ScriptChild::ScriptChild(std::string name, std::vector<std::string> argv,
                         std::vector<std::pair<std::string, std::string>> env, const std::string &hint)
    : name_(std::move(name))
{
    int in[2], out[2];
    // dup2 clears close-on-exec on descriptors 0 and 1 only. Otherwise the script would inherit
    // the write end of its own input and never see it end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        die_errno(("pipe for the " + name_ + " side").c_str());
    pid_ = fork();
    if (pid_ < 0)
        die_errno(("starting the " + name_ + " side").c_str());
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The library's clock reports and the child's messages are noise here.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        for (const auto &[k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv fails. The parent then reads end of file instead of "ready" and
        // reports the hint.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    if (read_line() != "ready")
        die(("the " + name_ + " side did not start (" + hint + ")").c_str());
}

ScriptChild::~ScriptChild()
{
    // End of input: the child ends.
    std::fclose(to_);
    std::fclose(from_);
    int st;
    waitpid(pid_, &st, 0);
}

double ScriptChild::ask(const char *what, int n)
{
    std::fprintf(to_, "%s %d\n", what, n);
    std::fflush(to_);
    const std::string line = read_line();
    char *end = nullptr;
    const double ns = std::strtod(line.c_str(), &end);
    // The whole line must be a number: "12.5 ns" is refused, as is the empty line that read_line
    // gives at end of file.
    if (line.empty() || *end)
        die(("the " + name_ + " side answered " + line).c_str());
    return ns;
}

std::string ScriptChild::read_line()
{
    char buf[128];
    if (!std::fgets(buf, sizeof buf, from_))
        return "";
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

}  // namespace zentu::bench
