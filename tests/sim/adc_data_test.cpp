// What the ADCs' registers and clock do to the captured samples, and the
// external trigger's routing, driven through the device file with raw
// register words: each wrong sequence is one a faulty setup could send, and
// the capture shows it.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "adc_words.h"
#include "board_fixture.h"
#include "zentu.h"

namespace zentu::test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kSamples = 4096;
constexpr double kAmplitude = 10000;

// The words of the library's ADC initialisation for one chip.
std::vector<uint32_t> library_words(unsigned inst)
{
    std::vector<uint32_t> w;
    for (unsigned rv : {0x1441u, 0x1600u, 0x1700u, 0x1800u, 0xFF01u})
        w.push_back(inst << 24 | rv);
    return w;
}

// How the test reads a sample word back into the input's value.
enum class Coding { Twos, OffsetBinary, Gray, InvertedTwos, Garbage };

int decode(Coding c, int16_t sample)
{
    auto w = static_cast<uint16_t>(sample);
    switch (c) {
    case Coding::InvertedTwos: return static_cast<int16_t>(static_cast<uint16_t>(~w));
    case Coding::OffsetBinary: return static_cast<int16_t>(static_cast<uint16_t>(w ^ 0x8000));
    case Coding::Gray: {
        unsigned b = w;
        for (unsigned shift = 1; shift < 16; shift <<= 1)
            b ^= b >> shift;
        return static_cast<int16_t>(static_cast<uint16_t>(b ^ 0x8000));
    }
    default: return sample;
    }
}

// Channel ch carries ch MHz at kAmplitude around 0; the capture of a channel
// is checked against that tone at the clock it was taken with.
class AdcData : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        simboard().set_ad9510_ratio([] { return 1u; });
    }

    void send(const std::vector<uint32_t> &words)
    {
        for (uint32_t w : words)
            ASSERT_EQ(zentuWriteReg(fd, kRegAdc, w), 0);
    }

    // Record `channels` (1..n in order) from the clock multiplexer word mux
    // and read them back; empty when the read fails.
    std::vector<int16_t> capture(unsigned channels, uint32_t mux = 0x3F)
    {
        EXPECT_EQ(zentuWriteReg(fd, 0x40, mux), 0);
        EXPECT_EQ(zentuSetCount(fd, sis8300BuildChannelSel(1, channels), kSamples), 0);
        EXPECT_EQ(zentuArm(fd, 0), 0);
        std::vector<int16_t> v(size_t{channels} * kSamples);
        const size_t want = v.size() * 2;
        if (pread(fd, v.data(), want, 0) != static_cast<ssize_t>(want))
            return {};
        return v;
    }

    // Largest distance, in LSB, between channel ch's samples decoded as c
    // and its tone at fclk.
    static double misfit(const int16_t *x, unsigned ch, double fclk, Coding c)
    {
        double worst = 0;
        for (unsigned n = 0; n < kSamples; ++n) {
            const double want = kAmplitude * std::sin(2 * std::numbers::pi * 1e6 * ch * n / fclk);
            worst = std::max(worst, std::fabs(decode(c, x[n]) - want));
        }
        return worst;
    }

    // The samples hold the tone in coding c, and no other coding reads as it.
    static void expect_coding(const int16_t *x, unsigned ch, double fclk, Coding c)
    {
        if (c == Coding::Garbage) {
            double sum = 0, sq = 0, corr = 0, ref = 0;
            for (unsigned n = 0; n < kSamples; ++n) {
                const double s = std::sin(2 * std::numbers::pi * 1e6 * ch * n / fclk);
                sum += x[n];
                sq += static_cast<double>(x[n]) * x[n];
                corr += x[n] * s;
                ref += s * s;
            }
            // Uniform words: rms 65536 / sqrt(12), no trace of the tone.
            EXPECT_NEAR(std::sqrt(sq / kSamples), 18919, 1000);
            EXPECT_NEAR(sum / kSamples, 0, 1500);
            EXPECT_LT(std::fabs(corr / ref), 0.3 * kAmplitude);  // about 7 standard errors
            return;
        }
        for (Coding other : {Coding::Twos, Coding::OffsetBinary, Coding::Gray, Coding::InvertedTwos}) {
            if (other == c)
                EXPECT_LE(misfit(x, ch, fclk, other), 1.0) << "channel " << ch;
            else
                EXPECT_GT(misfit(x, ch, fclk, other), 1000.0) << "channel " << ch;
        }
    }
};

