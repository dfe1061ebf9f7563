// What a capture file says about itself: the exact sample rate, the channel
// of each row, the clock plan, the board, the trigger, the time, and whether
// the board was simulated.  Written as JSON (sidecars, HDF5 attributes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zentu.h"

namespace zentu::kit {

struct CaptureMeta {
    // Sample rate rate_num / rate_den Hz, in lowest terms.
    uint64_t rate_num = 0, rate_den = 1;
    std::vector<unsigned> channels;      // channel number of each row
    std::string clock_source;            // "si5326" or "onboard"
    std::optional<Si5326Parms_> si5326;  // the plan programmed, with clock_source "si5326"
    unsigned ad9510_ratio = 1;
    std::optional<uint32_t> firmware_version, firmware_options;  // registers 0x00 and 0x05
    std::optional<unsigned> adc_chip_id, adc_grade;
    std::string trigger = "software";    // or "external"
    std::vector<std::string> times_utc;  // ISO 8601, one per capture
    std::string library_version, tool_version;
    bool simulated = false;
    std::vector<std::size_t> missing_captures;  // indices of repeated captures that failed

    double rate_hz() const
    {
        return rate_den ? static_cast<double>(rate_num) / static_cast<double>(rate_den) : 0;
    }
    // The rate in hertz as the title shows it: whole hertz when exact, else to the mHz.
    std::string rate_text() const;
    // Whether the exact rate lies above hz, by however little.
    bool rate_above(uint64_t hz) const
    {
        return rate_den && (rate_num / rate_den > hz || (rate_num / rate_den == hz && rate_num % rate_den));
    }
};

// The sample rate of a plan (null: the on-board oscillator) through an
// AD9510 ratio, as the library works it out: fin * N2H * N2L / (N3 * N1H *
// NC * ratio), reduced.  False, m unchanged, for what the library refuses
// (a ratio outside 1..32, a zero divider).
bool set_rate(CaptureMeta &m, const Si5326Parms_ *plan, unsigned ratio);
void set_rate(CaptureMeta &m, uint64_t num, uint64_t den);

// Now, as "YYYY-MM-DDThh:mm:ss.mmmZ".
std::string utc_now_iso8601();

// The metadata as one JSON object.
std::string meta_json(const CaptureMeta &m);
// The same without what grows capture by capture (times_utc,
// missing_captures): what holds for a whole run.
std::string run_meta_json(const CaptureMeta &m);

}  // namespace zentu::kit
