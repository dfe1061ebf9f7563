// Capture files that describe themselves: the metadata JSON (exact rate,
// escaping, absent facts as null), sidecars beside .npy/.csv/.bin with the
// data unchanged, and HDF5 files of several captures read back with h5py.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "files/capture_files.h"
#include "files/hdf5_writer.h"
#include "tool_process.h"

namespace zentu::test {
namespace {

// An absolute path, so PATH does not choose the interpreter. It must have numpy, and h5py as well
// for the HDF5 test.
constexpr const char *kPython = "/usr/bin/python3";

// Ramps that differ by channel and by base, so a swapped channel, a shifted sample or a mixed-up
// capture shows in the values read back.
kit::Capture capture(int16_t base)
{
    kit::Capture c;
    c.channels = {3, 1};
    c.samples = 128;
    // Differs on purpose from the rate in meta(): the checks below expect 781250000 Hz, so they
    // also show that the files take the rate from the metadata.
    c.clock_hz = 124999940;
    c.time_utc = "2024-05-06T07:08:09.123Z";
    // One channel's samples after the other's; k is the position in channels, not the channel
    // number. With base 0 the first sample is 0 + 0 + 0 - 64 = -64 and the last is 1000 + 127 - 64
    // = 1063. The sum is unsigned and wraps below zero, which the cast to int16_t undoes.
    for (std::size_t k = 0; k < 2; ++k)
        for (std::size_t i = 0; i < c.samples; ++i)
            c.data.push_back(static_cast<int16_t>(base + 1000 * k + static_cast<int>(i) - 64));
    return c;
}

kit::CaptureMeta meta()
{
    kit::CaptureMeta m;
    // Filled by position; the JSON expected in ExactRateAndJson shows which value lands under
    // which key.
    Si5326Parms_ p{100000000, 4, 10, 500, 5, 16, 2000, 2, 0};
    EXPECT_TRUE(kit::set_rate(m, &p, 2));
    m.channels = {3, 1};
    m.clock_source = "si5326";
    m.si5326 = p;
    m.ad9510_ratio = 2;
    // Python prints integers in decimal, so this is expected as 4660 and the chip id 0x82 as 130.
    m.firmware_version = 0x1234;
    m.adc_chip_id = 0x82;
    m.adc_grade = 3;
    m.times_utc = {"2024-05-06T07:08:09.123Z"};
    m.library_version = "0.1.0";
    // A quote, a backslash and a newline: three characters that JSON must escape inside a string.
    m.tool_version = "zentu-acq \"0.1\"\\\n";
    m.simulated = true;
    m.missing_captures = {2, 5};
    return m;
}

// Python with numpy and json; argv[1..] are args.
Result python(const std::string &script, const std::vector<std::string> &args)
{
    // With -c, Python's argv[0] is "-c", so args start at argv[1]. The imports end in a newline,
    // which lets the script start on a line of its own.
    return run(cat({kPython, "-c", "import sys, json, numpy as np\n" + script}, args));
}

TEST(CaptureMeta, ExactRateAndJson)
{
    kit::CaptureMeta m = meta();
    // 100 MHz * 10 * 500 / (4 * 5 * 16 * 2) = 781250000 Hz, in lowest terms.
    EXPECT_EQ(m.rate_num, 781250000u);
    EXPECT_EQ(m.rate_den, 1u);
    EXPECT_EQ(m.rate_text(), "781250000 Hz");
    // A rate that is no whole number of hertz: the fraction stays exact, while the text is rounded
    // to three decimals.
    kit::set_rate(m, 1000000001, 3);
    EXPECT_EQ(m.rate_text(), "333333333.667 Hz");
    // 250000000 / 8 reduces to 31250000 / 1, so the stored terms are not simply the arguments.
    kit::set_rate(m, 250000000, 8);
    EXPECT_EQ(m.rate_num, 31250000u);
    EXPECT_EQ(m.rate_den, 1u);

    // Python's json reads it back, escapes undone; unknown facts are null.
    kit::CaptureMeta bare;
    // Python's json refuses raw control characters in a string, so an unescaped tab or 0x01 would
    // make the script fail instead of print.
    bare.tool_version = std::string("tab\there \x01");
    Result py = python(R"(
m = json.loads(sys.argv[1]); b = json.loads(sys.argv[2])
print(m['sample_rate'], m['channels'], m['si5326'], m['tool_version'] == 'zentu-acq "0.1"\\\n')
print(m['firmware_version'], m['adc_chip_id'], m['adc_grade'], m['simulated'], m['missing_captures'], m['times_utc'])
print(b['si5326'], b['firmware_version'], b['adc_grade'], b['simulated'], repr(b['tool_version']))
)",
                       {kit::meta_json(meta()), kit::meta_json(bare)});
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out,
              "{'num': 781250000, 'den': 1, 'hz': 781250000} [3, 1] {'fin': 100000000, 'n3': 4, 'n2h': 10, "
              "'n2l': 500, 'n1h': 5, 'nc': 16, 'bw': 2000, 'bwsel': 2, 'wb': False} True\n"
              "4660 130 3 True [2, 5] ['2024-05-06T07:08:09.123Z']\n"
              "None None None False 'tab\\there \\x01'\n");
    // Date, T, time with milliseconds and Z: 10 + 1 + 12 + 1 = 24 characters.
    EXPECT_EQ(kit::utc_now_iso8601().size(), 24u);
}