TEST_F(AdcData, OutputModeInEffectCodesTheSamples)
{
    auto with = [](std::vector<uint32_t> a, const std::vector<uint32_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char *what;
        std::vector<uint32_t> words;  // on the ADC interface, before the capture
        Coding coding;
    };
    const Case cases[] = {
        {"the library's initialisation", library_words(0), Coding::Twos},
        {"no initialisation: the power-up format", {}, Coding::OffsetBinary},
        {"transfer left out", {0x1441, 0x1600, 0x1700, 0x1800}, Coding::OffsetBinary},
        {"transfer word with bit 0 clear", {0x1441, 0xFF00}, Coding::OffsetBinary},
        {"transfer sent to another chip", {0x1441, 0x0100FF01}, Coding::OffsetBinary},
        {"format written after the transfer", {0xFF01, 0x1441}, Coding::OffsetBinary},
        {"format word for offset binary", {0x1440, 0xFF01}, Coding::OffsetBinary},
        {"format word for Gray code", {0x1442, 0xFF01}, Coding::Gray},
        {"invert bit set", {0x1445, 0xFF01}, Coding::InvertedTwos},
        {"reserved format", {0x1443, 0xFF01}, Coding::Garbage},
        {"a later transfer takes the last word", {0x1440, 0xFF01, 0x1441, 0xFF01}, Coding::Twos},
        {"the library's words sent twice", with(library_words(0), library_words(0)), Coding::Twos},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        send(c.words);
        const auto x = capture(2);
        ASSERT_EQ(x.size(), 2u * kSamples);
        expect_coding(x.data(), 1, 250e6, c.coding);
        expect_coding(x.data() + kSamples, 2, 250e6, c.coding);  // the same chip's second channel
        remount({});
        simboard().set_ad9510_ratio([] { return 1u; });
    }
}

TEST_F(AdcData, EachChipCodesOnlyItsOwnTwoChannels)
{
    for (unsigned skipped = 0; skipped < 5; ++skipped) {
        SCOPED_TRACE("chip " + std::to_string(skipped) + " not initialised");
        for (unsigned inst = 0; inst < 5; ++inst)
            if (inst != skipped)
                send(library_words(inst));
        const auto x = capture(10);
        ASSERT_EQ(x.size(), 10u * kSamples);
        for (unsigned ch = 1; ch <= 10; ++ch)
            expect_coding(x.data() + (ch - 1) * kSamples, ch, 250e6,
                          (ch - 1) / 2 == skipped ? Coding::OffsetBinary : Coding::Twos);
        remount({});
        simboard().set_ad9510_ratio([] { return 1u; });
    }
}

TEST_F(AdcData, ClockAboveTheGradeGarblesTheSamples)
{
    struct Case {
        uint8_t id, grade;
        double fclk;
        bool valid;
    };
    for (const Case &c : {
             Case{0x82, 0x00, 250e6, true},  // at the maximum
             Case{0x82, 0x00, 283.5e6, false},
             Case{0x82, 0x00, 250000001, false},
             Case{0x82, 0x10, 210e6, true},
             Case{0x82, 0x10, 250e6, false},
             Case{0x82, 0xDF, 211e6, false},  // grade 1 (bits 5..4): 210 MHz
             Case{0x82, 0x30, 170e6, true},
             Case{0x82, 0x30, 200e6, false},
             Case{0x32, 0x10, 125e6, true},
             Case{0x32, 0x10, 125000001, false},
             Case{0x32, 0x20, 122.88e6, false},
             Case{0x32, 0x30, 80e6, true},
             Case{0x32, 0x30, 100e6, false},
             Case{0x82, 0x20, 283.5e6, true},  // no listed maximum: no limit
             Case{0x77, 0x00, 283.5e6, true},
         }) {
        SCOPED_TRACE(testing::Message() << std::hex << "id 0x" << unsigned{c.id} << " grade 0x"
                                        << unsigned{c.grade} << std::dec << " at " << c.fclk << " Hz");
        board().locked([&] {
            simboard().adcs().set_chip_id(c.id);
            simboard().adcs().set_chip_grade(c.grade);
        });
        simboard().set_si5326_output_hz([hz = c.fclk] { return hz; });
        for (unsigned inst = 0; inst < 5; ++inst)
            send(library_words(inst));
        const auto x = capture(4, 0x53F);
        ASSERT_EQ(x.size(), 4u * kSamples);
        for (unsigned ch = 1; ch <= 4; ++ch)
            expect_coding(x.data() + (ch - 1) * kSamples, ch, c.fclk,
                          c.valid ? Coding::Twos : Coding::Garbage);
        // Only the clock was wrong: the same chips at 80 MHz deliver again.
        simboard().set_si5326_output_hz([] { return 80e6; });
        const auto y = capture(1, 0x53F);
        ASSERT_EQ(y.size(), size_t{kSamples});
        expect_coding(y.data(), 1, 80e6, Coding::Twos);
    }
}

