// Chip-level view of a request trace on the Si5326 serial interface
// register 0x42: the register writes and reads that its command words make.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "board.h"
#include "si5326_model.h"
#include "zentu.h"

namespace zentu::test {

struct ChipOp {
    bool read;
    unsigned addr;
    unsigned value;  // the byte written, or the byte the read delivered
    bool operator==(const ChipOp &) const = default;
};

inline ChipOp ChipW(unsigned addr, unsigned value)
{
    return {false, addr, value};
}
inline ChipOp ChipR(unsigned addr, unsigned value)
{
    return {true, addr, value};
}

inline void PrintTo(const ChipOp &op, std::ostream *os)
{
    *os << (op.read ? "R" : "W") << "(" << op.addr << ", 0x" << std::hex << op.value << std::dec << ")";
}

// Decode the successful requests on 0x42.  An address word selects a
// register; a write word writes its low byte there; read words in a row on
// one selected register make one read, whose byte is the one in the last
// idle status word read after them.
inline std::vector<ChipOp> chip_ops(const std::vector<sim::TraceEntry> &trace)
{
    std::vector<ChipOp> ops;
    unsigned addr = 0;
    bool in_read = false;
    for (const auto &e : trace) {
        if (e.reg != 0x42 || e.err)
            continue;
        if (e.kind == sim::Req::Write) {
            if (e.value & 0x8000) {
                if (!in_read)
                    ops.push_back(ChipR(addr, 0));
                in_read = true;
            } else {
                in_read = false;
                if (e.value & 0x4000)
                    ops.push_back(ChipW(addr, e.value & 0xFF));
                else
                    addr = e.value & 0xFF;
            }
        } else if (e.kind == sim::Req::Read && in_read && !(e.value & 0x80000000u)) {
            ops.back().value = e.value & 0xFF;
        }
    }
    return ops;
}

// How many reads of chip register addr the operations hold.
inline unsigned chip_reads(const std::vector<ChipOp> &ops, unsigned addr)
{
    unsigned n = 0;
    for (const auto &op : ops)
        n += op.read && op.addr == addr;
    return n;
}

// Register contents (address, byte) of complete plans, and a copy of one
// with some registers changed.
using RegList = std::vector<std::pair<unsigned, unsigned>>;

// Narrowband: 100 MHz / N3 100 x N2_HS 10 x N2_LS 500 / (N1_HS 10 x NC 2),
// BWSEL 3.
inline const RegList kNarrowPlan = {{2, 0x32},  {25, 0xC0}, {31, 0x00}, {32, 0x00}, {33, 0x01}, {34, 0x00},
                                    {35, 0x00}, {36, 0x01}, {40, 0xC0}, {41, 0x01}, {42, 0xF3}, {43, 0x00},
                                    {44, 0x00}, {45, 0x63}, {46, 0x00}, {47, 0x00}, {48, 0x63}};
// Wideband: 100 MHz / N3 1 x N2 50 / (N1_HS 10 x NC 2), BWSEL 1.
inline const RegList kWidePlan = {{2, 0x12},  {25, 0xC0}, {31, 0x00}, {32, 0x00}, {33, 0x01}, {34, 0x00},
                                  {35, 0x00}, {36, 0x01}, {40, 0xC0}, {41, 0x00}, {42, 0x32}, {43, 0x00},
                                  {44, 0x00}, {45, 0x00}, {46, 0x00}, {47, 0x00}, {48, 0x00}};

inline RegList with(RegList regs, const RegList &changes)
{
    for (auto [addr, value] : changes)
        for (auto &r : regs)
            if (r.first == addr)
                r.second = value;
    return regs;
}

// Simulated time for the Si5326 model that moves only when told to.
class ManualClock {
public:
    using Clock = sim::Si5326Model::Clock;
    // Install on the chip (call with the board's lock held).
    void attach(sim::Si5326Model &chip)
    {
        chip.set_clock([t = t_] { return Clock::time_point(Clock::duration(t->load())); });
    }
    void advance(Clock::duration d) { *t_ += d.count(); }

private:
    std::shared_ptr<std::atomic<Clock::rep>> t_ = std::make_shared<std::atomic<Clock::rep>>(1'000'000'000);
};

// Raw chip access through the Si5326 interface register, on an interface
// that is never busy: for setting up and inspecting the model without the
// library.
inline void si5326_raw_write(int fd, unsigned addr, unsigned value)
{
    EXPECT_EQ(zentuWriteReg(fd, 0x42, addr), 0);
    EXPECT_EQ(zentuWriteReg(fd, 0x42, 0x4000 | value), 0);
}
inline unsigned si5326_raw_read(int fd, unsigned addr)
{
    uint32_t v = 0;
    EXPECT_EQ(zentuWriteReg(fd, 0x42, addr), 0);
    EXPECT_EQ(zentuWriteReg(fd, 0x42, 0x8000), 0);
    EXPECT_EQ(zentuReadReg(fd, 0x42, &v), 0);
    return v & 0xFF;
}
inline void si5326_raw_program(int fd, const std::vector<std::pair<unsigned, unsigned>> &regs)
{
    for (auto [addr, value] : regs)
        si5326_raw_write(fd, addr, value);
}

}  // namespace zentu::test
