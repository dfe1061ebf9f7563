// The zentu-sim command as a process: where it serves, what it prints, how
// it refuses a folder, its trace file, and its clean end on a signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tool_process.h"
#include "zentu.h"

namespace zentu::test {
namespace {

#if defined(ZENTU_SIM)

using namespace std::chrono_literals;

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

std::string dir_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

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
    EXPECT_EQ(sim.err(), "");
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
    EXPECT_EQ(second.err(), "");
    EXPECT_FALSE(is_mount_root(mnt));
    EXPECT_EQ(stat(mnt.c_str(), &st), 0) << "a folder it did not make stays";
}

// Folders it cannot serve in: status 1, nothing on standard output, one line
// with the reason on standard error; a folder served stays served.
TEST(ZentuSim, RefusesFoldersItCannotServeIn)
{
    TempDir t;
    const std::string mnt = (t / "mnt").string(), file = (t / "file").string();
    { std::ofstream(file) << "x"; }
    LiveSim live({mnt});
    ASSERT_EQ(live.path(), mnt + "/sis8300-0");
    struct Case {
        std::string dir, err;
    } cases[] = {
        {mnt, "zentu-sim: " + mnt + ": already served by a running FUSE server\n"},
        {file, "zentu-sim: " + file + ": Not a directory\n"},
        {file + "/sub", "zentu-sim: cannot create " + file + "/sub: Not a directory\n"},
        {(t / "none/sub").string(), "zentu-sim: cannot create " + (t / "none/sub").string() +
                                        ": No such file or directory\n"},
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
