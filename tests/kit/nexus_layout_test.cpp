// HDF5 capture files as NeXus files: the classes and the @default chain to
// the samples' NXdata, its axes with units (the time axis exact from the
// rate's fraction), the earlier names linked to the same datasets, the
// figures of each capture and the last spectra; a repeated run with a
// capture missing and one not analysed; and a reader that keeps a growing
// file open (SWMR) seeing every capture counted whole.
#include <cmath>
#include <cstdio>
#include <numbers>

#include <gtest/gtest.h>

#include "files/capture_figures.h"
#include "files/hdf5_writer.h"
#include "tool_process.h"

namespace zentu::test {
namespace {

constexpr const char *kPython = "/usr/bin/python3";
constexpr std::size_t kSamples = 256;

// Channels 3 and 1, each a tone of its own bin (rows too short for a ratio
// to DC are avoided: bins 40 and 67).
kit::Capture capture(const std::string &time_utc, int16_t offset = 0)
{
    kit::Capture c;
    c.channels = {3, 1};
    c.samples = kSamples;
    c.clock_hz = 250e6 / 3;
    c.time_utc = time_utc;
    for (double bin : {40.0, 67.0})
        for (std::size_t i = 0; i < kSamples; ++i)
            c.data.push_back(static_cast<int16_t>(
                offset + std::lround(20000 * std::sin(2 * std::numbers::pi * bin * static_cast<double>(i) /
                                                      kSamples))));
    return c;
}

// 250 MHz / 3: a rate that no double holds.
kit::CaptureMeta meta()
{
    kit::CaptureMeta m;
    kit::set_rate(m, 250000000, 3);
    m.channels = {3, 1};
    m.clock_source = "onboard";
    m.ad9510_ratio = 1;
    m.firmware_version = 0x1A02;
    m.adc_chip_id = 0x82;
    m.adc_grade = 3;
    m.library_version = "0.1.0";
    m.tool_version = "0.1.0";
    m.simulated = true;
    return m;
}

kit::CaptureFigures figures_of(const kit::Capture &c)
{
    return kit::capture_figures(kit::analyse(c, kit::AnalysisOptions{.keep_spectrum = true}));
}

std::string number(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

Result python(const std::string &script, const std::vector<std::string> &args)
{
    return run(cat(
        {kPython, "-c", "import sys, h5py, numpy as np\nfrom fractions import Fraction\n" + script}, args));
}

// What every capture file shows of itself, whatever its captures.
const char *const kLayout = R"(
f = h5py.File(sys.argv[1], 'r')
def cls(p): return f[p].attrs['NX_class']
print(cls('/'), f.attrs['default'], cls('entry'), f['entry'].attrs['default'], cls('entry/data'))
print(cls('entry/instrument'), cls('entry/instrument/digitizer'), cls('entry/analysis'),
      cls('entry/analysis/spectrum'))
d = f['entry/data']
print(d.attrs['signal'], list(d.attrs['axes']), d.attrs['capture_time_indices'], d.attrs['channel_indices'],
      d.attrs['time_indices'])
s = d['samples']
print(s.dtype, s.attrs['units'], s.attrs['long_name'], s.attrs['interpretation'])
print([(n, d[n].dtype.name, d[n].attrs['units']) for n in ('capture_time', 'time')], list(d['channel']))
t = d['time'][()]
print(len(t), all(t[k] == float(Fraction(3 * k, 250000000)) for k in range(len(t))))
# One dataset under two names: the earlier readers' and the entry's.
print(f['samples'].id == s.id, f['missing_captures'].id == f['entry/missing_captures'].id)
e = f['entry']
print(e['title'][()].decode(), e['program_name'][()].decode(), e['program_name'].attrs['version'])
g = f['entry/instrument/digitizer']
print(g['sample_rate_numerator'][()], g['sample_rate_denominator'][()], g['sample_rate'].attrs['units'],
      g['clock_source'][()].decode(), hex(g['firmware_version'][()]), g['adc_chip_id'][()], 'si5326' in g)
a = f['entry/analysis']
print([(n, a[n].attrs['units']) for n in ('tone_hz', 'tone_dbfs', 'snr_db', 'enob_bits', 'clipped')])
sp = a['spectrum']
fr = sp['frequency'][()]
print(sp.attrs['signal'], list(sp.attrs['axes']), sp['dbfs'].shape, sp['dbfs'].dtype, fr.shape,
      fr[1] == float(Fraction(250000000, 3 * 256)), fr[-1] == float(Fraction(250000000, 6)))
print(f.attrs['sample_rate_num'], f.attrs['sample_rate_den'], f.attrs['file_name'] == sys.argv[1],
      f.attrs['creator'])
)";

const std::string kLayoutOut = "NXroot entry NXentry data NXdata\n"
                               "NXinstrument NXcollection NXprocess NXdata\n"
                               "samples ['capture_time', 'channel', 'time'] 0 1 2\n"
                               "int16 counts ADC code spectrum\n"
                               "[('capture_time', 'float64', 's'), ('time', 'float64', 's')] [3, 1]\n"
                               "256 True\n"
                               "True True\n"
                               "zentu-acq capture: 2 x 256 samples at 83.33333333 MHz zentu-acq 0.1.0\n"
                               "250000000 3 Hz onboard 0x1a02 130 False\n"
                               "[('tone_hz', 'Hz'), ('tone_dbfs', 'dB'), ('snr_db', 'dB'), ('enob_bits', "
                               "'bit'), ('clipped', 'counts')]\n"
                               "dbfs ['channel', 'frequency'] (2, 129) float32 (129,) True True\n"
                               "250000000 3 True zentu-acq 0.1.0\n";

const kit::Hdf5Layout kLastSpectrum{kSamples, false};

TEST(NexusLayout, ASingleCaptureIsTheEntrysDefaultPlotWithItsFigures)
{
    if (!kit::have_hdf5())
        GTEST_SKIP() << "built without HDF5";
    TempDir d;
    const std::string path = (d / "c.h5").string();
    const kit::Capture c = capture("2024-05-06T07:08:09.123Z");
    const kit::CaptureFigures fig = figures_of(c);
    kit::Hdf5File f;
    ASSERT_EQ(f.create(path, path, c, meta(), false, kLastSpectrum, &fig), "");
    ASSERT_EQ(f.close(), "");
    Result layout = python(kLayout, {path});
    ASSERT_EQ(layout.status, 0) << layout.err;
    EXPECT_EQ(layout.out, kLayoutOut);

    // The figures and spectra are the analysis's, row by row.
    Result py = python(R"(
f = h5py.File(sys.argv[1], 'r')
a = f['entry/analysis']
e = f['entry']
print(e['start_time'][()].decode(), e['end_time'][()].decode(), list(f['entry/data/capture_time']),
      list(f['entry/missing_captures']), f['complete_captures'][()])
want = [float(x) for x in sys.argv[2:]]
print(list(a['snr_db'][0]) == want[0:2], list(a['tone_hz'][0]) == want[2:4], list(a['clipped'][0]))
db = a['spectrum/dbfs'][()]
print(int(np.argmax(db[0])), int(np.argmax(db[1])), np.isnan(db).any(), round(float(db[0].max()), 2))
)",
                       {path, number(fig[0].values[2]), number(fig[1].values[2]), number(fig[0].values[0]),
                        number(fig[1].values[0])});
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "2024-05-06T07:08:09.123Z 2024-05-06T07:08:09.123Z [0.0] [] 1\n"
                      "True True [0, 0]\n"
                      "40 67 False -4.29\n");
}

