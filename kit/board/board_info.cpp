/*
 * Reads a board's state through the zentu library into a BoardInfo and prints that as text or
 * JSON. read_board_info does all the device access and throws on the first request that fails, so
 * a caller never gets a half-filled result. The Si5326's mode is first inferred from its dividers;
 * set_detected_mode can later replace it and recompute what depends on it from the stored register
 * values. The two printers work on the BoardInfo alone and need no open device.
 */
#include "board/board_info.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/json.h"
#include "common/library_messages.h"
#include "zentu.h"
#include "zentu_ext.h"

namespace zentu::kit {

namespace {

// Board registers read here (the library's register map).
enum : unsigned {
    kFirmwareVersion = 0x00,
    kFirmwareOptions = 0x05,
    kSampleControl = 0x11,
    kClockMux = 0x40,
    // Channels count from 1, so their registers are 0x120 to 0x129, directly below kSampleLength.
    kChannelStartBase = 0x11F,  // + channel 1..10
    kSampleLength = 0x12A,
    kFirmwareId0 = 0x4FC,
    kFirmwareId1 = 0x4FD,
};
constexpr uint32_t kFrontendId0 = 0x69727453, kFrontendId1 = 0x4D504270;

// digits is a minimum width filled with zeros: hex(0x11, 3) gives "0x011".
std::string hex(uint32_t v, int digits = 8)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*" PRIX32, digits, v);
    return buf;
}

// A failed request: what, then the system's text of its errno (a
// std::system_error, so that a front end has the number too).
[[noreturn]] void fail(int err, const std::string &what)
{
    // An errno of 0 would make an exception that reports success, so EIO takes its place.
    throw std::system_error(err ? err : EIO, std::generic_category(), what);
}

uint32_t rd(int fd, unsigned reg)
{
    uint32_t v = 0;
    if (zentuReadReg(fd, reg, &v) != 0) {
        // errno is saved at once, because building the message may allocate and change it.
        const int err = errno;
        fail(err, "reading register " + hex(reg, 3) + " failed");
    }
    return v;
}

// The Si5326's registers through the library's own serial read sequence.
uint8_t si5326_read(int fd, unsigned addr)
{
    // A negative result is an error and anything else the register's value; errno means something
    // only in the first case. A timeout gets its own text, without an error number.
    const int v = zentuReadSi5326Reg(fd, addr);
    const int err = errno;
    if (v < 0 && err == ETIMEDOUT)
        throw std::runtime_error("the Si5326 serial interface stays busy");
    if (v < 0)
        fail(err, "reading Si5326 register " + std::to_string(addr) + " failed");
    return static_cast<uint8_t>(v);
}

// N2 and the output for s's mode.
void decode_mode(Si5326Info &s)
{
    s.n2h = s.n2l = 0;
    s.fout_num = s.fout_den = 0;
    s.fout_hz = 0;
    if (s.mode == "narrowband") {
        // The chip stores N2H less 4 in the top three bits and N2L less 1 in the low twenty:
        // 0x2001F3 gives N2H 5 and N2L 500.
        s.n2h = ((s.n2_word >> 21) & 7) + 4;
        s.n2l = (s.n2_word & 0xFFFFF) + 1;
    } else if (s.mode == "wideband") {
        // Wideband has no separate high divider, so N2H is 1, and N2L is taken as stored, without
        // the added 1.
        s.n2h = 1;
        s.n2l = s.n2_word & 0xFFFFF;
    } else {
        return;
    }
    Si5326Parms_ plan{};
    plan.fin = s.fin;
    plan.n3 = s.n3;
    plan.n2h = s.n2h;
    plan.n2l = s.n2l;
    plan.n1h = s.n1h;
    plan.nc = s.nc;
    uint64_t num = 0, den = 0;
    // On failure the dividers stay and the output remains 0/0; a zero denominator is the mark for
    // "no output known".
    if (zentuGetClockFraction(&plan, 1, &num, &den) != 0)
        return;
    s.fout_num = num;
    s.fout_den = den;
    s.fout_hz = static_cast<long double>(num) / static_cast<long double>(den);
}

Si5326Info read_si5326(int fd, unsigned long fin)
{
    Si5326Info s{};
    // Only these registers are read. The rest of reg stays zero from the initialisation, so a
    // decoder for another register must add its address here.
    for (unsigned addr : {0u, 2u, 25u, 31u, 32u, 33u, 40u, 41u, 42u, 43u, 44u, 45u, 129u, 130u})
        s.reg[addr] = si5326_read(fd, addr);
    const uint8_t *r = s.reg;
    s.free_run = r[0] & 0x40;
    // Registers 129 and 130 flag trouble, so a set bit 0 means no reference or no lock, and both
    // are inverted.
    s.reference_present = !(r[129] & 0x01);
    s.locked = !(r[130] & 0x01);
    s.bwsel = r[2] >> 4;
    // The dividers are stored with an offset: 0x20 in register 25 gives N1H 5, and 0, 0, 7 in
    // registers 31 to 33 give NC 8. N3 is therefore at least 1, and the division for F3 can't meet
    // a zero.
    s.n1h = (r[25] >> 5) + 4;
    s.nc = ((uint32_t{r[31]} & 0xF) << 16 | uint32_t{r[32]} << 8 | r[33]) + 1;
    s.n2_word = uint32_t{r[40]} << 16 | uint32_t{r[41]} << 8 | r[42];
    s.n3 = ((uint32_t{r[43]} & 0x7) << 16 | uint32_t{r[44]} << 8 | r[45]) + 1;
    s.fin = fin;
    s.f3_hz = static_cast<long double>(fin) / s.n3;
    // F3 ranges: 2 kHz to 2 MHz narrowband, 10 MHz to 157.5 MHz wideband.
    // Only a locked chip vouches for its dividers: the power-on values of an
    // unprogrammed one would pass for a wideband plan.
    const uint64_t f = fin, n3 = s.n3;
    if (!s.locked)
        s.mode = "unknown";
    else if (f >= 2000 * n3 && f <= 2000000 * n3)
        s.mode = "narrowband";
    else if (f >= 10000000 * n3 && 2 * f <= 315000000 * n3)
        s.mode = "wideband";
    else
        s.mode = "unknown";
    s.mode_source = "dividers";
    decode_mode(s);
    return s;
}

// The lowest byte of each word comes first: 0x44434241 reads "ABCD". Bytes outside printable ASCII
// become dots, so the result has eight characters and can go to a terminal as it is.
std::string id_text(uint32_t id0, uint32_t id1)
{
    std::string t;
    for (uint32_t w : {id0, id1})
        for (int k = 0; k < 4; ++k) {
            const char c = static_cast<char>((w >> (8 * k)) & 0xFF);
            t += c >= 0x20 && c < 0x7F ? c : '.';
        }
    return t;
}

std::string fixed(long double v, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*Lf", decimals, v);
    return buf;
}

}  // namespace

