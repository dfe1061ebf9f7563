#include "analysis.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "analysis/spectrum.h"
#include "errors.h"

namespace zentu::py_ext {
namespace {

// Rows shorter than this are analysed on the calling thread alone.
constexpr size_t kParallelSamples = 4096;

py::object maybe(const std::optional<double> &v)
{
    return v ? py::object(py::float_(*v)) : py::none();
}

// The dBFS spectrum as an array over the spectrum's own values, no copy:
// the array holds the last share of them.
py::array_t<double> spectrum_array(const kit::DbfsSpectrum &s)
{
    if (s.empty())
        return py::array_t<double>(0);
    auto *own = new kit::DbfsSpectrum(s);
    py::capsule owner(own, [](void *p) { delete static_cast<kit::DbfsSpectrum *>(p); });
    return py::array_t<double>(static_cast<py::ssize_t>(own->size()), const_cast<double *>(own->begin()),
                               owner);
}

// data: C-contiguous int16 (channels x samples), checked by the Python
// layer; one tuple per row, in the field order of zentu.ChannelAnalysis.
py::list analyse(py::array_t<int16_t, py::array::c_style> data, double rate_hz,
                 std::vector<unsigned> channels)
{
    if (data.ndim() != 2 || static_cast<size_t>(data.shape(0)) != channels.size())
        raise(PyExc_ValueError, "analyse: data must be channels x samples");
    const size_t n = static_cast<size_t>(data.shape(1));
    std::vector<kit::ChannelAnalysis> a;
    {
        py::gil_scoped_release nogil;
        // The rows side by side: a capture of ten long channels is analysed
        // in the time of one or two.  Their dBFS spectra too, which the
        // arrays below need, rather than one row after another under the GIL.
        kit::AnalysisOptions o;
        o.threads = n >= kParallelSamples ? 0 : 1;
        o.keep_spectrum = o.dbfs_now = true;
        a = kit::analyse_rows(data.data(), n, channels, rate_hz, o);
    }
    py::list out;
    for (auto &c : a) {
        py::array_t<double> spectrum = spectrum_array(c.spectrum_dbfs);
        py::list harmonics;
        for (double h : c.harmonic_hz)
            harmonics.append(h);
        py::dict missing;
        for (std::size_t i = 0; i < kit::kFigures; ++i)
            if (!c.missing[i].empty())
                missing[kit::kFigureNames[i]] = c.missing[i];
        out.append(py::make_tuple(c.channel, c.min, c.max, c.mean, c.rms, c.clipped, c.fft_samples, c.bin_hz,
                                  maybe(c.tone_hz), maybe(c.dbfs), maybe(c.snr_db), maybe(c.sinad_db),
                                  maybe(c.sfdr_db), maybe(c.thd_db), maybe(c.enob), py::tuple(harmonics),
                                  spectrum, missing));
    }
    return out;
}

}  // namespace

void register_analysis(py::module_ &m)
{
    m.def("analyse", &analyse, py::arg("data"), py::arg("rate_hz"), py::arg("channels"),
          "analyse(data, rate_hz, channels) -> list\n\n"
          "The kit's analysis of each row of a C-contiguous int16 array, with the GIL released:\n"
          "one tuple per row in zentu.ChannelAnalysis's field order.");
    m.def(
        "window_name", [] { return std::string(kit::kWindowName); },
        "window_name() -> str\n\nThe analysis window.");
}

}  // namespace zentu::py_ext