TEST_F(AdcData, GarbageIsTheSameInEveryReadOfOneCapture)
{
    simboard().set_si5326_output_hz([] { return 283.5e6; });
    const auto x = capture(1, 0x53F);
    ASSERT_EQ(x.size(), size_t{kSamples});
    std::vector<int16_t> part(100);
    ASSERT_EQ(pread(fd, part.data(), 200, 2 * 1000), 200);
    EXPECT_EQ(part, std::vector<int16_t>(x.begin() + 1000, x.begin() + 1100));
}

// ---- the external trigger's routing ----

class ExternalTrigger : public AdcData {
protected:
    sim::BoardSettings settings() override
    {
        sim::BoardSettings s;
        s.acquisition.read_wait_limit = 300ms;
        return s;
    }
};

TEST_F(ExternalTrigger, ComesOnlyWhenRegister0x13Routes)
{
    struct Case {
        const char *what;
        bool write_0x13;
        uint32_t value;
        bool completes;
    };
    for (const Case &c : {
             Case{"0x13 left alone", false, 0, false},
             Case{"0x13 without bit 8", true, 0x0FF, false},
             Case{"0x13 with bit 9 instead", true, 0x200, false},
             Case{"0x13 <- 0x100, as the setup writes it", true, 0x100, true},
             Case{"0x13 with bit 8 among others", true, 0xFFFFFFFF, true},
         }) {
        SCOPED_TRACE(c.what);
        for (unsigned inst = 0; inst < 5; ++inst)
            send(library_words(inst));
        if (c.write_0x13) {
            ASSERT_EQ(zentuWriteReg(fd, 0x13, c.value), 0);
        }
        ASSERT_EQ(zentuWriteReg(fd, 0x11, 0xBFF), 0);  // external trigger on
        const auto x = capture(1);
        if (c.completes) {
            ASSERT_EQ(x.size(), size_t{kSamples});
            expect_coding(x.data(), 1, 250e6, Coding::Twos);
        } else {
            EXPECT_TRUE(x.empty());
            EXPECT_EQ(errno, EIO);
            EXPECT_TRUE(simboard().acquisition().in_progress());
            EXPECT_FALSE(simboard().acquisition().fire_external_trigger())
                << "a trigger pulse does not reach it";
            EXPECT_TRUE(simboard().acquisition().in_progress());
        }
        remount(settings());
        simboard().set_ad9510_ratio([] { return 1u; });
    }
}

TEST_F(ExternalTrigger, RoutingIsTakenAtTheArm)
{
    for (unsigned inst = 0; inst < 5; ++inst)
        send(library_words(inst));
    ASSERT_EQ(zentuWriteReg(fd, 0x11, 0xBFF), 0);
    ASSERT_EQ(zentuWriteReg(fd, 0x40, 0x3F), 0);
    ASSERT_EQ(zentuSetCount(fd, 0x1, kSamples), 0);
    ASSERT_EQ(zentuArm(fd, 0), 0);
    ASSERT_EQ(zentuWriteReg(fd, 0x13, 0x100), 0);  // too late for this acquisition
    std::vector<int16_t> x(kSamples);
    EXPECT_EQ(pread(fd, x.data(), 2 * kSamples, 0), -1);
    EXPECT_EQ(errno, EIO);
    ASSERT_EQ(zentuArm(fd, 0), 0);
    EXPECT_EQ(pread(fd, x.data(), 2 * kSamples, 0), 2 * kSamples);
    expect_coding(x.data(), 1, 250e6, Coding::Twos);
}

// The library's own sequence, end to end: setup with the external trigger,
// count, arm, read.
TEST_F(ExternalTrigger, LibrarySetupCapturesTwosComplement)
{
    simboard().set_ad9510_ratio(nullptr);  // the AD9510s as the setup programs them
    Capture cap;
    ASSERT_EQ(zentuSetup(fd, nullptr, 0xFFFFFFFF, 1), 0);
    ASSERT_EQ(zentuSetCount(fd, sis8300BuildChannelSel(1, 10), kSamples), 0);
    ASSERT_EQ(zentuArm(fd, 0), 0);
    std::vector<int16_t> x(10 * kSamples);
    ASSERT_EQ(pread(fd, x.data(), 2 * x.size(), 0), static_cast<ssize_t>(2 * x.size()))
        << std::strerror(errno);
    for (unsigned ch = 1; ch <= 10; ++ch)
        expect_coding(x.data() + (ch - 1) * kSamples, ch, 250e6, Coding::Twos);
    EXPECT_NE(cap.err().find("Digitizer clock:       250000000Hz\n"), std::string::npos);
}

}  // namespace
}  // namespace zentu::test
