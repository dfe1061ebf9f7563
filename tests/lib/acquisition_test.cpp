// Channel selection and acquisition control through the device file: the
// selector builder and validator, the sample count and layout, arming, the
// simulation amplitudes, the QSPI word, and a capture read back end to end.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "ad9510.h"
#include "adc_words.h"
#include "board_fixture.h"
#include "zentu.h"

namespace zentu::test {
namespace {

// Each test makes a library call on the simulated board, then compares the requests it sent, the
// text it printed and its result with exact expectations. The register tests preload values and
// inject faults, so they also fix the order of requests and what happens after a failure. The
// end-to-end tests put the pieces together: dividers, ADC mode and clock routing come first, then
// the count, then arming, then the read. A selector holds one channel per 4 bits, lowest first,
// and ends at the first 0; that order decides where each channel's samples land.
constexpr uint32_t kTenChannelFw = 0x1A02;
constexpr uint32_t kEightChannelFw = 0x2401;

using Sel = Sis8300ChannelSel;
using Trace = std::vector<TraceEntry>;

// Expected trace entry for an arm request: it has no register, so the offset is 0 and the word
// sits in the data field.
TraceEntry Arm(uint32_t word, int err = 0)
{
    return {Req::Arm, 0, word, err};
}
// The trace keeps just the first of the four amplitudes, as its unsigned bit pattern; tests that
// care about the others read them back from the board.
TraceEntry Sim(int32_t first, int err = 0)
{
    return {Req::Sim, 0, static_cast<uint32_t>(first), err};
}

// The QSPI call takes its descriptor disguised as a pointer. Widening through intptr_t keeps the
// sign, so -1 arrives as -1 too.
const void *qspi_device(int fd)
{
    return reinterpret_cast<const void *>(static_cast<intptr_t>(fd));
}

// The first channel goes into the lowest 4 bits: 3..3 gives 0x3 and 1..10 gives 0xA987654321. Both
// arguments are cut to 4 bits before they are compared, so 0x12345678..0x1234567A means 8..10 and
// gives 0xA98. A start of 0 or an end below the start gives the empty selector.
TEST(BuildChannelSel, RangesAndArgumentsModulo16)
{
    struct Case {
        unsigned start, end;
        Sel want;
    };
    for (auto c : {
             Case{1, 10, 0xA987654321},
             Case{3, 3, 0x3},
             Case{1, 15, 0xFEDCBA987654321},
             Case{15, 15, 0xF},
             Case{0, 5, 0},
             Case{5, 3, 0},
             Case{0, 0, 0},
             Case{17, 20, 0x4321},  // 1..4
             Case{16, 20, 0},       // start 0
             Case{2, 18, 0x2},      // end 2
             Case{1, 16, 0},        // end 0, below start
             Case{0xFFFFFFFF, 0xFFFFFFFF, 0xF},
             Case{0x12345678, 0x1234567A, 0xA98},
         }) {
        EXPECT_EQ(sis8300BuildChannelSel(c.start, c.end), c.want) << c.start << ".." << c.end;
    }
}

using ValidateSel = BoardTest;

// Positions in the messages count from 0 at the lowest 4 bits. In 0x3223 the first entry, 3, meets
// its twin at position 3 before the pair of 2s is looked at. The upper limit, 8 or 10, follows
// from the firmware word poked in for each case.
TEST_F(ValidateSel, TableOnBothFirmwareVariants)
{
    struct Case {
        Sel sel;
        uint32_t fw;
        int result;
        const char *msg;
    };
    const char *const ok = "";
    for (auto c : {
             Case{0, kTenChannelFw, 0, ok},
             Case{0, kEightChannelFw, 0, ok},
             Case{0xA987654321, kTenChannelFw, 0, ok},
             Case{0x87654321, kEightChannelFw, 0, ok},
             Case{0x9A, kTenChannelFw, 0, ok},
             Case{0x91, kTenChannelFw, 0, ok},
             Case{0xB21, kTenChannelFw, -1, "channel # 11 in selector pos 2 too big (1..10)\n"},
             Case{0x91, kEightChannelFw, -1, "channel # 9 in selector pos 1 too big (1..8)\n"},
             Case{0xA1, kEightChannelFw, -1, "channel # 10 in selector pos 1 too big (1..8)\n"},
             Case{0xA987654321, kEightChannelFw, -1, "channel # 9 in selector pos 8 too big (1..8)\n"},
             Case{0xFEDCBA987654321, kTenChannelFw, -1, "channel # 11 in selector pos 10 too big (1..10)\n"},
             Case{0xF, kTenChannelFw, -1, "channel # 15 in selector pos 0 too big (1..10)\n"},
             Case{0x121, kTenChannelFw, -1, "channel # 1 duplicated in selector pos 2\n"},
             Case{0x1111111111111111, kTenChannelFw, -1, "channel # 1 duplicated in selector pos 1\n"},
             // An earlier entry's duplicate scan comes before the range test of later positions...
             Case{0x1B1, kTenChannelFw, -1, "channel # 1 duplicated in selector pos 2\n"},
             Case{0x191, kEightChannelFw, -1, "channel # 1 duplicated in selector pos 2\n"},
             // ...and before the scans of later entries, so the first entry's twin is reported.
             Case{0x3223, kTenChannelFw, -1, "channel # 3 duplicated in selector pos 3\n"},
             // An entry's own range test comes before its duplicate scan.
             Case{0xB1B, kTenChannelFw, -1, "channel # 11 in selector pos 0 too big (1..10)\n"},
             // Entries after the first 0 play no part.
             Case{0x5055, kTenChannelFw, -1, "channel # 5 duplicated in selector pos 1\n"},
             Case{0x5005, kTenChannelFw, 0, ok},
             Case{0x1021, kTenChannelFw, 0, ok},
             Case{0xB01, kTenChannelFw, 0, ok},
             Case{0x1000000000000002, kTenChannelFw, 0, ok},
         }) {
        board().poke(0x00, c.fw);
        Capture cap;
        EXPECT_EQ(zentuValidateSel(fd, c.sel), c.result) << std::hex << c.sel;
        EXPECT_EQ(cap.err(), c.msg) << std::hex << c.sel;
        // trace() hands over the requests gathered so far and empties the list, so each round sees
        // just its own.
        EXPECT_EQ(cap.out(), "");
        // The firmware version is read once, for every selector.
        EXPECT_EQ(trace(), Trace{R(0x00, c.fw)}) << std::hex << c.sel;
    }
}

// The descriptor is tested before the selector, so even the empty selector, which is otherwise
// valid, is refused here.
TEST_F(ValidateSel, NegativeDescriptorReadsNothing)
{
    for (int bad : {-1, INT_MIN}) {
        Capture cap;
        EXPECT_EQ(zentuValidateSel(bad, 0x321), -1);
        EXPECT_EQ(zentuValidateSel(bad, 0), -1);
        EXPECT_EQ(cap.err(), times(2, "zentuValidateSel(): invalid file descriptor\n"));
        EXPECT_EQ(cap.out(), "");
    }
    EXPECT_TRUE(trace().empty());
}

TEST_F(ValidateSel, FailedFirmwareReadFailsTheCallAfterTheTestRan)
{
    // The board holds 8-channel firmware, yet the message below names the range 1..10, which shows
    // that the limit came from the failed read's 0.
    board().poke(0x00, kEightChannelFw);
    board().fail_register(0x00, ENXIO);
    Capture cap;
    // The failed read yields 0, which is 10-channel firmware: channel 9
    // passes the test, channel 11 does not.
    errno = 0;
    EXPECT_EQ(zentuValidateSel(fd, 0x91), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(zentuValidateSel(fd, 0xB1), -1);
    EXPECT_EQ(cap.err(),
              read_error(ENXIO) + read_error(ENXIO) + "channel # 11 in selector pos 1 too big (1..10)\n");
    board().clear_faults();
    EXPECT_EQ(zentuValidateSel(fd, 0x81), 0);
}

using SetCount = BoardTest;

// Lengths and starts are in units of 16 samples. For 1024 samples the length register 0x12A gets
// 1024/16 - 1 = 63, and the selected channels start at 0, 64, 128 in selector order, each in
// register 0x11F plus its channel number. In 0x11 a selected channel's bit is cleared and the
// other bits among the low ten are set: selector 0x13 turns 0xBFF into 0xBFA, with bit 11 kept.
TEST_F(SetCount, WritesLengthStartsAndChannelBitsInOrder)
{
    struct Case {
        Sel sel;
        unsigned nsmpl;
        uint32_t fw, ctl_before;
        Trace writes;  // after the firmware read
    };
    // 0x100000 samples are 65536 units, so channel 10 starts at 9 * 65536. With all ten selected,
    // the low ten bits of 0x11 end up 0.
    auto all_ten = [] {
        Trace t{W(0x12A, 65535), R(0x11, 0x3FF)};
        for (uint32_t ch = 1; ch <= 10; ++ch)
            t.push_back(W(0x11F + ch, (ch - 1) * 65536));
        t.push_back(W(0x11, 0));
        return t;
    };
    for (const auto &c : {
             Case{0x321,
                  1024,
                  kTenChannelFw,
                  0x3FF,
                  {W(0x12A, 63), R(0x11, 0x3FF), W(0x120, 0), W(0x121, 64), W(0x122, 128), W(0x11, 0x3F8)}},
             Case{0x13,
                  1024,
                  kTenChannelFw,
                  0xBFF,
                  {W(0x12A, 63), R(0x11, 0xBFF), W(0x122, 0), W(0x120, 64), W(0x11, 0xBFA)}},
             // Empty selector: the length, and every channel bit set.
             Case{0, 1024, kTenChannelFw, 0, {W(0x12A, 63), R(0x11, 0), W(0x11, 0x3FF)}},
             // Any order; bits above 9 kept as read.
             Case{0x2A71,
                  16,
                  kTenChannelFw,
                  0xFFFFF000,
                  {W(0x12A, 0), R(0x11, 0xFFFFF000), W(0x120, 0), W(0x126, 1), W(0x129, 2), W(0x121, 3),
                   W(0x11, 0xFFFFF1BC)}},
             Case{0x5005,
                  32,
                  kTenChannelFw,
                  0x3FF,
                  {W(0x12A, 1), R(0x11, 0x3FF), W(0x124, 0), W(0x11, 0x3EF)}},
             Case{0x87654321,
                  0x100,
                  kEightChannelFw,
                  0x3FF,
                  {W(0x12A, 15), R(0x11, 0x3FF), W(0x120, 0), W(0x121, 16), W(0x122, 32), W(0x123, 48),
                   W(0x124, 64), W(0x125, 80), W(0x126, 96), W(0x127, 112), W(0x11, 0x300)}},
             Case{0xA987654321, 0x100000, kTenChannelFw, 0x3FF, all_ten()},
             Case{0x21,
                  0xFFFFFFF0,
                  kTenChannelFw,
                  0x3FF,
                  {W(0x12A, 0x0FFFFFFE), R(0x11, 0x3FF), W(0x120, 0), W(0x121, 0x0FFFFFFF), W(0x11, 0x3FC)}},
         }) {
        // The control word is poked fresh each round because the previous call has rewritten it,
        // and the expected write depends on the value read.
        board().poke(0x00, c.fw);
        board().poke(0x11, c.ctl_before);
        board().clear_trace();
        Capture cap;
        EXPECT_EQ(zentuSetCount(fd, c.sel, c.nsmpl), 0) << std::hex << c.sel;
        Trace want{R(0x00, c.fw)};
        want.insert(want.end(), c.writes.begin(), c.writes.end());
        EXPECT_EQ(trace(), want) << std::hex << c.sel << " " << std::dec << c.nsmpl;
        EXPECT_EQ(cap.err(), "");
        EXPECT_EQ(cap.out(), "");
    }
}

// A count must be a nonzero multiple of 16: 1000 leaves 8 over and 1047 leaves 7. A bad count ends
// the call before any request, which is why a duplicate selector with 1000 samples prints nothing,
// while the same selector with 1024 is read against the firmware and reported.
TEST_F(SetCount, RefusalsWriteNoRegister)
{
    struct Case {
        Sel sel;
        unsigned nsmpl;
        Trace reads;
        const char *msg;
    };
    const Trace none;
    const Trace fw{R(0x00, kTenChannelFw)};
    for (const auto &c : {
             Case{0x321, 1000, none, ""},
             Case{0x321, 0, none, ""},
             Case{0x321, 1, none, ""},
             Case{0x321, 8, none, ""},
             Case{0x321, 1032 + 15, none, ""},
             Case{0x321, 0xFFFFFFFF, none, ""},
             Case{0, 0, none, ""},
             // The count is tested before the selector.
             Case{0x121, 1000, none, ""},
             Case{0x121, 1024, fw, "channel # 1 duplicated in selector pos 2\n"},
             Case{0xB21, 1024, fw, "channel # 11 in selector pos 2 too big (1..10)\n"},
         }) {
        board().poke(0x11, 0x3FF);
        // 0x55 is a marker: no accepted count is used here, so finding it unchanged shows that the
        // length was not written.
        board().poke(0x12A, 0x55);
        Capture cap;
        EXPECT_EQ(zentuSetCount(fd, c.sel, c.nsmpl), -1) << std::hex << c.sel << " " << std::dec << c.nsmpl;
        EXPECT_EQ(trace(), c.reads) << std::hex << c.sel << " " << std::dec << c.nsmpl;
        EXPECT_EQ(cap.err(), c.msg);
        EXPECT_EQ(cap.out(), "");
        EXPECT_EQ(board().peek(0x12A), 0x55u);
    }
    // The count is valid here, so the call gets as far as the selector test, whose message names
    // the validator.
    Capture cap;
    EXPECT_EQ(zentuSetCount(-1, 0x321, 1024), -1);
    EXPECT_EQ(cap.err(), "zentuValidateSel(): invalid file descriptor\n");
    EXPECT_TRUE(trace().empty());
}

TEST_F(SetCount, FailedRequestsAreReportedTheSequenceGoesOnAndTheCallFails)
{
    // Bit 11 is set beforehand to show its loss: the failed read counts as 0, so the word written
    // back is 0x3F8 and not 0xBF8.
    board().poke(0x11, 0xBFF);
    board().fail_register(0x121, EIO);
    board().fail_register(0x11, EACCES);
    Capture cap;
    errno = 0;
    EXPECT_EQ(zentuSetCount(fd, 0x321, 1024), -1);
    EXPECT_EQ(errno, EACCES);  // the first failure's, not the last one's
    // The failed read of 0x11 yields 0: the value written back is built on it.
    EXPECT_EQ(trace(), (Trace{R(0x00, kTenChannelFw), W(0x12A, 63), R(0x11, 0, EACCES), W(0x120, 0),
                              W(0x121, 64, EIO), W(0x122, 128), W(0x11, 0x3F8, EACCES)}));
    EXPECT_EQ(cap.err(), read_error(EACCES) + write_error(EIO) + write_error(EACCES));
}

// The seven requests are the firmware read, the length, the read of 0x11, three channel starts and
// the write of 0x11. Whichever one fails, the rest are still sent.
TEST_F(SetCount, EachFailingRegisterFailsTheCall)
{
    for (uint32_t reg : {0x12Au, 0x11u, 0x120u, 0x121u, 0x122u}) {
        board().fail_register(reg, EIO);
        Capture cap;
        EXPECT_EQ(zentuSetCount(fd, 0x321, 1024), -1) << std::hex << reg;
        EXPECT_EQ(trace().size(), 7u) << std::hex << reg;
        board().clear_faults();
        // Nothing of the fault is left for the next call.
        EXPECT_EQ(zentuSetCount(fd, 0x321, 1024), 0) << std::hex << reg;
        // Drops the requests of the good call, so that the next round counts its own seven alone.
        trace();
    }
}

// 0x321 fits both firmware variants, so the failure comes from the firmware read alone. Unlike a
// failed write later in the sequence, it ends the call before the first write.
TEST_F(SetCount, FailedSelectorTestWritesNothing)
{
    board().fail_register(0x00, ETIMEDOUT);
    Capture cap;
    errno = 0;
    EXPECT_EQ(zentuSetCount(fd, 0x321, 1024), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(trace(), Trace{R(0x00, 0, ETIMEDOUT)});
    EXPECT_EQ(cap.err(), read_error(ETIMEDOUT));
}

using ArmAndSim = BoardTest;

// Kinds 0, 1 and 2 map to the words 2, 16 and 17; the other kinds tried, negative ones included,
// give 1. Passing 16 or 17 as a kind therefore does not send that word.
TEST_F(ArmAndSim, ArmWords)
{
    struct Case {
        int kind;
        uint32_t word;
    };
    std::vector<uint32_t> sent;
    for (auto c : {Case{0, 2}, Case{1, 16}, Case{2, 17}, Case{3, 1}, Case{-1, 1}, Case{16, 1}, Case{17, 1},
                   Case{INT_MIN, 1}, Case{INT_MAX, 1}}) {
        Capture cap;
        EXPECT_EQ(zentuArm(fd, c.kind), 0) << c.kind;
        EXPECT_EQ(trace(), Trace{Arm(c.word)}) << c.kind;
        EXPECT_EQ(cap.err() + cap.out(), "");
        sent.push_back(c.word);
    }
    // The trace shows what was sent; this checks that the simulated acquisition received the same
    // words in the same order.
    EXPECT_EQ(simboard().acquisition().arm_commands(), sent);
}

// The library prints nothing here and leaves errno as the request set it. The call on -1 never
// reaches the board, so the trace holds one entry for the two calls.
TEST_F(ArmAndSim, ArmPassesTheRequestResultOn)
{
    board().fail_kind(Req::Arm, EBUSY);
    Capture cap;
    errno = 0;
    EXPECT_EQ(zentuArm(fd, 1), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(zentuArm(-1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(cap.err() + cap.out(), "");
    EXPECT_EQ(trace(), Trace{Arm(16, EBUSY)});
}

// Each number is padded to at least five places and grows beyond that, as INT32_MIN shows. A quiet
// value other than 0, negative included, drops the line but not the request.
TEST_F(ArmAndSim, SimAmplitudesLineAndRequest)
{
    struct Case {
        int32_t a, b, c, d;
        int quiet;
        const char *line;
    };
    for (auto c : {
             Case{1, -2, 123456, -99999, 0, "Setting SIM:     1    -2 123456 -99999\n"},
             Case{0, 0, 0, 0, 0, "Setting SIM:     0     0     0     0\n"},
             Case{INT32_MIN, INT32_MAX, 12345, -1234, 0, "Setting SIM: -2147483648 2147483647 12345 -1234\n"},
             Case{7, 8, 9, 10, 1, ""},
             Case{-7, -8, -9, -10, -1, ""},
         }) {
        Capture cap;
        zentuSetSim(fd, c.a, c.b, c.c, c.d, c.quiet);
        EXPECT_EQ(cap.out(), c.line);
        EXPECT_EQ(cap.err(), "");
        EXPECT_EQ(trace(), Trace{Sim(c.a)});
        const std::array<int32_t, 4> want{c.a, c.b, c.c, c.d};
        // The amplitudes are checked at both ends, in the request as the device received it and in
        // the simulated acquisition that acts on it, because the trace entry covers just the
        // first.
        EXPECT_EQ(board().sim_amplitudes(), want);
        auto kept = simboard().acquisition().sim_amplitudes();
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(*kept, want);
    }
}

// The line is printed even though the request fails, so it is no proof that the amplitudes took
// effect. The second call is quiet and has a bad descriptor, so it adds neither a line nor a trace
// entry.
TEST_F(ArmAndSim, FailedSimRequestIsNotReported)
{
    board().fail_kind(Req::Sim, EIO);
    Capture cap;
    zentuSetSim(fd, 1, 2, 3, 4, 0);
    zentuSetSim(-1, 1, 2, 3, 4, 1);
    EXPECT_EQ(cap.out(), "Setting SIM:     1     2     3     4\n");
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(trace(), Trace{Sim(1, EIO)});
    EXPECT_FALSE(simboard().acquisition().sim_amplitudes().has_value());
}

using Qspi = BoardTest;

// A negative data_out skips the write and a null pointer skips the read; with both, nothing is
// sent and the result is 0. The caller gets the low 16 bits of register 0x400: 0xABCD1234 reads as
// 0x1234, and 0x7FFFFFFF, once written, as 0xFFFF.
TEST_F(Qspi, WriteAndReadCases)
{
    struct Case {
        int data_out;
        bool read;
        Trace want;
        uint16_t in_after;  // 0xEEEE: untouched
    };
    const uint32_t held = 0xABCD1234;
    for (const auto &c : {
             Case{-1, false, {}, 0xEEEE},
             Case{INT_MIN, false, {}, 0xEEEE},
             Case{-1, true, {R(0x400, held)}, 0x1234},
             Case{INT_MIN, true, {R(0x400, held)}, 0x1234},
             Case{0x1234, false, {W(0x400, 0x1234)}, 0xEEEE},
             Case{0, true, {W(0x400, 0), R(0x400, 0)}, 0},
             Case{0x7FFFFFFF, true, {W(0x400, 0x7FFFFFFF), R(0x400, 0x7FFFFFFF)}, 0xFFFF},
         }) {
        board().poke(0x400, held);
        uint16_t in = 0xEEEE;
        Capture cap;
        EXPECT_EQ(zentuQspiWriteRead(qspi_device(fd), c.data_out, c.read ? &in : nullptr), 0) << c.data_out;
        EXPECT_EQ(trace(), c.want) << c.data_out << " " << c.read;
        EXPECT_EQ(in, c.in_after);
        EXPECT_EQ(cap.err() + cap.out(), "");
    }
    // No request at all: not even a bad descriptor is noticed.
    EXPECT_EQ(zentuQspiWriteRead(qspi_device(-1), -1, nullptr), 0);
}

// On failure the caller's word must keep its old value, so it is preset to 0xEEEE, which differs
// from the 0x1111 held in the register.
TEST_F(Qspi, FailedRequestsGiveMinusOneSilently)
{
    struct Case {
        Req failing;
        int data_out;
        Trace want;
    };
    for (const auto &c : {
             Case{Req::Write, 5, {W(0x400, 5, EIO)}},  // no read after a failed write
             Case{Req::Read, 5, {W(0x400, 5), R(0x400, 0, EIO)}},
             Case{Req::Read, -1, {R(0x400, 0, EIO)}},
         }) {
        board().poke(0x400, 0x1111);
        board().fail_kind(c.failing, EIO);
        uint16_t in = 0xEEEE;
        Capture cap;
        errno = 0;
        EXPECT_EQ(zentuQspiWriteRead(qspi_device(fd), c.data_out, &in), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(in, 0xEEEE);
        EXPECT_EQ(trace(), c.want);
        EXPECT_EQ(cap.err() + cap.out(), "");
        board().clear_faults();
    }
    uint16_t in = 0xEEEE;
    EXPECT_EQ(zentuQspiWriteRead(qspi_device(-1), -1, &in), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(in, 0xEEEE);
}

// ---- end to end: count, arm, read ----

// Channel ch carries a tone of (ch + 2) * 200 kHz around an offset of
// 1000 * ch, so that each block of samples tells its channel and the clock.
class EndToEnd : public BoardTest {
protected:
    sim::BoardSettings settings() override
    {
        sim::BoardSettings s;
        for (unsigned ch = 1; ch <= 10; ++ch)
            s.acquisition.tones[ch - 1] = {frequency(ch), 2000, 1000.0 * ch, 0, 0};
        return s;
    }
    // From 600 kHz on channel 1 to 2.4 MHz on channel 10, no two alike, so a swapped block fails
    // on its period as well as its offset.
    static double frequency(unsigned ch) { return (ch + 2) * 200e3; }

    // The position and count are in samples, while the file offset is in bytes, hence the
    // doubling. The loop accepts short reads. On an error or end of file it records a failure and
    // returns a vector of full size with zeros in the part not read, so callers can still index
    // it.
    std::vector<int16_t> read_samples(uint64_t first, size_t count)
    {
        std::vector<int16_t> v(count);
        auto *p = reinterpret_cast<char *>(v.data());
        size_t want = count * 2, got = 0;
        while (got < want) {
            ssize_t n = pread(fd, p + got, want - got, static_cast<off_t>(first * 2 + got));
            if (n <= 0) {
                ADD_FAILURE() << "pread: " << n << " " << std::strerror(errno);
                break;
            }
            got += static_cast<size_t>(n);
        }
        return v;
    }
};

// Mean distance between rising crossings of the offset, in samples, each
// crossing placed by linear interpolation.
double measured_period(const int16_t *x, size_t n, double offset)
{
    // -1 marks that no crossing has been seen; a real position is at least 0.
    double first = -1, last = -1;
    long crossings = 0;
    for (size_t i = 1; i < n; ++i)
        if (x[i - 1] < offset && x[i] >= offset) {
            // With 998 at sample 4, 1002 at sample 5 and an offset of 1000, the crossing lies at 4
            // + 2/4 = 4.5. The condition above ensures that the second value is larger, so the
            // divisor is never 0.
            double at = static_cast<double>(i - 1) + (offset - x[i - 1]) / (x[i] - x[i - 1]);
            if (first < 0)
                first = at;
            last = at;
            ++crossings;
        }
    // n crossings enclose n - 1 periods. Fewer than two give 0, which lies outside the tolerance
    // of the callers' comparisons.
    return crossings > 1 ? (last - first) / static_cast<double>(crossings - 1) : 0;
}

TEST_F(EndToEnd, ChannelsInSelectedOrderAtTheDigitizerClock)
{
    struct Case {
        uint32_t mux;
        double si5326_hz;
        unsigned ratio;
        double fclk;
        Sel sel;
        unsigned nsmpl;
    };
    // The multiplexer word picks the clock source: with 0x3F the expected clocks are the 250 MHz
    // oscillator divided by 1 and by 5, with 0x53F the Si5326's 100 MHz divided by 4.
    for (const auto &c : {
             Case{0x3F, 0, 1, 250e6, 0x2A71, 8192},
             Case{0x53F, 100e6, 4, 25e6, 0x395, 4096},
             Case{0x3F, 0, 5, 50e6, sis8300BuildChannelSel(3, 6), 2048},
         }) {
        // The frequency is copied into the lambda, so the stored function does not refer to the
        // loop's case.
        simboard().set_si5326_output_hz([hz = c.si5326_hz] { return hz; });
        // The AD9510s set up as the bring-up leaves them, then dividing by the
        // ratio: both cycle counts summed, plus 2.
        ad9510_setup(fd, 0, AD9510_DIVIDER_DISABLED);
        ad9510_setup(fd, 1, AD9510_DIVIDER_DISABLED);
        // Ratio 4 gives 0x11, which is 1 + 1 + 2 cycles, and ratio 5 gives 0x12, which is 1 + 2 +
        // 2. The split is worked out here because zentuGet9510Clkhl returns 0x11 for 5 as well,
        // which divides by 4.
        zentuSet9510Divider(fd,
                            c.ratio == 1 ? 0xFFFFFFFFu : ((c.ratio - 2) / 2) << 4 | (c.ratio - 2 + 1) / 2);
        // Standing in for the setup: ADCs in two's complement, clock routing, all channels off.
        ASSERT_TRUE(set_adc_mode(fd));
        ASSERT_EQ(zentuWriteReg(fd, 0x40, c.mux), 0);
        ASSERT_EQ(zentuWriteReg(fd, 0x11, 0x3FF), 0);
        // Register 0x123 is channel 4's start, in units of 16 samples, so 50000 points at sample
        // 800000, far beyond any block recorded here. It has to be written before zentuSetCount:
        // the last case selects channel 4, and the call then replaces this start with 128.
        ASSERT_EQ(zentuWriteReg(fd, 0x123, 50000), 0);  // an unselected channel's start: not recorded
        ASSERT_EQ(zentuSetCount(fd, c.sel, c.nsmpl), 0);
        ASSERT_EQ(zentuArm(fd, 0), 0);

        std::vector<unsigned> order;
        // Unpacks the selector in the order the blocks lie in memory, so block k belongs to
        // order[k].
        for (Sel s = c.sel; s & 0xF; s >>= 4)
            order.push_back(static_cast<unsigned>(s & 0xF));
        // The 16 extra samples are one unit of the length register, enough to show a length that
        // is one too large.
        const auto x = read_samples(0, order.size() * c.nsmpl + 16);
        for (size_t k = 0; k < order.size(); ++k) {
            const unsigned ch = order[k];
            const int16_t *block = x.data() + k * c.nsmpl;
            const double offset = 1000.0 * ch;
            SCOPED_TRACE(testing::Message() << "fclk " << c.fclk << " block " << k << " channel " << ch);
            const double period = c.fclk / frequency(ch);
            EXPECT_NEAR(measured_period(block, c.nsmpl, offset), period, period * 1e-3);
            // Samples are whole numbers, so up to 1 count of difference is accepted. Deviations
            // are counted and tested once, which keeps a wrong clock from printing thousands of
            // failures.
            int off_by_more = 0;
            for (unsigned n = 0; n < c.nsmpl; ++n) {
                double want = offset + 2000 * std::sin(2 * std::numbers::pi * frequency(ch) * n / c.fclk);
                off_by_more += std::fabs(block[n] - want) > 1.0;
            }
            EXPECT_EQ(off_by_more, 0);
        }
        for (size_t i = order.size() * c.nsmpl; i < x.size(); ++i)
            ASSERT_EQ(x[i], 0) << "past the last channel, at sample " << i;
        for (int16_t v : read_samples(50000 * 16, 64))
            ASSERT_EQ(v, 0) << "channel 4 was not selected";
        // Each case needs memory without the last one's samples: the second expects zeros from
        // sample 12288 on, where the first recorded its data up to 32768.
        remount(settings());
    }
}

// The largest layout, 10 * 2^20 samples or 20 MiB, read back in full, and armed with kind 1 where
// the test above uses 0.
TEST_F(EndToEnd, TenChannelsOfOneMegasample)
{
    const unsigned nsmpl = 1u << 20;
    ad9510_setup(fd, 0, AD9510_DIVIDER_DISABLED);
    ad9510_setup(fd, 1, AD9510_DIVIDER_DISABLED);
    zentuSet9510Divider(fd, 0xFFFFFFFF);  // bypass: the oscillator's 250 MHz
    ASSERT_TRUE(set_adc_mode(fd));
    ASSERT_EQ(zentuWriteReg(fd, 0x40, 0x3F), 0);
    ASSERT_EQ(zentuWriteReg(fd, 0x11, 0x3FF), 0);
    ASSERT_EQ(zentuSetCount(fd, 0xA987654321, nsmpl), 0);
    ASSERT_EQ(zentuArm(fd, 1), 0);
    const auto x = read_samples(0, 10 * size_t{nsmpl});
    for (unsigned ch = 1; ch <= 10; ++ch) {
        // Widening to size_t before multiplying matches the vector's indexing.
        const int16_t *block = x.data() + (ch - 1) * size_t{nsmpl};
        EXPECT_EQ(block[0], static_cast<int>(1000 * ch)) << ch;  // sin(0): the offset
        // Channel 1 has a period of about 417 samples and so some 2500 periods in the block, which
        // allows a tolerance ten times tighter than in the shorter captures.
        const double period = 250e6 / frequency(ch);
        EXPECT_NEAR(measured_period(block, nsmpl, 1000.0 * ch), period, period * 1e-4) << ch;
    }
}

}  // namespace
}  // namespace zentu::test
