// The planner over a fixed sweep of wanted frequencies, references and
// bandwidths in both modes, condensed into one digest of every record,
// result and message.  The constant below was taken from the 64-bit build;
// the 32-bit build (unsigned long of 32 bits, x87 long double on a 32-bit
// stack, no compiler 128-bit type) must reproduce it exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "capture.h"
#include "zentu.h"

namespace zentu::test {
namespace {

// FNV-1a over 64-bit words and the bytes of strings.
class Digest {
public:
    void add(uint64_t v)
    {
        for (int i = 0; i < 8; ++i)
            byte(static_cast<uint8_t>(v >> (8 * i)));
    }
    void add(const std::string &s)
    {
        add(s.size());
        for (char c : s)
            byte(static_cast<uint8_t>(c));
    }
    uint64_t value() const { return h_; }

private:
    void byte(uint8_t b)
    {
        h_ ^= b;
        h_ *= 0x100000001B3u;
    }
    uint64_t h_ = 0xCBF29CE484222325u;
};

struct Sweep {
    int wb;
    unsigned long fin;
    unsigned int bw;
};

TEST(Si53xxPlanSweep, SameResultsOnEveryPlatform)
{
    const Sweep sweeps[] = {
        {0, 100000000, 100},     {0, 125000000, 1000},   {0, 19440000, 8400},   {0, 2000, 60},
        {1, 250000000, 1200000}, {1, 100000000, 150000}, {1, 10000000, 500000},
    };
    Digest d;
    unsigned planned = 0, runs = 0;
    for (const Sweep &s : sweeps) {
        // Wanted outputs from 400 Hz to 1.5 GHz, 20 % apart, off round
        // numbers, plus a few round ones.
        for (double f = 400; f < 1.5e9; f *= 1.2) {
            for (uint64_t fout : {static_cast<uint64_t>(f) + 7, static_cast<uint64_t>(f / 1000) * 1000}) {
                if (fout == 0)
                    continue;
                Si5326Parms_ p{s.fin, 0, 0, 0, 0, 0, s.bw, 0, s.wb};
                Capture cap;
                const int rc = si53xx_calcParms(fout, &p, 0);
                const std::string err = cap.err();
                for (uint64_t v :
                     {fout, static_cast<uint64_t>(static_cast<int64_t>(rc)), uint64_t{p.fin}, uint64_t{p.n3},
                      uint64_t{p.n2h}, uint64_t{p.n2l}, uint64_t{p.n1h}, uint64_t{p.nc}, uint64_t{p.bw},
                      static_cast<uint64_t>(int64_t{p.bwsel}), static_cast<uint64_t>(int64_t{p.wb})})
                    d.add(v);
                d.add(err);
                EXPECT_EQ(cap.out(), "");
                planned += rc == 0;
                ++runs;
            }
        }
    }
    // Enough of the sweep must plan for the digest to mean something.
    EXPECT_GT(planned, runs / 3);
    EXPECT_EQ(d.value(), 0xD4D598B24E176D9Eu) << std::hex << "digest 0x" << d.value() << std::dec << " of "
                                              << runs << " runs, " << planned << " planned";
}

}  // namespace
}  // namespace zentu::test
