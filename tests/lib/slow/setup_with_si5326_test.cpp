// Bring-up with a Si5326 plan (the chip's own sleeps: half a second and
// more per case), and the whole acquisition road: plan, setup, count, arm,
// timed read, checked from the samples alone.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "saio.h"
#include "setup_trace.h"
#include "zentu.h"

namespace zentu::test {
namespace {

// The example plan: 100 MHz in, F3 1 MHz, Fo 5 GHz, 250 MHz out.
Si5326Parms_ example_plan()
{
    return {100000000, 100, 10, 500, 10, 2, 0, 3, 0};
}

class SetupWithSi5326 : public BoardTest {
protected:
    void set_adc(uint8_t id, uint8_t grade)
    {
        board().locked([&] {
            simboard().adcs().set_chip_id(id);
            simboard().adcs().set_chip_grade(grade);
        });
    }
    static Trace without_si5326(const Trace &t)
    {
        Trace r;
        for (const auto &e : requests(t))
            if (e.reg != 0x42)
                r.push_back(e);
        return r;
    }
};

TEST_F(SetupWithSi5326, ProgramsTheChipBetweenTheMultiplexerWrites)
{
    Si5326Parms_ p = example_plan();
    Capture cap;
    EXPECT_EQ(zentuSetup(fd, &p, 0xFFFFFFFF, 0), 0);
    EXPECT_EQ(cap.err(), "Si5326 clock in use:   250000000Hz\n"
                         "AD9510 divider ratio:          1\n"
                         "Digitizer clock:       250000000Hz\n"
                         "Max. digitizer clock:  250000000Hz\n");
    EXPECT_EQ(cap.out(), "");
    Trace t = requests(trace());

    // All Si5326 traffic between the first multiplexer write and the ADC
    // identification reads.
    size_t mux = 0, first = t.size(), last = 0;
    while (mux < t.size() && t[mux] != W(0x40, 0x3F))
        ++mux;
    for (size_t i = 0; i < t.size(); ++i)
        if (t[i].reg == 0x42) {
            first = std::min(first, i);
            last = i;
        }
    ASSERT_LT(mux, first);
    EXPECT_EQ(t[last + 1], W(0x48, 0x00800100));

    Trace want{R(0x00, 0), R(0x05, 0)};
    add_ad9510_setup(want, 0, 0xFFFFFFFE);
    add_ad9510_setup(want, 1, 0xFFFFFFFE);
    want.push_back(W(0x40, 0x3F));
    add_adc_read(want, 0x01);
    add_adc_read(want, 0x02);
    add_tap_delay(want, 0x1F0B);
    for (unsigned i = 0; i < 5; ++i)
        add_adc_setup(want, i);
    want.push_back(R(0x00, 0));
    want.push_back(W(0x40, 0x53F));  // the Si5326 drives the clock tree
    add_ad9510_setup(want, 0, 0xFFFFFFFF);
    add_ad9510_setup(want, 1, 0xFFFFFFFF);
    for (auto e :
         {W(0x41, 0x10000000), W(0x41, 0x90000000), W(0x12B, 0), W(0x11, 0x3FF), W(0x10, 4), R(0x4FC, 0)})
        want.push_back(e);
    EXPECT_EQ(without_si5326(t), want);

    EXPECT_EQ(p.bw, 8005u);  // the plan's loop bandwidth, stored by the Si5326 setup
    EXPECT_DOUBLE_EQ(simboard().digitizer_clock_hz(), 250e6);
}

TEST_F(SetupWithSi5326, MissingReferenceRefusesAfterTheFirstClockTreeSetup)
{
    board().locked([&] { simboard().si5326().set_reference(std::nullopt); });
    board().poke(0x11, 0xABC);
    Si5326Parms_ p = example_plan();
    Capture cap;
    EXPECT_EQ(zentuSetup(fd, &p, 0xFFFFFFFF, 0), -1);
    EXPECT_EQ(cap.err(), "si5326_setup(): ERROR -- missing reference\nSi5326_setup FAILED\n");
    Trace t = requests(trace());
    EXPECT_EQ(t.back().reg, 0x42u);  // nothing after the Si5326
    EXPECT_EQ(board().peek(0x40), 0x3Fu);
    EXPECT_EQ(board().peek(0x11), 0xABCu);
    board().locked([&] {
        EXPECT_EQ(simboard().ad9510().division_ratio(), 32u);  // "disabled": ÷32 without SYNC
        EXPECT_EQ(simboard().ad9510().chip(1).active(0x57), 0x40);
    });
}

// Just above a 125 MHz maximum: one hertz, and half a hertz, which prints
// as the maximum itself.
TEST_F(SetupWithSi5326, ClockAboveTheMaximumIsRefusedHoweverLittle)
{
    struct Case {
        Si5326Parms_ plan;
        const char *printed;
    };
    const Case cases[] = {
        // F3 1984127 Hz, Fo 5000000040 Hz, N1 40: 125000001 Hz.
        {{99206350, 50, 4, 630, 5, 8, 0, 6, 0}, "125000001"},
        // F3 99840256 / 50 Hz, N2 2504, N1 40: 125000000.512 Hz.
        {{99840256, 50, 4, 626, 5, 8, 0, 6, 0}, "125000000"},
    };
    set_adc(0x32, 0x10);  // 125 MHz at most
    for (auto c : cases) {
        SCOPED_TRACE(c.plan.fin);
        board().locked([&] { simboard().si5326().set_reference(static_cast<double>(c.plan.fin)); });
        Capture cap;
        EXPECT_EQ(zentuSetup(fd, &c.plan, 0xFFFFFFFF, 0), -1);
        EXPECT_EQ(cap.err(), std::string("Si5326 clock in use:   ") + c.printed +
                                 "Hz\n"
                                 "AD9510 divider ratio:          1\n"
                                 "Digitizer clock:       " +
                                 c.printed +
                                 "Hz\n"
                                 "Max. digitizer clock:  125000000Hz\n"
                                 "Selected clock frequency too high!\n");
    }
}

// Plans of the planner at the 250 MHz maximum, from the 100 MHz reference:
// the printed clock is the exact one rounded down, and a clock above the
// maximum is refused however little above it lies.
TEST_F(SetupWithSi5326, PlannedClocksAtTheMaximum)
{
    struct Case {
        uint64_t fout;
        const char *printed;  // the exact output, rounded down
        unsigned ratio;
        const char *fclk;
        bool refused;
    };
    const Case cases[] = {
        {250000000, "250000000", 1, "250000000", false},  // exactly the maximum
        {250000300, "250000300", 1, "250000300", true},   // 250000300.012 Hz
        {250000400, "250000399", 1, "250000399", true},   // 250000399.999 Hz
        {250049600, "250049599", 1, "250049599", true},   // 250049599.987 Hz
        {250049600, "250049599", 2, "125024799", false},  // halved by the AD9510
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fout << " / " << c.ratio);
        Si5326Parms_ p{};
        p.fin = 100000000;
        {
            Capture quiet;
            ASSERT_EQ(si53xx_calcParms(c.fout, &p, 0), 0);
        }
        Capture cap;
        EXPECT_EQ(zentuSetup(fd, &p, zentuGet9510Clkhl(c.ratio), 0), c.refused ? -1 : 0);
        const std::string head = std::string("Si5326 clock in use:   ") + c.printed + "Hz\n";
        const std::string fclk = std::string("Digitizer clock:       ") + c.fclk + "Hz\n";
        const std::string err = cap.err();
        EXPECT_EQ(err.rfind(head, 0), 0u) << err;
        EXPECT_NE(err.find(fclk), std::string::npos) << err;
        EXPECT_EQ(err.find("Selected clock frequency too high!\n") != std::string::npos, c.refused) << err;
    }
}

// From the planner to the samples: the channels lie in the selected order
// and each tone's period in samples matches the clock that setup printed.
TEST_F(SetupWithSi5326, PlannedClockToSamples)
{
    struct Case {
        uint64_t fin, fout;
        int wb;
        unsigned ratio;
        Sis8300ChannelSel sel;
    };
    for (auto c : {Case{100000000, 200000000, 0, 4, 0x5A21}, Case{125000000, 160000000, 1, 2, 0x37}}) {
        SCOPED_TRACE(c.fout);
        board().locked([&] {
            simboard().si5326().set_reference(static_cast<double>(c.fin));
            simboard().si5326().set_variant(c.wb ? sim::Si5326Model::Variant::Wideband
                                                 : sim::Si5326Model::Variant::Narrowband);
        });
        Si5326Parms_ p{};
        p.fin = static_cast<unsigned long>(c.fin);
        p.wb = c.wb;
        p.bw = c.wb ? 500000 : 500;
        ASSERT_EQ(si53xx_calcParms(c.fout, &p, 0), 0);

        std::string err;
        {
            Capture cap;
            ASSERT_EQ(zentuSetup(fd, &p, zentuGet9510Clkhl(c.ratio), 0), 0);
            err = cap.err();
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_search(err, m, std::regex("Digitizer clock: +([0-9]+)Hz\n"))) << err;
        const double fclk = std::stod(m[1]);
        // The plan's exact output, divided and rounded down once.
        const double exact = static_cast<double>(p.fin) * p.n2h * p.n2l / (double(p.n3) * p.n1h * p.nc);
        EXPECT_LE(fclk, exact / c.ratio);
        EXPECT_GT(fclk, exact / c.ratio - 1);

        const unsigned nsmpl = 4096;
        ASSERT_EQ(zentuSetCount(fd, c.sel, nsmpl), 0);
        ASSERT_EQ(zentuArm(fd, 0), 0);

        std::vector<unsigned> order;
        for (auto s = c.sel; s & 0xF; s >>= 4)
            order.push_back(static_cast<unsigned>(s & 0xF));
        std::vector<int16_t> x(order.size() * nsmpl);
        aio_context_t ctx = 0;
        ASSERT_EQ(saio_ctx_create(1, &ctx), 0);
        struct timespec timeout = {5, 0};
        size_t bytes = x.size() * 2, got = 0;
        while (got < bytes) {
            ssize_t n = saio_pread(ctx, fd, reinterpret_cast<char *>(x.data()) + got, bytes - got,
                                   static_cast<off_t>(got), &timeout);
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
        saio_ctx_destroy(ctx);

        const auto tones = sim::AcquisitionSettings::default_tones();
        for (size_t k = 0; k < order.size(); ++k) {
            const int16_t *block = x.data() + k * nsmpl;
            const auto &tone = tones[order[k] - 1];
            // The channel's own tone at the printed clock, sample by sample.
            double worst = 0;
            for (unsigned i = 0; i < nsmpl; ++i) {
                double want = tone.offset +
                              tone.amplitude * std::sin(2 * std::numbers::pi * tone.frequency_hz * i / fclk);
                worst = std::max(worst, std::fabs(block[i] - want));
            }
            // The printed clock is the chip's rounded down by under a hertz,
            // so the phase drifts by well under a count over the block.
            EXPECT_LT(worst, 2.0) << "block " << k << " channel " << order[k];
        }
    }
}

}  // namespace
}  // namespace zentu::test