TEST(CaptureFiles, SidecarsBesideUnchangedData)
{
    TempDir d;
    const kit::Capture c = capture(0);
    const auto analyses = kit::analyse(c);
    for (const char *name : {"c.npy", "c.bin", "c.csv"}) {
        SCOPED_TRACE(name);
        const std::string with = (d / name).string(), plain = (d / (std::string("plain-") + name)).string();
        // The overload with metadata and analyses writes the sidecar as well; the one without
        // gives the reference bytes to compare with.
        ASSERT_EQ(kit::write_capture(c, meta(), analyses, with), "");
        ASSERT_EQ(kit::write_capture(c, plain), "");
        EXPECT_FALSE(fs::exists(plain + ".json"));
        std::string data = slurp(with), old = slurp(plain);
        if (std::string(name) == "c.csv") {
            // The metadata as comment lines first, then today's CSV.
            EXPECT_EQ(data.substr(0, 18), "# {\"sample_rate\": ");
            // The + 1 skips the newline and keeps the header line. Were the header not found, npos
            // + 1 would be 0 and the whole text, comments included, would fail the comparison.
            EXPECT_EQ(data.substr(data.find("\nsample,") + 1), old);
        } else {
            EXPECT_EQ(data, old);
        }
        // Brings all three formats to one array of channels by samples. For the CSV it drops the
        // comment lines, the header and the sample index column, then transposes.
        Result py = python(R"(
s = json.load(open(sys.argv[1] + '.json'))
m, a = s['meta'], s['analysis']
print(m['sample_rate']['hz'], m['channels'], m['simulated'], a['window'], [c['channel'] for c in a['channels']])
p = sys.argv[1]
x = (np.load(p) if p.endswith('.npy') else np.fromfile(p, dtype='<i2').reshape(2, 128) if p.endswith('.bin')
     else np.loadtxt([l for l in open(p) if l[0] != '#'][1:], delimiter=',', dtype=np.int64)[:, 1:].T)
print(x.shape, x[0, 0], x[1, 127])
)",
                           {with});
        ASSERT_EQ(py.status, 0) << py.err;
        EXPECT_EQ(py.out, "781250000 [3, 1] True 7-term Blackman-Harris [3, 1]\n(2, 128) -64 1063\n");
    }
    EXPECT_EQ(kit::write_capture(c, meta(), analyses, "/nonexistent/c.npy"),
              "cannot create /nonexistent/c.npy: No such file or directory");
}

TEST(Hdf5Writer, CapturesAppendWithTheirTimesAndTheMetadata)
{
    // GTEST_SKIP returns from the test, so nothing below runs without HDF5.
    if (!kit::have_hdf5())
        GTEST_SKIP() << "built without HDF5";
    TempDir d;
    const std::string path = (d / "c.h5").string();
    kit::CaptureMeta m = meta();
    m.missing_captures = {};
    ASSERT_EQ(kit::write_hdf5(path, capture(0), m, kit::Hdf5Mode::create), "");
    kit::Capture second = capture(5000);
    second.time_utc = "2024-05-06T07:08:10.500Z";
    // Changed between the two writes, so the check below shows that an append brings the list of
    // missing captures up to date.
    m.missing_captures = {1};
    ASSERT_EQ(kit::write_hdf5(path, second, m, kit::Hdf5Mode::append), "");
    // The axes are captures, channels and samples. Only the first is unlimited (None in maxshape),
    // and HDF5 needs chunked storage for a dataset that can grow.
    Result py = run({kPython, "-c", R"(
import sys, json, h5py, numpy as np
f = h5py.File(sys.argv[1], 'r')
s = f['samples']
print(s.shape, s.dtype, s.maxshape, s.chunks is not None)
want = np.arange(128) - 64
assert (s[0, 0] == want).all() and (s[0, 1] == want + 1000).all() and (s[1, 0] == want + 5000).all()
print([t.decode() for t in f['time_utc'][:]])
a = f.attrs
print(a['sample_rate_hz'], a['sample_rate_num'], a['sample_rate_den'], list(a['channels']), a['clock_source'])
print(a['si5326_n2l'], a['si5326_bwsel'], a['ad9510_ratio'], a['firmware_version'], a['adc_chip_id'], a['adc_grade'])
# What grows with the captures is a dataset; the attributes hold for the whole run.
print(a['trigger'], a['simulated'], list(f['missing_captures']), f['complete_captures'][()],
      'missing_captures' in a, sorted(set(json.loads(a['meta_json'])) & {'times_utc', 'missing_captures'}))
)",
                     path});
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "(2, 2, 128) int16 (None, 2, 128) True\n"
                      "['2024-05-06T07:08:09.123Z', '2024-05-06T07:08:10.500Z']\n"
                      "781250000.0 781250000 1 [3, 1] si5326\n"
                      "500 2 2 4660 130 3\n"
                      "software 1 [1] 2 False []\n");

    // A capture of another shape is refused and the file keeps its two.
    kit::Capture other = capture(0);
    // Samples and data shrink together, 2 channels of 64 making 128 values, so the capture is
    // consistent in itself and only its shape can be the reason for the refusal.
    other.samples = 64;
    other.data.resize(128);
    EXPECT_EQ(kit::write_hdf5(path, other, m, kit::Hdf5Mode::append),
              "cannot write " + path + ": its captures have another number of channels or samples");
    // Append does not create the file; a first write needs Hdf5Mode::create.
    EXPECT_EQ(kit::write_hdf5((d / "none.h5").string(), capture(0), m, kit::Hdf5Mode::append),
              "cannot write " + (d / "none.h5").string() +
                  ": not an HDF5 file that can be opened for writing");
    // Reads the file again after the refused append: still two captures, and still a file that
    // opens.
    Result n =
        run({kPython, "-c", "import sys, h5py; print(h5py.File(sys.argv[1], 'r')['samples'].shape)", path});
    EXPECT_EQ(n.out, "(2, 2, 128)\n") << n.err;
}

}  // namespace
}  // namespace zentu::test
