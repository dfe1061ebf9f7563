// The picture, parsed back: a constant-amplitude tone draws a band with flat
// edges, every axis ticks at round values, full scale is marked, the title
// carries the exact clock and says when the board was simulated.
#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "analysis/svg_picture.h"
#include "tool_process.h"

namespace zentu::test {
namespace {

// Four synthetic channels go through the analysis and the SVG writer, and a Python script then
// reads the file back as XML and prints one line per property. The test compares that printout as
// a whole, so the order of the script's prints and the expected text must change together. Two
// clear tones, a tone too close to DC and plain noise make the lanes differ, so figures and the
// reasons for their absence appear in one picture.
TEST(SvgPicture, EnvelopeTicksFullScaleAndTitle)
{
    kit::Capture c;
    c.channels = {3, 4, 5, 6};
    c.samples = 16384;
    c.clock_hz = 124999940;
    const double rate = 124999940;
    // Samples are appended one whole channel after another, so these loops must keep the order of
    // c.channels. An amplitude of 10000 against 32768 gives 20·log10(0.305) = -10.31 dBFS, the
    // level expected below.
    for (std::size_t i = 0; i < c.samples; ++i)  // 3 and 4 MHz at 10000, as the simulated board gives
        c.data.push_back(
            static_cast<int16_t>(std::lround(10000 * std::sin(2 * std::numbers::pi * 3e6 * i / rate))));
    for (std::size_t i = 0; i < c.samples; ++i)
        c.data.push_back(
            static_cast<int16_t>(std::lround(10000 * std::sin(2 * std::numbers::pi * 4e6 * i / rate))));
    // One bin is 124999940 / 16384, about 7.6 kHz, so 20 kHz falls near bin 2.6, inside the 15
    // bins refused around DC. A period lasts about 6250 samples, which is why this band alone is
    // expected not to be flat.
    for (std::size_t i = 0; i < c.samples; ++i)  // a slow tone (in DC's lobe): the band follows the waveform
        c.data.push_back(
            static_cast<int16_t>(std::lround(20000 * std::sin(2 * std::numbers::pi * 20e3 * i / rate))));
    std::mt19937 rng(5);  // no tone at all
    std::uniform_int_distribution<int> noise(-100, 100);
    for (std::size_t i = 0; i < c.samples; ++i)
        c.data.push_back(static_cast<int16_t>(noise(rng)));
    kit::CaptureMeta m;
    kit::set_rate(m, 124999940, 1);
    m.channels = c.channels;
    m.simulated = true;
    TempDir d;
    const std::string path = (d / "c.svg").string();
    ASSERT_EQ(kit::write_svg(path, c, m, kit::analyse(c)), "");

    // Each polygon lists its top edge in the first half of its points and its bottom edge in the
    // second. Ticks pass when they share one step of 1, 2 or 5 times a power of ten and each value
    // is a multiple of it.
    Result py = run({"/usr/bin/python3", "-c", R"(
import re, sys, math, xml.etree.ElementTree as ET
ns = '{http://www.w3.org/2000/svg}'
root = ET.parse(sys.argv[1]).getroot()
print(root.find(ns + 'text').text)
for band in root.iter(ns + 'polygon'):
    pts = [tuple(map(float, p.split(','))) for p in band.get('points').split()]
    top, bottom = [y for x, y in pts[:len(pts) // 2]], [y for x, y in pts[len(pts) // 2:]]
    print('band', len(top), round(max(top) - min(top), 1) <= 1, round(max(bottom) - min(bottom), 1) <= 1)
def round_step(s):
    m = s / 10 ** math.floor(math.log10(s) + 1e-9)
    return any(abs(m - r) < 1e-6 for r in (1, 2, 5))
bad = 0
for lane in (g for g in root.iter(ns + 'g') if g.get('class') == 'panel'):
    for cls in ('xtick', 'ytick'):
        v = [float(t.text) for t in lane.iter(ns + 'text') if t.get('class') == cls]
        if not v: continue
        steps = {round(b - a, 9) for a, b in zip(v, v[1:])}
        ok = len(steps) == 1 and round_step(steps.pop()) and all(abs(x / (v[1] - v[0]) - round(x / (v[1] - v[0]))) < 1e-6 for x in v)
        bad += not ok
print('unround tick sets', bad)
print('full-scale lines', sum(1 for l in root.iter(ns + 'line') if l.get('class') == 'fullscale'))
notes = [t.text for t in root.iter(ns + 'text') if t.get('class') == 'figure']
print([n for n in notes if n.startswith('f0')])
# Why a lane has no figures, its remedy's count left out (the analysis's tests check it).
print([re.sub(r'\d+ samples', 'N samples', n) for n in notes if n.startswith(('no tone', 'the tone', 'take'))])
print([t.text for t in root.iter(ns + 'text') if t.get('class') == 'xlabel'][:3])
)",
                     path});
    // A script that failed would leave partial output, so its status is tested first and its error
    // text shown.
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(
        py.out,
        "SIS8300 capture: 4 channels, 16384 samples at 124999940 Hz, simulated board\n"
        "band 600 True True\n"
        "band 600 True True\n"
        "band 600 False False\n"
        "band 600 True True\n"
        "unround tick sets 0\n"
        "full-scale lines 20\n"
        "['f0 3.000000 MHz at -10.31 dBFS', 'f0 4.000000 MHz at -10.31 dBFS']\n"
        "['the tone lies within 15 bins of DC:', 'take at least N samples', 'no tone stands 20 dB above the "
        "noise floor']\n"
        "['time (µs)', 'sample', 'frequency (MHz)']\n");
}

}  // namespace
}  // namespace zentu::test
