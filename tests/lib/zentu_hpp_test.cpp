// The C++ layer: owners that move, errors with their errno, and a timeout
// told from an empty read.  (Whole captures are the kit's capture session,
// tested in tests/kit/capture_session_test.cpp.)
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <type_traits>
#include <vector>

#include "board_fixture.h"
#include "zentu.hpp"

namespace zentu::test {
namespace {

using namespace std::chrono_literals;

static_assert(!std::is_copy_constructible_v<zentu::Device> &&
              std::is_nothrow_move_assignable_v<zentu::Device>);
static_assert(!std::is_copy_constructible_v<zentu::AioContext> &&
              std::is_nothrow_move_assignable_v<zentu::AioContext>);

template <class F> int errno_of(F &&f)
{
    try {
        f();
    } catch (const std::system_error &e) {
        return e.code().value();
    }
    return 0;
}

class CxxLayer : public BoardTest {
protected:
    sim::BoardSettings settings() override
    {
        sim::BoardSettings s;
        for (unsigned ch = 1; ch <= 10; ++ch)
            s.acquisition.tones[ch - 1] = {ch * 1e6, 3000, 100.0 * ch, 0, 0};
        return s;
    }
    zentu::Device open_board() { return zentu::Device(simboard().path()); }
};

TEST_F(CxxLayer, OwnersMoveAndCloseOnce)
{
    zentu::Device a = open_board();
    const int fd_a = a.fd();
    zentu::Device b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.fd(), fd_a);
    EXPECT_EQ(b.path(), simboard().path());
    zentu::Device c = open_board();
    const int fd_c = c.fd();
    c = std::move(b);  // closes c's own descriptor
    EXPECT_EQ(c.fd(), fd_a);
    EXPECT_EQ(fcntl(fd_c, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    c = zentu::Device();
    EXPECT_EQ(fcntl(fd_a, F_GETFD), -1);

    zentu::AioContext x(4), y(1);
    const auto id = x.get();
    y = std::move(x);
    EXPECT_EQ(y.get(), id);
    EXPECT_EQ(x.get(), 0u);
}

TEST_F(CxxLayer, FailuresThrowWithTheirErrno)
{
    EXPECT_EQ(errno_of([] { zentu::Device d("/nonexistent/zentu/sis8300-0"); }), ENOENT);

    // A regular file is no board: its register requests fail with ENOTTY.
    char name[] = "/tmp/zentu-hpp-XXXXXX";
    const int tmp = mkstemp(name);
    ASSERT_GE(tmp, 0);
    close(tmp);
    {
        zentu::Device file(name);
        EXPECT_EQ(errno_of([&] { (void)file.read_reg(0); }), ENOTTY);
        EXPECT_EQ(errno_of([&] { file.write_reg(0x40, 0x3F); }), ENOTTY);
    }
    unlink(name);

    zentu::Device dev = open_board();
    EXPECT_EQ(errno_of([&] { dev.set_count(0x1, 15); }), EINVAL);  // not a multiple of 16
    EXPECT_EQ(errno_of([&] { dev.set_count(0xB, 16); }), EINVAL);  // no channel 11

    board().fail_register(0x48, EBUSY);  // the ADC interface
    EXPECT_EQ(errno_of([&] { (void)dev.adc_id(); }), EBUSY);
    EXPECT_EQ(errno_of([&] { dev.setup(nullptr, zentuGet9510Clkhl(1), false); }), EBUSY);
    board().clear_faults();
    board().fail_kind(Req::Arm, ENODEV);
    EXPECT_EQ(errno_of([&] { dev.arm(); }), ENODEV);
    board().clear_faults();

    EXPECT_EQ(dev.adc_id(), 0x82);
    EXPECT_EQ(dev.fclk_max(), 250000000u);
    dev.write_reg(0x40, 0x3F);
    EXPECT_EQ(dev.read_reg(0x40), 0x3Fu);
}

TEST_F(CxxLayer, TimeoutIsNotAnEmptyRead)
{
    zentu::Device dev = open_board();
    zentu::AioContext ctx;
    std::vector<std::byte> buf(64);
    // Past the end of sample memory the device gives no bytes: no timeout.
    auto end =
        zentu::timed_read(ctx, dev.fd(), buf, static_cast<off_t>(sim::AcquisitionModel::kMemoryBytes), 1s);
    EXPECT_EQ(end.bytes, 0u);
    EXPECT_FALSE(end.timed_out);

    board().hold_reads(1);
    auto held = zentu::timed_read(ctx, dev.fd(), buf, 0, 50ms);
    EXPECT_TRUE(held.timed_out);
    EXPECT_EQ(held.bytes, 0u);
    ASSERT_TRUE(board().release_read());
}

}  // namespace
}  // namespace zentu::test
