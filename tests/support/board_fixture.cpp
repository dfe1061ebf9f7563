#include "board_fixture.h"

#include <fcntl.h>
#include <unistd.h>

namespace zentu::test {

void BoardTest::SetUp()
{
    remount(settings());
}

void BoardTest::remount(const sim::BoardSettings &s)
{
    if (fd >= 0)
        close(fd);
    sim_.reset();
    sim_ = std::make_unique<sim::SimulatedBoard>(s);
    fd = open(sim_->path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << "cannot open " << sim_->path();
    board().clear_trace();
}

void BoardTest::TearDown()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
    sim_.reset();
}

}  // namespace zentu::test

namespace zentu::sim {
void PrintTo(const TraceEntry &e, std::ostream *os)
{
    *os << to_string(e);
}
}  // namespace zentu::sim