namespace {

// fin, the reference frequency in Hz, is supplied by the caller and not measured; F3, the inferred
// mode and the output all rest on it.
BoardInfo read_facts(int fd, const std::string &device, unsigned long fin)
{
    BoardInfo b{};
    b.device = device;
    b.firmware_version = rd(fd, kFirmwareVersion);
    b.firmware_options = rd(fd, kFirmwareOptions);
    const int channels = zentuGetChannelCount(fd);
    if (const int err = errno; channels < 0)
        fail(err, "reading the firmware version failed");
    b.channels = static_cast<unsigned>(channels);
    // The option bit is inverted: bit 2 set means there is no single-channel mode.
    b.single_channel_mode = !(b.firmware_options & 0x4);
    b.id0 = rd(fd, kFirmwareId0);
    b.id1 = rd(fd, kFirmwareId1);
    b.id_text = id_text(b.id0, b.id1);
    b.frontend = b.id0 == kFrontendId0 && b.id1 == kFrontendId1;
    // Each ADC serves two channels, so ten channels mean instances 0 to 4.
    for (unsigned inst = 0; inst < b.channels / 2; ++inst) {
        ZentuAdcFacts f{};
        if (zentuGetAdcFacts(fd, inst, &f) != 0) {
            const int err = errno;
            if (err == ETIMEDOUT)
                throw std::runtime_error("the serial interface of ADC " + std::to_string(inst) +
                                         " stays busy");
            fail(err, "reading ADC " + std::to_string(inst) + " failed");
        }
        b.adcs.push_back({inst, static_cast<uint8_t>(f.chip_id), static_cast<uint8_t>(f.grade_reg),
                          f.speed_grade, f.fclk_max});
    }
    b.si5326 = read_si5326(fd, fin);
    b.clock_mux = rd(fd, kClockMux);
    // The whole register must match; any other setting is reported as unknown rather than guessed
    // from single bits.
    b.clock_source = b.clock_mux == 0x53F ? "si5326" : b.clock_mux == 0x3F ? "onboard" : "unknown";
    b.sample_control = rd(fd, kSampleControl);
    b.sample_length = rd(fd, kSampleLength);
    // The register holds the number of 16-sample blocks less one: 0 means 16 samples, 1023 means
    // 16384. Widening before the addition keeps the largest register value from wrapping to 0.
    b.samples_per_channel = (uint64_t{b.sample_length} + 1) * 16;
    // A set bit in the sample control switches a channel off, with channel 1 at bit 0, so 0x4
    // leaves out channel 3. Such channels stay in the layout, marked as not selected.
    for (unsigned ch = 1; ch <= b.channels; ++ch)
        b.layout.push_back({ch, rd(fd, kChannelStartBase + ch), !(b.sample_control & (1u << (ch - 1)))});
    return b;
}

}  // namespace

