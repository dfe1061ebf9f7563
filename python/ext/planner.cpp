/*
 * Binds the library's clock calculations to Python. Arguments are checked and copied into a zeroed
 * Si5326Parms_, the library is called, and its results come back as tuples or a plain number.
 * Where the library's lines are collected, they are logged only after the collecting has ended.
 */
#include "planner.h"

#include "errors.h"
#include "messages.h"
#include "zentu.h"
#include "zentu_ext.h"

namespace zentu::py_ext {
namespace {

py::tuple calc_parms(py::handle fout_o, py::handle fin_o, py::handle bw_o, bool wideband)
{
    const uint64_t fout = whole(fout_o, "fout", 0, UINT64_MAX);
    Si5326Parms_ p{};
    // The upper limit is 2^32 - 1, while fout may use all 64 bits.
    p.fin = static_cast<unsigned long>(whole(fin_o, "fin", 1, 4294967295u));
    p.bw = static_cast<unsigned int>(whole(bw_o, "bw", 0, 4294967295u));
    p.wb = wideband ? 1 : 0;
    int rc = -1;
    Lines lines;
    {
        // Declared before the MessageCapture, so the collecting ends before the GIL is taken back.
        py::gil_scoped_release nogil;
        kit::MessageCapture capture;
        rc = si53xx_calcParms(fout, &p, 0);
        lines = capture.messages();
    }
    log_lines(lines);
    // A failed plan is no exception: the fields stay None and the lines are returned with them.
    py::object fields = py::none();
    if (rc == 0)
        fields = py::make_tuple(p.n3, p.n2h, p.n2l, p.n1h, p.nc, p.bwsel, p.bw);
    py::list texts;
    for (const auto &l : lines)
        texts.append(l.text);
    return py::make_tuple(fields, texts);
}

// The library's exact digitizer clock of a plan's dividers (None: the
// on-board oscillator) through an AD9510 ratio, as (num, den) in lowest terms.
py::tuple clock_fraction(py::object dividers, unsigned ratio)
{
    Si5326Parms_ p{};
    // Stays null when dividers is None, which asks for the on-board oscillator.
    const Si5326Parms_ *plan = nullptr;
    if (!dividers.is_none()) {
        const auto t = dividers.cast<py::tuple>();
        // Six fields in this fixed order, without the bandwidth fields that calc_parms() returns;
        // a tuple of another length is refused before it is indexed.
        if (t.size() != 6)
            raise(PyExc_ValueError, "dividers must be (fin, n3, n2h, n2l, n1h, nc)");
        p.fin = t[0].cast<unsigned long>();
        p.n3 = t[1].cast<unsigned>();
        p.n2h = t[2].cast<unsigned>();
        p.n2l = t[3].cast<unsigned>();
        p.n1h = t[4].cast<unsigned>();
        p.nc = t[5].cast<unsigned>();
        plan = &p;
    }
    uint64_t num = 0, den = 0;
    // errno is read straight after the call, before other code can change it.
    if (zentuGetClockFraction(plan, ratio, &num, &den) != 0)
        raise_os(errno, "zentuGetClockFraction");
    return py::make_tuple(num, den);
}

}  // namespace

void register_planner(py::module_ &m)
{
    m.def("clock_fraction", &clock_fraction, py::arg("dividers"), py::arg("ratio"),
          "clock_fraction(dividers, ratio) -> (num, den)\n\n"
          "zentuGetClockFraction: the exact digitizer clock of (fin, n3, n2h, n2l, n1h, nc), or of the\n"
          "on-board oscillator for None, through an AD9510 ratio, in lowest terms.");
    m.def("calc_parms", &calc_parms, py::arg("fout"), py::arg("fin"), py::arg("bw"), py::arg("wideband"),
          "calc_parms(fout, fin, bw, wideband) -> tuple\n\n"
          "si53xx_calcParms with the GIL released: ((n3, n2h, n2l, n1h, nc, bwsel, bw) or None,\n"
          "the planner's lines, each with its newline; they are also logged to the logger \"zentu\").");
    m.def(
        "get_9510_clkhl",
        [](unsigned ratio) {
            Lines lines;
            unsigned clkhl;
            {
                // The GIL is kept here, unlike in calc_parms(). The inner scope ends the
                // collecting before log_lines() runs Python code.
                kit::MessageCapture capture;
                clkhl = zentuGet9510Clkhl(ratio);
                lines = capture.messages();
            }
            log_lines(lines);
            return clkhl;
        },
        py::arg("ratio"),
        "get_9510_clkhl(ratio) -> int\n\nzentuGet9510Clkhl: the AD9510 divider word for a division ratio.");
}

}  // namespace zentu::py_ext