// Capture 1 times out, capture 2 is written without an analysis: its
// figures NaN, clipped -1, the last spectra still capture 0's.
TEST(NexusLayout, ARepeatedRunGrowsEveryCapturesRowsAndKeepsItsMissingOne)
{
    if (!kit::have_hdf5())
        GTEST_SKIP() << "built without HDF5";
    TempDir d;
    const std::string path = (d / "run.h5").string();
    const kit::Capture c0 = capture("2024-05-06T07:08:09.123Z");
    const kit::Capture c2 = capture("2024-05-06T07:08:11.623Z", 100);
    const kit::CaptureFigures fig = figures_of(c0);
    kit::Hdf5File f;
    ASSERT_EQ(f.create(path, path, c0, meta(), false, {kSamples, true}, &fig), "");
    ASSERT_EQ(f.close(), "");
    ASSERT_EQ(f.open(path, path, true), "");
    ASSERT_EQ(f.record_missing({1}), "");
    ASSERT_EQ(f.append(c2, nullptr), "");
    ASSERT_EQ(f.close(), "");
    Result py = python(R"(
f = h5py.File(sys.argv[1], 'r')
e, a = f['entry'], f['entry/analysis']
print(e['start_time'][()].decode(), e['end_time'][()].decode(), list(e['data/capture_time']),
      list(e['missing_captures']), list(f['missing_captures']), f['complete_captures'][()],
      e['data/samples'].shape, [x.decode() for x in f['time_utc']])
print(np.isnan(a['snr_db'][0]).any(), np.isnan(a['snr_db'][1]).all(), a['clipped'][()].tolist())
sp = a['spectra']
print(sp.shape, np.isnan(sp[0]).any(), np.isnan(sp[1]).all(), (a['spectrum/dbfs'][()] == sp[0]).all())
print(e['data/samples'][1, 0, 0], e['data/samples'][0, 0, 0])
)",
                       {path});
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "2024-05-06T07:08:09.123Z 2024-05-06T07:08:11.623Z [0.0, 2.5] [1] [1] 2 (2, 2, 256) "
                      "['2024-05-06T07:08:09.123Z', '2024-05-06T07:08:11.623Z']\n"
                      "False True [[0, 0], [-1, -1]]\n"
                      "(2, 2, 129) False True True\n"
                      "100 0\n");
    // The layout is that of a single capture's file.
    Result layout = python(kLayout, {path});
    ASSERT_EQ(layout.status, 0) << layout.err;
    EXPECT_EQ(layout.out, kLayoutOut);
}