BoardInfo read_board_info(int fd, const std::string &device, unsigned long fin)
{
    // A failure throws the one line that says what failed; the library's own
    // lines for it would name the wrong deed ("unable to program the Si5326"
    // for a read), so they are kept back, and handed on only on success.
    MessageCapture library_lines;
    BoardInfo b = read_facts(fd, device, fin);
    library_lines.release();
    return b;
}

// Works on the stored n2_word and fin without touching the board. Any mode but narrowband or
// wideband becomes "unknown" and clears N2 and the output.
void set_detected_mode(BoardInfo &info, int mode)
{
    Si5326Info &s = info.si5326;
    s.mode_source = "detection";
    s.mode = mode == Si5326_NarrowbandMode ? "narrowband"
             : mode == Si5326_WidebandMode ? "wideband"
                                           : "unknown";
    // Detection can only withdraw the reference; finding a mode does not set the flag again.
    if (mode == Si5326_NoReference)
        s.reference_present = false;
    decode_mode(s);
}

std::string board_info_text(const BoardInfo &b)
{
    const Si5326Info &s = b.si5326;
    std::string t;
    // Pads the heading to 18 characters so that the values line up; a longer heading would push
    // its value to the right.
    auto line = [&t](const std::string &head, const std::string &rest) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%-18s", head.c_str());
        t += buf + rest + "\n";
    };
    line("board", b.device);
    line("firmware", "version " + hex(b.firmware_version) + ", options " + hex(b.firmware_options) +
                         (b.single_channel_mode ? " (single-channel mode)" : " (no single-channel mode)"));
    line("channels", std::to_string(b.channels) + " on " + std::to_string(b.adcs.size()) + " ADCs");
    line("front end", std::string(b.frontend ? "the RTM front end" : "none") + " (identification " +
                          hex(b.id0) + " " + hex(b.id1) + " \"" + b.id_text + "\")");
    for (const AdcInfo &a : b.adcs)
        line("ADC " + std::to_string(a.instance),
             "chip ID " + hex(a.chip_id, 2) + ", speed grade " + std::to_string(a.speed_grade) +
                 " (register 0x02: " + hex(a.grade_reg, 2) + "), maximum clock " +
                 (a.max_clock_hz ? std::to_string(a.max_clock_hz) + " Hz" : "unknown"));
    line("Si5326", std::string(s.reference_present ? "reference present" : "no reference") + ", " +
                       (s.locked ? "locked" : "not locked") + ", " + s.mode + " (from the " +
                       (s.mode_source == "detection" ? "clock detection" : "dividers") + ")" +
                       (s.free_run ? ", free run" : ""));
    auto field = [&line](const char *name, const std::string &v) { line(std::string("  ") + name, v); };
    field("N3", std::to_string(s.n3));
    // Zero means not decoded here, as a decoded N2H is at least 1.
    field("N2H", s.n2h ? std::to_string(s.n2h) : "unknown");
    field("N2L", s.n2l ? std::to_string(s.n2l) : "unknown");
    field("N1H", std::to_string(s.n1h));
    field("NC", std::to_string(s.nc));
    field("BWSEL", std::to_string(s.bwsel));
    field("F3", fixed(s.f3_hz, 3) + " Hz from a reference of " + std::to_string(s.fin) + " Hz");
    field("output", s.fout_den ? std::to_string(s.fout_num) + "/" + std::to_string(s.fout_den) +
                                     " Hz = " + fixed(s.fout_hz, 3) + " Hz"
                               : "unknown");
    line("clock multiplexer", hex(b.clock_mux) + (b.clock_source == "si5326"    ? " (the Si5326)"
                                                  : b.clock_source == "onboard" ? " (the on-board oscillator)"
                                                                                : " (no known source)"));
    line("samples", std::to_string(b.samples_per_channel) + " per channel (sample length register " +
                        hex(b.sample_length) + ", sample control " + hex(b.sample_control) + ")");
    t += "  channel  start_block  selected\n";
    for (const ChannelLayout &c : b.layout) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "  %7u  %11" PRIu32 "  %s\n", c.channel, c.start_blocks,
                      c.selected ? "yes" : "no");
        t += buf;
    }
    return t;
}

