// Raw words for the ADC serial interface register (0x48), for tests that
// stand in for the setup's ADC initialisation.
#pragma once

#include <cstdint>

#include "zentu.h"

namespace zentu::test {

inline constexpr uint32_t kRegAdc = 0x48;

inline uint32_t adc_write_word(unsigned inst, unsigned reg, unsigned value)
{
    return inst << 24 | reg << 8 | value;
}

// Output mode 0x14 <- mode on chips 0..chips-1, each taken over by a
// transfer; 0x01 is two's complement, as the setup leaves the chips.
inline bool set_adc_mode(int fd, uint8_t mode = 0x01, unsigned chips = 5)
{
    for (unsigned inst = 0; inst < chips; ++inst)
        if (zentuWriteReg(fd, kRegAdc, adc_write_word(inst, 0x14, mode)) != 0 ||
            zentuWriteReg(fd, kRegAdc, adc_write_word(inst, 0xFF, 0x01)) != 0)
            return false;
    return true;
}

}  // namespace zentu::test