// A capture time k seconds after 07:08:09.
std::string time_of(int k)
{
    const int s = 7 * 3600 + 8 * 60 + 9 + k;
    char time[32];
    std::snprintf(time, sizeof time, "2024-05-06T%02d:%02d:%02d.000Z", s / 3600, s / 60 % 60, s % 60);
    return time;
}

// A reader in SWMR mode follows the file while captures are added, as a
// viewer does: the file opened once and kept open, one handle of each
// dataset kept, and at each look the counter refreshed and read, then each
// dataset refreshed.  Every object is there from the first look on, each
// capture counted has its rows in every growing dataset, and what is
// rewritten in place is that of a counted capture or a later one.  The
// writer waits at a few counts until the reader has seen them, so that the
// reader sees the file grow across chunks of the small datasets (time_utc:
// 64 rows, the figures: 256 at two channels).
TEST(NexusLayout, AReaderThatKeepsTheFileOpenSeesWholeCaptures)
{
    if (!kit::have_hdf5())
        GTEST_SKIP() << "built without HDF5";
    constexpr int kCaptures = 300;
    TempDir d;
    const std::string path = (d / "run.h5").string();
    const kit::Capture c0 = capture(time_of(0));
    const kit::CaptureFigures fig = figures_of(c0);
    kit::Hdf5File f;
    ASSERT_EQ(f.create(path, path, c0, meta(), false, kLastSpectrum, &fig), "");
    ASSERT_EQ(f.close(), "");
    ASSERT_EQ(f.open(path, path, true), "");
    Background reader({kPython, "-c", R"(
import sys, h5py, numpy as np
def names(f):
    seen = set()
    f.visit(seen.add)
    return seen
total = int(sys.argv[2])
with h5py.File(sys.argv[1], 'r', swmr=True) as f:
    first = names(f)
    count = f['complete_captures']
    grow = {p: f[p] for p in ('entry/data/samples', 'time_utc', 'entry/data/capture_time', 'entry/analysis/snr_db',
                              'entry/analysis/clipped')}
    rewritten = {p: f[p] for p in ('entry/end_time', 'entry/analysis/spectrum/dbfs')}
    sys.stderr.write('open\n'); sys.stderr.flush()
    n = shown = 0
    while n < total:
        count.refresh()
        n = int(count[()])
        for d in list(grow.values()) + list(rewritten.values()):
            d.refresh()
        assert names(f) == first, n
        for p, d in grow.items():
            assert d.shape[0] >= n, (p, d.shape, n)
        assert (grow['entry/data/samples'][:n, 0, 0] == np.arange(n)).all(), n
        assert (grow['entry/data/capture_time'][:n] == np.arange(n)).all(), n
        assert not np.isnan(grow['entry/analysis/snr_db'][:n]).any(), n
        assert (grow['entry/analysis/clipped'][:n] == 0).all(), n
        t = grow['time_utc'][:n]
        assert (t[1:] > t[:-1]).all(), (n, t)
        assert rewritten['entry/end_time'][()] >= t[-1], (n, rewritten['entry/end_time'][()], t[-1])
        assert not np.isnan(rewritten['entry/analysis/spectrum/dbfs'][()]).any(), n
        if n != shown:
            shown = n
            sys.stderr.write('seen %d\n' % n); sys.stderr.flush()
print(n)
)",
                       path, std::to_string(kCaptures)});
    ASSERT_TRUE(reader.wait_for_err("open\n", std::chrono::seconds(30))) << reader.err();
    for (int k = 1; k < kCaptures; ++k) {
        kit::Capture c = capture(time_of(k));
        // Row 0 starts with the capture's number, as the reader checks.
        c.data[0] = static_cast<int16_t>(k);
        const kit::CaptureFigures cf = figures_of(c);
        ASSERT_EQ(f.append(c, &cf), "");
        if (k < 4 || k % 32 == 0 || k == 255 || k == 256) {
            ASSERT_TRUE(
                reader.wait_for_err("\nseen " + std::to_string(k + 1) + "\n", std::chrono::seconds(30)))
                << reader.err();
        }
    }
    ASSERT_EQ(f.close(), "");
    EXPECT_EQ(reader.wait(), 0) << reader.err();
    EXPECT_EQ(reader.out(), std::to_string(kCaptures) + "\n");
}

}  // namespace
}  // namespace zentu::test
