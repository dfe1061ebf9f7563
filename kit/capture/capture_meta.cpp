/*
 * Builds the description of a capture and turns it into JSON text. The set_rate overloads store
 * the sample rate as a fraction, which rate_text formats for people and json_text writes out as
 * integers. Both public JSON functions go through json_text and differ only in its flag, so a key
 * added there appears in both unless it is put under that flag.
 */
#include "capture/capture_meta.h"

#include "zentu_ext.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <numeric>

#include "common/json.h"

namespace zentu::kit {

void set_rate(CaptureMeta &m, uint64_t num, uint64_t den)
{
    const uint64_t g = std::gcd(num, den);
    // The gcd is 0 only when both numbers are 0, and the test keeps that case from dividing by
    // zero. For example, 250000000/2 has gcd 2 and is stored as 125000000/1.
    m.rate_num = g ? num / g : num;
    m.rate_den = g ? den / g : den;
}

bool set_rate(CaptureMeta &m, const Si5326Parms_ *plan, unsigned ratio)
{
    // The library fills locals, so a refusal leaves the old numerator and denominator together in
    // m.
    uint64_t num = 0, den = 0;
    if (zentuGetClockFraction(plan, ratio, &num, &den) != 0)
        return false;
    m.rate_num = num;
    m.rate_den = den;
    return true;
}

std::string CaptureMeta::rate_text() const
{
    char buf[48];
    // This relies on lowest terms: 100/1 gives "100 Hz", while an unreduced 200/2 would give
    // "100.000 Hz". 1000/3 gives "333.333 Hz".
    if (rate_den == 1)
        std::snprintf(buf, sizeof buf, "%" PRIu64 " Hz", rate_num);
    else
        std::snprintf(buf, sizeof buf, "%.3f Hz", rate_hz());
    return buf;
}

std::string utc_now_iso8601()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    // Taken from the same instant as the seconds, so the two parts belong together; 1234567 ms
    // leaves 567.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

namespace {

// Callers name T explicitly, because it cannot be deduced from a lambda passed as the function
// pointer. The values 1, 2, 7 become "[1, 2, 7]" and an empty vector "[]".
template <class T> std::string list(const std::vector<T> &v, std::string (*item)(const T &))
{
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i)
        s += (i ? ", " : "") + item(v[i]);
    return s + "]";
}

std::string opt_uint(const std::optional<unsigned> &v)
{
    return v ? std::to_string(*v) : "null";
}

}  // namespace

namespace {

std::string json_text(const CaptureMeta &m, bool whole)
{
    using json::quote;
    // The integers carry the exact rate; hz is the same rate as a double and may be rounded.
    std::string s = "{\"sample_rate\": {\"num\": " + std::to_string(m.rate_num) +
                    ", \"den\": " + std::to_string(m.rate_den) + ", \"hz\": " + json::number(m.rate_hz()) +
                    "},\n \"channels\": " +
                    list<unsigned>(m.channels, [](const unsigned &c) { return std::to_string(c); }) +
                    ",\n \"clock_source\": " + quote(m.clock_source) + ",\n \"si5326\": ";
    // Without a plan the key stays, with the value null, as do the optional firmware and ADC
    // values below, so readers find the same keys either way.
    if (m.si5326) {
        const Si5326Parms_ &p = *m.si5326;
        s += "{\"fin\": " + std::to_string(p.fin) + ", \"n3\": " + std::to_string(p.n3) +
             ", \"n2h\": " + std::to_string(p.n2h) + ", \"n2l\": " + std::to_string(p.n2l) +
             ", \"n1h\": " + std::to_string(p.n1h) + ", \"nc\": " + std::to_string(p.nc) +
             ", \"bw\": " + std::to_string(p.bw) + ", \"bwsel\": " + std::to_string(p.bwsel) +
             ", \"wb\": " + (p.wb ? "true" : "false") + "}";
    } else {
        s += "null";
    }
    s += ",\n \"ad9510_ratio\": " + std::to_string(m.ad9510_ratio) +
         ",\n \"firmware_version\": " + (m.firmware_version ? std::to_string(*m.firmware_version) : "null") +
         ",\n \"firmware_options\": " + (m.firmware_options ? std::to_string(*m.firmware_options) : "null") +
         ",\n \"adc_chip_id\": " + opt_uint(m.adc_chip_id) + ",\n \"adc_grade\": " + opt_uint(m.adc_grade) +
         ",\n \"trigger\": " + quote(m.trigger);
    if (whole)
        s += ",\n \"times_utc\": " +
             list<std::string>(m.times_utc, [](const std::string &t) { return json::quote(t); });
    s += ",\n \"library_version\": " + quote(m.library_version) +
         ",\n \"tool_version\": " + quote(m.tool_version) +
         ",\n \"simulated\": " + (m.simulated ? "true" : "false");
    if (whole)
        s += ",\n \"missing_captures\": " +
             list<std::size_t>(m.missing_captures, [](const std::size_t &i) { return std::to_string(i); });
    return s + "}";
}

}  // namespace

std::string meta_json(const CaptureMeta &m)
{
    return json_text(m, true);
}

std::string run_meta_json(const CaptureMeta &m)
{
    return json_text(m, false);
}

}  // namespace zentu::kit
