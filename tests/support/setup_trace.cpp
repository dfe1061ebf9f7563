/*
 * Appends the expected requests to the caller's trace in board order. Expected reads carry value
 * 0, so a recorded trace goes through requests() before the two are compared.
 */
#include "setup_trace.h"

namespace zentu::test {

Trace requests(Trace t)
{
    for (auto &e : t)
        if (e.kind == Req::Read)
            e.value = 0;
    return t;
}

void add_ad9510_setup(Trace &t, unsigned inst, unsigned clkhl)
{
    // Instance 1, register 0x50, value 0xFF gives 0x410050FF.
    const uint32_t chip = 0x40000000u | (inst ? 0x01000000u : 0);
    auto w = [&](unsigned a, unsigned v) { t.push_back(W(0x41, chip | a << 8 | (v & 0xFF))); };
    for (auto [a, v] : {std::pair{0x00u, 0xB0u},
                        {0x00, 0x90},
                        {0xA0, 0x01},
                        {0x3C, 0x0B},
                        {0x3D, 0x0B},
                        {0x3E, 0x0B},
                        {0x3F, 0x0B},
                        {0x40, 0x02},
                        {0x41, 0x02},
                        {0x42, 0x02},
                        {0x43, 0x02},
                        {0x45, 0x1D}})
        w(a, v);
    if (inst) {
        w(0x50, 0x00);
        w(0x51, 0xC0);
    }
    unsigned cycles = clkhl, control = 0x00;
    // Tested first because it also exceeds 0xFF; other values above 0xFF give cycles 0x00 with
    // control 0x80, while 0x11 stays 0x11 with 0x00.
    if (clkhl == 0xFFFFFFFEu) {
        cycles = 0xFF;
        control = 0x40;
    } else if (clkhl > 0xFF) {
        cycles = 0x00;
        control = 0x80;
    }
    // Four pairs for instance 0, three otherwise, as 0x50 and 0x51 are already written; either way
    // 22 words in all.
    for (unsigned a = inst ? 0x52 : 0x50; a <= 0x56; a += 2) {
        w(a, cycles);
        w(a + 1, control);
    }
    w(0x58, 0x22);
    w(0x5A, 0x01);
}

void add_adc_command(Trace &t, uint32_t word)
{
    t.push_back(W(0x48, word));
    t.push_back(R(0x48, 0));
}

void add_adc_read(Trace &t, unsigned reg)
{
    add_adc_command(t, 0x00800000u | reg << 8);
    t.push_back(R(0x48, 0));
}

void add_adc_setup(Trace &t, unsigned inst)
{
    // For instance 1 the first word is 0x01001441.
    for (uint32_t w : {0x1441u, 0x1600u, 0x1700u, 0x1800u, 0xFF01u})
        add_adc_command(t, inst << 24 | w);
}

void add_tap_delay(Trace &t, uint32_t word)
{
    t.push_back(W(0x49, word));
    t.push_back(R(0x49, 0));
}

}  // namespace zentu::test
