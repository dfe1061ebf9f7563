// The request sequences of the clock-tree and ADC routines, as the board
// sees them, for tests that follow whole bring-up traces.  Reads are kept
// without their values (the chips decide those); see requests().
#pragma once

#include <vector>

#include "board_fixture.h"

namespace zentu::test {

using Trace = std::vector<TraceEntry>;

// The trace with the values of reads cleared.
Trace requests(Trace t);

// ad9510_setup of instance inst with divider word clkhl: 22 words on 0x41.
void add_ad9510_setup(Trace &t, unsigned inst, unsigned clkhl);
// One ADC command on 0x48 and its drain, with an interface that is never busy.
void add_adc_command(Trace &t, uint32_t word);
// An ADC register read of instance 0: command, drain, data.
void add_adc_read(Trace &t, unsigned reg);
// adc_setup of one instance.
void add_adc_setup(Trace &t, unsigned inst);
// The tap delay word and its one poll.
void add_tap_delay(Trace &t, uint32_t word);

}  // namespace zentu::test
