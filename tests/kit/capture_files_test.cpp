// Capture files that describe themselves: the metadata JSON (exact rate,
// escaping, absent facts as null), sidecars beside .npy/.csv/.bin with the
// data unchanged, data written straight to a descriptor (short writes, a
// full disk), and HDF5 files of several captures read back with h5py, their
// size close to their samples'.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <thread>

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

// The file size limit cuts a write short at `limit` bytes; the next write
// fails with EFBIG (its signal ignored while the limit holds).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit l = old_;
        l.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

// "" for the same bytes, else where they part (the bytes themselves are
// too many to show).
std::string difference(const std::string &got, const std::string &want)
{
    if (got == want)
        return "";
    const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
           ", first unlike at " + std::to_string(at);
}

// A pipe whose reader takes a page at a time and interrupts the writer
// after each (a signal without SA_RESTART): the writer's writes come back
// short or interrupted, again and again.
std::string through_a_slow_pipe(const std::function<std::string(int)> &write)
{
    struct sigaction on {
    }, old{};
    on.sa_handler = [](int) {};
    sigaction(SIGUSR1, &on, &old);
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    const pthread_t writer = pthread_self();
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
            pthread_kill(writer, SIGUSR1);
        }
    });
    const std::string err = write(p[1]);
    close(p[1]);
    reader.join();
    close(p[0]);
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(err, "");
    return got;
}

// Written to a descriptor, a file holds what capture_bytes gives (the bytes
// standard output carries), however the writes are cut short; one that
// cannot go on says why, the file then a prefix of the whole.
TEST(CaptureFiles, DataGoesToADescriptorWhateverWritesTakeOfIt)
{
    TempDir d;
    kit::Capture c = capture(0);
    c.samples = 40000;  // rows of 80000 bytes, the NPY preamble of 128
    c.data.resize(2 * c.samples);
    for (std::size_t i = 0; i < c.data.size(); ++i)
        c.data[i] = static_cast<int16_t>(i * 7919);
    for (const char *ending : {".npy", ".bin", ".csv"}) {
        SCOPED_TRACE(ending);
        const std::string whole = kit::capture_bytes(c, meta(), ending);
        EXPECT_EQ(difference(through_a_slow_pipe(
                                 [&](int fd) { return kit::write_capture_data(fd, c, meta(), ending, "p"); }),
                             whole),
                  "");
        // The size limit cuts a write short, in the preamble or the samples;
        // the next one fails.
        for (std::size_t limit : {std::size_t{100}, std::size_t{128}, std::size_t{50000}}) {
            SCOPED_TRACE(limit);
            const std::string path = (d / (std::string("c") + ending)).string();
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            std::string err;
            {
                FileSizeLimit cut(limit);
                err = kit::write_capture_data(fd, c, meta(), ending, "shown");
            }
            close(fd);
            EXPECT_EQ(err, std::string("cannot write shown: ") + std::strerror(EFBIG));
            EXPECT_EQ(difference(slurp(path), whole.substr(0, limit)), "");
        }
    }
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_EQ(kit::write_capture_data(full, c, meta(), ".npy", "c.npy"),
              std::string("cannot write c.npy: ") + std::strerror(ENOSPC));
    close(full);
}

// A sidecar without an analysis says so (null), with the metadata whole.
TEST(CaptureFiles, SidecarWithoutAnalysis)
{
    Result py = python("s = json.loads(sys.argv[1]); print(s['analysis'], s['meta']['missing_captures'])",
                       {kit::sidecar_json(meta(), nullptr)});
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "None [2, 5]\n");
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

// A run's file is about the size of its samples, whatever the shape of a
// capture: rows a little longer than 64 Ki samples, captures larger than a
// chunk (rows of three and of seven channels, rows split evenly and not),
// tiny ones; and h5py reads every capture back as it was.
TEST(Hdf5Writer, TheFileIsTheSizeOfItsSamples)
{
    if (!kit::have_hdf5())
        GTEST_SKIP() << "built without HDF5";
    TempDir d;
    const struct {
        unsigned channels;
        std::size_t samples, captures;
    } cases[] = {{1, 65552, 12},  {3, 400016, 4}, {7, 131072, 3},
                 {2, 1048592, 2}, {10, 16, 300},  {2, 16384, 40}};
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.channels) + " x " + std::to_string(k.samples));
        const std::string path = (d / "run.h5").string();
        kit::Capture c;
        c.samples = k.samples;
        for (unsigned ch = 1; ch <= k.channels; ++ch)
            c.channels.push_back(ch);
        c.data.resize(k.channels * k.samples);
        kit::CaptureMeta m = meta();
        m.channels = c.channels;
        m.missing_captures = {};
        kit::Hdf5File f;
        for (std::size_t n = 0; n < k.captures; ++n) {
            for (std::size_t i = 0; i < c.data.size(); ++i)
                c.data[i] = static_cast<int16_t>((i + n) * 7919);
            ASSERT_EQ(n ? f.append(c) : f.create(path, path, c, m, false), "");
        }
        ASSERT_EQ(f.close(), "");
        const double samples = 2.0 * static_cast<double>(k.channels * k.samples * k.captures);
        // Beside the samples: the time axis (8 bytes a sample of a row), the
        // figures of each row (ten of 8 bytes, in chunks of 4 KiB), the
        // times, the chunk index, the headers.
        const double axis = 8.0 * static_cast<double>(k.samples);
        const double figures = 80.0 * static_cast<double>(k.channels * k.captures) + 10 * 4096;
        EXPECT_LE(static_cast<double>(fs::file_size(path)), 1.02 * samples + axis + figures + (64 << 10));
        Result py = run({kPython, "-c", R"(
import sys, h5py, numpy as np
s = h5py.File(sys.argv[1], 'r')['samples']
for n in range(s.shape[0]):
    want = ((np.arange(s.shape[1] * s.shape[2], dtype=np.int64) + n) * 7919).astype(np.uint16).view(np.int16)
    assert (s[n].ravel() == want).all(), n
print(s.shape)
)",
                         path});
        ASSERT_EQ(py.status, 0) << py.err;
        EXPECT_EQ(py.out, "(" + std::to_string(k.captures) + ", " + std::to_string(k.channels) + ", " +
                              std::to_string(k.samples) + ")\n");
        fs::remove(path);
    }
}

}  // namespace
}  // namespace zentu::test
