// The simulated board's own life cycle: mount, serve, and go away cleanly
// even when a program still holds the device open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "board_fixture.h"
#include "zentu.h"

namespace zentu::test {
namespace {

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

}  // namespace
}  // namespace zentu::test
