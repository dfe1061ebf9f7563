// Chip-level view of a request trace on the Si5326 serial interface
// register 0x42: the register writes and reads that its command words make.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "board.h"

namespace zentu::test {

struct ChipOp {
    bool read;
    unsigned addr;
    unsigned value; // the byte written, or the byte the read delivered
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

} // namespace zentu::test
