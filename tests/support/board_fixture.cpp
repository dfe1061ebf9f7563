#include "board_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define ZENTU_TEST_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ZENTU_TEST_SANITIZER 1
#endif
#ifdef ZENTU_TEST_SANITIZER
#include <sanitizer/common_interface_defs.h>

namespace {
// A sanitizer starts its symbolizer at its first report, by fork and exec;
// the forked child closes every descriptor, and closing one of a board
// served by this very process waits for a server thread that the report
// holds up.  Started now, before any board, the symbolizer is never forked
// again.
const bool symbolizer_started = [] {
    char buf[64];
    __sanitizer_symbolize_pc(__builtin_return_address(0), "%p %F %L", buf, sizeof buf);
    return true;
}();
}  // namespace
#endif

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
