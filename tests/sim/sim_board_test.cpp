// The simulated board's own life cycle: mount, serve, and go away cleanly
// even when a program still holds the device open or a read is in flight,
// as root and as any other user.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "tool_process.h"
#include "zentu.h"

namespace zentu::test {
namespace {

using namespace std::chrono_literals;

TEST(SimulatedBoardLife, GoesAwayWhileADescriptorIsStillOpen)
{
    std::string dir;
    int fd = -1;
    {
        sim::SimulatedBoard sim;
        fd = open(sim.path().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        uint32_t v;
        ASSERT_EQ(zentuReadReg(fd, 0, &v), 0);
        dir = sim.path().substr(0, sim.path().rfind('/'));
    }
    uint32_t v;
    EXPECT_EQ(zentuReadReg(fd, 0, &v), -1);
    EXPECT_EQ(errno, ENOTCONN);
    close(fd);
    struct stat st;
    EXPECT_EQ(stat(dir.c_str(), &st), -1) << "mount directory left behind";
}

TEST(SimulatedBoardLife, BoardsSideBySideAreIndependent)
{
    sim::SimulatedBoard a, b;
    ASSERT_NE(a.path(), b.path());
    int fa = open(a.path().c_str(), O_RDWR), fb = open(b.path().c_str(), O_RDWR);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    EXPECT_EQ(zentuWriteReg(fa, 0x20, 1), 0);
    EXPECT_EQ(zentuWriteReg(fb, 0x20, 2), 0);
    EXPECT_EQ(a.board().peek(0x20), 1u);
    EXPECT_EQ(b.board().peek(0x20), 2u);
    close(fa);
    close(fb);
}

// A read that the board holds back, however long, is answered EIO when the
// board goes away, and the board goes at once.
struct InFlight {
    const char *name;
    void (*make)(sim::Board &);
    bool observable;  // await_held_reads sees it arrive
    // Printed by name: gtest's byte dump would read the padding.
    friend void PrintTo(const InFlight &c, std::ostream *os) { *os << c.name; }
};

class ReadInFlight : public BoardTest, public ::testing::WithParamInterface<InFlight> {};

TEST_P(ReadInFlight, IsAnsweredEioWhenTheBoardGoesAway)
{
    GetParam().make(board());
    long got = 0;
    int err = 0;
    // A descriptor of the reader's own: the fixture's is closed meanwhile.
    std::thread reader([&, rfd = dup(fd)] {
        char buf[32];
        got = pread(rfd, buf, sizeof buf, 0);
        err = errno;
        close(rfd);
    });
    if (GetParam().observable)
        ASSERT_TRUE(board().await_held_reads(1));
    else
        std::this_thread::sleep_for(200ms);  // the read reaches the board
    const auto start = std::chrono::steady_clock::now();
    close(fd);
    fd = -1;
    sim_.reset();
    reader.join();
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, EIO);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "hang bound";
}

INSTANTIATE_TEST_SUITE_P(
    SimulatedBoardLife, ReadInFlight,
    ::testing::Values(InFlight{"Held", [](sim::Board &b) { b.hold_reads(1); }, true},
                      InFlight{"Delayed", [](sim::Board &b) { b.delay_reads(std::chrono::hours(1)); },
                               false}),
    [](const auto &info) { return std::string(info.param.name); });

// The mounts listed under dir.
std::vector<std::string> mounts_under(const std::string &dir)
{
    std::ifstream f("/proc/self/mountinfo");
    std::vector<std::string> found;
    for (std::string line; std::getline(f, line);)
        if (line.find(" " + dir + "/") != std::string::npos)
            found.push_back(line);
    return found;
}

// The child half of the test below, run by it as another user: the suite's
// fixture, a register request and a held read at the unmount.
class BoardAsUser : public BoardTest {};

TEST_F(BoardAsUser, DISABLED_ServesAndGoesAway)
{
    uint32_t v = 0;
    ASSERT_EQ(zentuReadReg(fd, 0, &v), 0);
    EXPECT_EQ(v, 0x1A02u);
    board().hold_reads(1);
    std::thread reader([rfd = dup(fd)] {
        char buf[8];
        EXPECT_EQ(pread(rfd, buf, sizeof buf, 0), -1);
        close(rfd);
    });
    ASSERT_TRUE(board().await_held_reads(1));
    close(fd);
    fd = -1;
    sim_.reset();
    reader.join();
    const char *tmp = std::getenv("TMPDIR");
    ASSERT_NE(tmp, nullptr);
    EXPECT_EQ(mounts_under(tmp), std::vector<std::string>{});
}

constexpr int kNoDevFuse = 77;

bool on_path(const char *program)
{
    const char *path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= p.size();) {
        size_t end = p.find(':', at);
        if (end == std::string::npos)
            end = p.size();
        if (access((p.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

TEST(SimulatedBoardLife, LeavesNoMountAsAUserWhoIsNotRoot)
{
    const passwd *nobody = getpwnam("nobody");
    if (geteuid() == 0 && !nobody)
        GTEST_SKIP() << "running as root and there is no user nobody to become";
    if (!on_path("fusermount3"))
        GTEST_SKIP() << "fusermount3 (Debian's fuse3) is missing: users who are not root cannot mount";
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';

    // The child's boards mount in a folder of its own, so that boards of
    // tests running side by side do not count.
    TempDir tmp;
    if (geteuid() == 0) {
        ASSERT_EQ(chown(tmp.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    const std::string dir = tmp.path().string();
    ASSERT_EQ(mounts_under(dir), std::vector<std::string>{});

    TempDir logs;
    const std::string log = (logs / "child").string();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(120);
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0))
            _exit(121);
        // libfuse opens /dev/fuse itself before it turns to fusermount3.
        if (int f = open("/dev/fuse", O_RDWR | O_CLOEXEC); f >= 0)
            close(f);
        else if (errno == EACCES || errno == EPERM)
            _exit(kNoDevFuse);
        setenv("TMPDIR", dir.c_str(), 1);
        execl(self, self, "--gtest_filter=BoardAsUser.DISABLED_ServesAndGoesAway",
              "--gtest_also_run_disabled_tests", static_cast<char *>(nullptr));
        _exit(122);
    }
    const int status = wait_status(pid);
    const std::string out = slurp(log);
    if (status == kNoDevFuse)
        GTEST_SKIP() << "/dev/fuse is closed to users who are not root on this machine";
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
    EXPECT_EQ(mounts_under(dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace zentu::test
