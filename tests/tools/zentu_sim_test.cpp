// The zentu-sim command as a process: where it serves, what it prints, how
// it refuses a folder or a setting, who may open its board, its trace file,
// and its end on a signal, a trace it cannot write or its mount gone.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fuse_device.h"
#include "tool_process.h"
#include "zentu.h"

namespace zentu::test {
namespace {

#if defined(ZENTU_SIM)

using namespace std::chrono_literals;

// What a board served without --allow-other says at start-up.
std::string owner_only_note()
{
    const passwd *pw = getpwuid(geteuid());
    return "zentu-sim: the board serves its owner (" + std::string(pw ? pw->pw_name : "?") +
           ") only; --allow-other serves every user (as root, or with user_allow_other in /etc/fuse.conf)\n";
}

// The status of pid once it has ended (128 + signal when killed); -1 when it
// is still running after bound, and then it is killed.
int wait_ended(pid_t pid, std::chrono::milliseconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            wait_status(pid);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// A running zentu-sim; its first line on standard output is the device path,
// read through a pipe that it keeps open while it serves.
class LiveSim {
public:
    explicit LiveSim(const std::vector<std::string> &args)
    {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        int err = open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_ = spawn(cat({ZENTU_SIM}, args), fds[1], err);
        close(fds[1]);
        close(err);
        out_ = fds[0];
        char c;
        while (read(out_, &c, 1) == 1 && c != '\n')
            path_ += c;
    }
    ~LiveSim()
    {
        if (pid_ > 0)
            stop(SIGKILL);
        close(out_);
    }
    const std::string &path() const { return path_; }
    // What else it wrote on standard output once it has exited.
    std::string rest()
    {
        std::string s;
        char c;
        while (read(out_, &c, 1) == 1)
            s += c;
        return s;
    }
    int stop(int sig)
    {
        kill(pid_, sig);
        int st = wait_status(pid_);
        pid_ = -1;
        return st;
    }
    // Its status once it has ended by itself; -1 (killed) if it has not
    // within a bound far beyond any wait of its own.
    int ended()
    {
        int st = wait_ended(pid_, 20s);
        pid_ = -1;
        return st;
    }
    std::string err() const { return slurp(dir_ / "err"); }
    pid_t pid() const { return pid_; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string path_;
};

bool is_mount_root(const std::string &dir)
{
    struct stat st, parent;
    return stat(dir.c_str(), &st) == 0 && stat((dir + "/..").c_str(), &parent) == 0 &&
           st.st_dev != parent.st_dev;
}

// A folder that a failed test left as a dead mount is cleared on the way out.
struct MountGuard {
    std::string dir;
    ~MountGuard()
    {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 && errno == ENOTCONN)
            umount2(dir.c_str(), MNT_DETACH);
    }
};

std::string dir_of(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

uint32_t read_reg(const std::string &path, uint32_t reg)
{
    int fd = open(path.c_str(), O_RDWR);
    uint32_t v = ~0u;
    if (fd >= 0) {
        if (zentuReadReg(fd, reg, &v) != 0)
            v = ~0u;
        close(fd);
    }
    return v;
}

// Without MOUNTDIR it serves in a temporary folder; a stop signal answers a
// read that the board holds back, unmounts, removes the folder and exits 0.
class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsCleanlyWithAReadInFlight)
{
    LiveSim sim({"--read-delay", "3600"});
    ASSERT_EQ(sim.path().rfind("/zentu-sim-"), dir_of(sim.path()).rfind("/zentu-sim-")) << sim.path();
    ASSERT_TRUE(sim.path().ends_with("/sis8300-0")) << sim.path();
    EXPECT_EQ(read_reg(sim.path(), 0), 0x1A02u);
    int fd = open(sim.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    long got = 0;
    int err = 0;
    std::thread reader([&] {
        char buf[32];
        got = pread(fd, buf, sizeof buf, 0);
        err = errno;
    });
    std::this_thread::sleep_for(200ms);  // the read reaches the board
    EXPECT_EQ(sim.stop(GetParam()), 0);
    reader.join();
    close(fd);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, EIO);
    EXPECT_EQ(sim.rest(), "");
    EXPECT_EQ(sim.err(), owner_only_note());
    struct stat st;
    EXPECT_EQ(stat(dir_of(sim.path()).c_str(), &st), -1) << "temporary folder left behind";
}

INSTANTIATE_TEST_SUITE_P(ZentuSim, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

TEST(ZentuSim, ServesAgainOnTheDeadMountOfAKilledServer)
{
    TempDir t;
    const std::string mnt = (t / "mnt").string();
    MountGuard guard{mnt};
    {
        LiveSim first({mnt});
        ASSERT_EQ(first.path(), mnt + "/sis8300-0");
        EXPECT_EQ(first.stop(SIGKILL), 128 + SIGKILL);
    }
    struct stat st;
    ASSERT_EQ(stat(mnt.c_str(), &st), -1);
    ASSERT_EQ(errno, ENOTCONN);
    LiveSim second({mnt});
    ASSERT_EQ(second.path(), mnt + "/sis8300-0") << second.err();
    EXPECT_EQ(read_reg(second.path(), 0), 0x1A02u);
    EXPECT_EQ(second.stop(SIGTERM), 0);
    EXPECT_EQ(second.err(), owner_only_note());
    EXPECT_FALSE(is_mount_root(mnt));
    EXPECT_EQ(stat(mnt.c_str(), &st), 0) << "a folder it did not make stays";
}

// --remove-mountdir: a folder made for the board by its caller goes with
// the board; without MOUNTDIR it is a usage error.
TEST(ZentuSim, RemoveMountdirTakesTheFolderItServedInAway)
{
    TempDir t;
    const std::string mnt = (t / "mnt").string();
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    {
        LiveSim sim({mnt, "--remove-mountdir"});
        ASSERT_EQ(sim.path(), mnt + "/sis8300-0") << sim.err();
        EXPECT_EQ(read_reg(sim.path(), 0), 0x1A02u);
        EXPECT_EQ(sim.stop(SIGTERM), 0);
        EXPECT_EQ(sim.err(), owner_only_note());
    }
    struct stat st;
    EXPECT_EQ(stat(mnt.c_str(), &st), -1) << "the folder stays";
    EXPECT_EQ(mount_points().count(mnt), 0u);
    Result r = run({ZENTU_SIM, "--remove-mountdir"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zentu-sim: --remove-mountdir needs MOUNTDIR\n");
}

// Folders it cannot serve in: status 1, nothing on standard output, one line
// with the reason on standard error; a folder served stays served.
TEST(ZentuSim, RefusesFoldersItCannotServeIn)
{
    TempDir t;
    const std::string mnt = (t / "mnt").string(), file = (t / "file").string();
    {
        std::ofstream(file) << "x";
    }
    LiveSim live({mnt});
    ASSERT_EQ(live.path(), mnt + "/sis8300-0");
    struct Case {
        std::string dir, err;
    } cases[] = {
        {mnt, "zentu-sim: " + mnt + ": already served by a running FUSE server\n"},
        {file, "zentu-sim: " + file + ": Not a directory\n"},
        {file + "/sub", "zentu-sim: cannot create " + file + "/sub: Not a directory\n"},
        {(t / "none/sub").string(),
         "zentu-sim: cannot create " + (t / "none/sub").string() + ": No such file or directory\n"},
    };
    for (const auto &c : cases) {
        Result r = run({ZENTU_SIM, c.dir});
        EXPECT_EQ(r.status, 1) << c.dir;
        EXPECT_EQ(r.out, "") << c.dir;
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(read_reg(live.path(), 0), 0x1A02u);
    EXPECT_EQ(live.stop(SIGTERM), 0);
}

TEST(ZentuSim, TraceFileHasALinePerRequestAsItHappens)
{
    TempDir t;
    const std::string trace = (t / "trace").string();
    LiveSim sim({"--trace", trace, "--fail-register", "0x42:EBUSY"});
    int fd = open(sim.path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t v;
    EXPECT_EQ(zentuWriteReg(fd, 0x20, 5), 0);
    EXPECT_EQ(zentuReadReg(fd, 0x20, &v), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zentuReadReg(fd, 0x42, &v), -1);
    testing::internal::GetCapturedStderr();
    close(fd);
    const std::string want = "write 0x20 0x5\nread 0x20 0x5\nread 0x42 0x0 err 16\n";
    EXPECT_EQ(slurp(trace), want);
    EXPECT_EQ(sim.stop(SIGTERM), 0);
    EXPECT_EQ(slurp(trace), want);
}

TEST(ZentuSim, UnwritableTraceFileIsRefused)
{
    TempDir t;
    const std::string trace = (t / "none/trace").string();
    Result r = run({ZENTU_SIM, "--trace", trace});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zentu-sim: cannot write " + trace + ": No such file or directory\n");
}

// A setting out of its range is a usage error that names the option and
// its range, before any folder is made or board served.
TEST(ZentuSim, RefusesSettingsOutOfTheirRange)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--noise", "-1"}, "--noise: out of range: -1 (must be at least 0 LSB and at most 1e+06 LSB)"},
        {{"--amplitude", "2e6"},
         "--amplitude: too large: 2e6 (must be at least 0 LSB and at most 1e+06 LSB)"},
        {{"--hd2", "1e30"}, "--hd2: too large: 1e30 (must be at most 0 dBc)"},
        {{"--hd3", "inf"}, "--hd3: not a finite number: inf (must be at most 0 dBc)"},
        {{"--lock-at", "0"}, "--lock-at: out of range: 0 (must be from 1 to 4294967295)"},
        {{"--lock-at", "1.5"}, "--lock-at: not a whole number: 1.5 (must be from 1 to 4294967295)"},
        {{"--lock-at", "soon"}, "--lock-at: not K|never: soon"},
        {{"--adc-busy", "-1"}, "--adc-busy: out of range: -1 (must be at most 4294967295)"},
        {{"--status130", "256"}, "--status130: too large: 256 (must be at most 255)"},
        {{"--jitter", "-1e-12"}, "--jitter: out of range: -1e-12 (must be at least 0 s and at most 0.001 s)"},
        {{"--read-delay", "2e6"}, "--read-delay: too large: 2e6 (must be at least 0 s and at most 1e+06 s)"},
        {{"--trigger-delay", "-5ms"},
         "--trigger-delay: out of range: -5ms (must be at least 0 s and at most 1e+06 s)"},
        {{"--external-trigger", "later"},
         "--external-trigger: not a time in seconds: later (try 0.5, 0.5s or 500ms)"},
    };
    TempDir t;
    const std::string mnt = (t / "mnt").string();
    for (const auto &c : cases) {
        Result r = run(cat({ZENTU_SIM, mnt}, c.args));
        EXPECT_EQ(r.status, 2) << join(c.args);
        EXPECT_EQ(r.out, "") << join(c.args);
        EXPECT_EQ(r.err, "zentu-sim: " + c.err + "\n");
    }
    struct stat st;
    EXPECT_EQ(stat(mnt.c_str(), &st), -1) << "a refused setting made the folder";
    // The input levels read as zentu-acq reads those it hands to its board:
    // past the tool's and the option's names, the same words.
    auto after_option = [](const std::string &err) {
        auto at = err.find(": ", err.find("--"));
        return at == std::string::npos ? err : err.substr(at);
    };
    Result sim = run({ZENTU_SIM, mnt, "--noise", "-1"}), acq = run({ZENTU_ACQ, "--sim-noise", "-1"});
    EXPECT_EQ(after_option(sim.err), after_option(acq.err)) << acq.err;

    // The bounds themselves, and the words beside the numbers, are taken.
    LiveSim edges({"--quiet",    "--noise",
                   "0",          "--amplitude",
                   "1e6",        "--hd2",
                   "0",          "--hd3",
                   "-1e300",     "--lock-at",
                   "never",      "--adc-busy",
                   "forever",    "--tap-delay-busy",
                   "4294967295", "--status130",
                   "0xFF",       "--jitter",
                   "1e-3",       "--trigger-delay",
                   "0ms",        "--read-wait-limit",
                   "1e6s",       "--external-trigger",
                   "never"});
    ASSERT_FALSE(edges.path().empty()) << edges.err();
    EXPECT_EQ(read_reg(edges.path(), 0), 0x1A02u);
    EXPECT_EQ(edges.stop(SIGTERM), 0);
    EXPECT_EQ(edges.err(), "");
}

// A stop signal ends it at every moment of its start-up: here while it
// waits for the reader of its trace FIFO, in a folder it has made, also
// when it was started with SIGINT ignored (a script's background job).
struct StartupStop {
    int sig;
    bool ignored_by_parent;
    friend void PrintTo(const StartupStop &c, std::ostream *os)
    {
        *os << sigabbrev_np(c.sig) << (c.ignored_by_parent ? " ignored by the parent" : "");
    }
};

class StopAtStartup : public ::testing::TestWithParam<StartupStop> {};

TEST_P(StopAtStartup, EndsWhileTheTraceFifoHasNoReader)
{
    TempDir t;
    const std::string mnt = (t / "mnt").string(), fifo = (t / "trace").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = (t / "out").string(), err = (t / "err").string();
    const std::vector<std::string> argv{ZENTU_SIM, mnt, "--trace", fifo};
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(120);
        if (GetParam().ignored_by_parent)
            signal(SIGINT, SIG_IGN);
        execl(argv[0].c_str(), argv[0].c_str(), argv[1].c_str(), argv[2].c_str(), argv[3].c_str(),
              static_cast<char *>(nullptr));
        _exit(121);
    }
    // The folder is made before the trace is opened.
    struct stat st;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (stat(mnt.c_str(), &st) != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(stat(mnt.c_str(), &st), 0) << slurp(err);
    kill(pid, GetParam().sig);
    EXPECT_EQ(wait_ended(pid, 20s), 128 + GetParam().sig) << "still waiting for a reader";
    EXPECT_EQ(slurp(out), "");
    EXPECT_EQ(slurp(err), "");
    EXPECT_EQ(stat(mnt.c_str(), &st), -1) << "the folder it made is left behind";
}

INSTANTIATE_TEST_SUITE_P(ZentuSim, StopAtStartup,
                         ::testing::Values(StartupStop{SIGTERM, false}, StartupStop{SIGINT, false},
                                           StartupStop{SIGINT, true}),
                         [](const auto &info) {
                             return std::string(sigabbrev_np(info.param.sig)) +
                                    (info.param.ignored_by_parent ? "IgnoredByParent" : "");
                         });

// A trace line that cannot be written ends the server with status 1 and the
// reason; the request it was for is still answered.
TEST(ZentuSim, EndsWhenTheTraceCannotBeWritten)
{
    TempDir t;
    const std::string fifo = (t / "trace").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string trace, err;
    } cases[] = {
        {"/dev/full", "zentu-sim: cannot write /dev/full: No space left on device\n"},
        {fifo, "zentu-sim: cannot write " + fifo + ": Broken pipe\n"},  // its reader has gone
    };
    for (const auto &c : cases) {
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        LiveSim sim({"--trace", c.trace});
        close(reader);
        ASSERT_FALSE(sim.path().empty()) << sim.err();
        EXPECT_EQ(read_reg(sim.path(), 0), 0x1A02u) << c.trace;
        EXPECT_EQ(sim.ended(), 1) << c.trace;
        EXPECT_EQ(sim.rest(), "");
        EXPECT_EQ(sim.err(), owner_only_note() + c.err);
        struct stat st;
        EXPECT_EQ(stat(dir_of(sim.path()).c_str(), &st), -1) << "temporary folder left behind";
    }
}

// Its mount removed from outside, it ends with status 1 and says so; a
// descriptor still open on a detached mount is served until it is closed.
TEST(ZentuSim, EndsWhenItsMountIsGone)
{
    for (bool held : {false, true}) {
        LiveSim sim({});
        const std::string dir = dir_of(sim.path());
        int fd = held ? open(sim.path().c_str(), O_RDWR) : -1;
        ASSERT_EQ(sim::detach_mount(dir), 0);
        if (held) {
            uint32_t v = 0;
            EXPECT_EQ(zentuReadReg(fd, 0, &v), 0);
            EXPECT_EQ(v, 0x1A02u);
            close(fd);
        }
        EXPECT_EQ(sim.ended(), 1) << (held ? "held" : "");
        EXPECT_EQ(sim.rest(), "");
        EXPECT_EQ(sim.err(), owner_only_note() + "zentu-sim: the mount at " + dir +
                                 " is gone: the board is no longer served\n");
        struct stat st;
        EXPECT_EQ(stat(dir.c_str(), &st), -1) << "temporary folder left behind";
    }
}

// errno of opening path as user nobody; 0 when it opens.
int open_as_nobody(const std::string &path)
{
    const passwd *nobody = getpwnam("nobody");
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            _exit(255);
        int fd = open(path.c_str(), O_RDWR);
        _exit(fd >= 0 ? 0 : errno);
    }
    return wait_status(pid);
}

// Only its owner may open a board, root included, unless it is served with
// --allow-other; the device file's mode and the note at start-up say which.
TEST(ZentuSim, ServesOtherUsersOnlyWithAllowOther)
{
    if (geteuid() != 0 || !getpwnam("nobody"))
        GTEST_SKIP() << "needs root and the user nobody";
    struct Case {
        std::vector<std::string> args;
        mode_t mode;
        int nobody_errno;
        std::string err;
    } cases[] = {
        {{}, 0600, EACCES, owner_only_note()},
        {{"--quiet"}, 0600, EACCES, ""},
        {{"--allow-other"}, 0666, 0, ""},
    };
    for (const auto &c : cases) {
        LiveSim sim(c.args);
        ASSERT_FALSE(sim.path().empty()) << sim.err();
        struct stat st;
        ASSERT_EQ(stat(sim.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << join(c.args);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(open_as_nobody(sim.path()), c.nobody_errno) << join(c.args);
        EXPECT_EQ(read_reg(sim.path(), 0), 0x1A02u);
        EXPECT_EQ(sim.stop(SIGTERM), 0);
        EXPECT_EQ(sim.err(), c.err) << join(c.args);
    }
}

// A user who is not root lets others in only where fusermount3 allows it.
TEST(ZentuSim, AllowOtherNeedsRootOrUserAllowOther)
{
    const std::string conf = slurp("/etc/fuse.conf");
    std::istringstream lines(conf);
    for (std::string line; std::getline(lines, line);)
        if (line == "user_allow_other")
            GTEST_SKIP() << "/etc/fuse.conf lets every user serve others";
    const passwd *nobody = getpwnam("nobody");
    if (geteuid() == 0 && !nobody)
        GTEST_SKIP() << "running as root and there is no user nobody to become";
    TempDir t;
    const std::string mnt = (t / "mnt").string(), err = (t / "err").string();
    ASSERT_EQ(chmod(t.path().c_str(), 0777), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (e < 0 || dup2(e, 2) < 0)
            _exit(120);
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0))
            _exit(121);
        execl(ZENTU_SIM, ZENTU_SIM, mnt.c_str(), "--allow-other", static_cast<char *>(nullptr));
        _exit(122);
    }
    const int status = wait_ended(pid, 20s);
    if (status == 122)
        GTEST_SKIP() << ZENTU_SIM << " is out of the user nobody's reach";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(slurp(err), "zentu-sim: --allow-other needs root, or user_allow_other in /etc/fuse.conf\n");
    struct stat st;
    EXPECT_EQ(stat(mnt.c_str(), &st), -1) << "a folder made for a board it cannot serve";
}

TEST(ZentuSim, VersionServesNoBoard)
{
    for (const char *flag : {"-V", "--version"}) {
        Result r = run({ZENTU_SIM, flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.out, "zentu-sim 0.1.0\nzentu library 0.1.0\n") << flag;
        EXPECT_EQ(r.err, "") << flag;
    }
}

#endif

}  // namespace
}  // namespace zentu::test