// The nested arrays and the Si5326 object are built first and put in as finished JSON through raw.
// Unlike the text, which says "unknown", undecoded numbers appear here as 0, so a reader should
// look at mode and fout_den before using them.
std::string board_info_json(const BoardInfo &b)
{
    const Si5326Info &s = b.si5326;
    JsonArray adcs, layout;
    for (const AdcInfo &a : b.adcs)
        adcs.raw(JsonObject()
                     .add("instance", a.instance)
                     .add("chip_id", unsigned{a.chip_id})
                     .add("grade_register", unsigned{a.grade_reg})
                     .add("speed_grade", a.speed_grade)
                     .add("max_clock_hz", uint64_t{a.max_clock_hz})
                     .str());
    for (const ChannelLayout &c : b.layout)
        layout.raw(JsonObject()
                       .add("channel", c.channel)
                       .add("start_block", unsigned{c.start_blocks})
                       .add("selected", c.selected)
                       .str());
    JsonObject si;
    si.add("reference_present", s.reference_present)
        .add("locked", s.locked)
        .add("free_run", s.free_run)
        .add("los", unsigned{s.reg[129]})
        .add("lol", unsigned{s.reg[130]})
        .add("mode", s.mode)
        .add("mode_source", s.mode_source)
        .add("n3", s.n3)
        .add("n2h", s.n2h)
        .add("n2l", s.n2l)
        .add("n1h", s.n1h)
        .add("nc", s.nc)
        .add("bwsel", s.bwsel)
        .add("n2_word", unsigned{s.n2_word})
        .add("fin", uint64_t{s.fin})
        .fixed("f3_hz", s.f3_hz)
        .add("fout_num", s.fout_num)
        .add("fout_den", s.fout_den)
        .fixed("fout_hz", s.fout_hz);
    return JsonObject()
        .add("device", b.device)
        .add("firmware_version", unsigned{b.firmware_version})
        .add("firmware_options", unsigned{b.firmware_options})
        .add("single_channel_mode", b.single_channel_mode)
        .add("channels", b.channels)
        .raw("firmware_id", JsonArray().raw(std::to_string(b.id0)).raw(std::to_string(b.id1)).str())
        .add("firmware_id_text", b.id_text)
        .add("frontend", b.frontend)
        .raw("adcs", adcs.str())
        .raw("si5326", si.str())
        .add("clock_mux", unsigned{b.clock_mux})
        .add("clock_source", b.clock_source)
        .add("sample_control", unsigned{b.sample_control})
        .add("sample_length", unsigned{b.sample_length})
        .add("samples_per_channel", b.samples_per_channel)
        .raw("layout", layout.str())
        .str();
}

}  // namespace zentu::kit
