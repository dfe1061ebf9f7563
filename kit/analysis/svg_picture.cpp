/*
 * Renders a capture as one SVG string, with a lane per channel holding three panels side by side.
 * svg_picture sizes the canvas, settles the sample rate once for all panels and then calls
 * overview, detail and spectrum for each channel. Each panel first builds a Panel, which maps data
 * values to pixels, then lets frame write the grid and open a group that the panel itself must
 * close after its curve. All output goes in document order to one stream, so later elements paint
 * over earlier ones. The write_svg functions pass the finished string to write_file.
 */
#include "analysis/svg_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace zentu::kit {
namespace {

// One colour per lane, used for its title and all three curves. svg_picture picks with k % 10, so
// an eleventh channel gets the first colour again; a change in the number of entries must change
// that modulus too.
const char *const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

// Pixel sizes. A lane takes kLaneH for its panels and kLaneGap for what stands between them: tick
// labels and axis title below one lane, the channel line above the next.
constexpr double kWidth = 1400, kTop = 56, kLaneH = 150, kLaneGap = 74, kBottom = 30;
// Panels: x and width of the overview, detail and spectrum.
constexpr double kOvX = 70, kOvW = 600, kDtX = 740, kDtW = 250, kSpX = 1070, kSpW = 310;
// Both time panels span a little beyond full scale.
constexpr double kCountSpan = 36000;

// Escapes text for SVG content in a single pass, so the & of an entity just written is not escaped
// again. The bytes of multi-byte UTF-8 characters, such as the µ in the axis label, match none of
// the four cases and pass through unchanged.
std::string esc(const std::string &s)
{
    std::string o;
    for (char ch : s) {
        switch (ch) {
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '&': o += "&amp;"; break;
        case '"': o += "&quot;"; break;
        default: o.push_back(ch);
        }
    }
    return o;
}

// One decimal, the default, is a tenth of a pixel for coordinates, which keeps long point lists
// short. Axis labels and figures pass their own number of decimals.
std::string num(double v, int decimals = 1)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Ticks at multiples of 1, 2 or 5 times a power of ten, about `want` of them over lo..hi.
struct Ticks {
    double step = 1;
    std::vector<double> at;
    int decimals = 0;
};

// Takes the smallest step of 1, 2 or 5 times mag that is not below the raw spacing. For 0..1 with
// want 5, raw is 0.2 and mag 0.1, so the step is 0.2 with one decimal and six ticks from 0 to 1.
// An empty or reversed range, or one with a NaN end, is widened to lo + 1 first, as log10 needs a
// positive spacing.
Ticks ticks(double lo, double hi, int want)
{
    Ticks t;
    if (!(hi > lo))
        hi = lo + 1;
    const double raw = (hi - lo) / want;
    const double mag = std::pow(10, std::floor(std::log10(raw)));
    // Stands when even 5 * mag is too small: a raw spacing of 70 has mag 10, and 10, 20 and 50 all
    // fall short, so the step is 100.
    t.step = 10 * mag;
    // The factor 0.999 lets a spacing that misses a round step by rounding error alone still take
    // that step instead of the next larger one.
    for (double m : {1.0, 2.0, 5.0})
        if (m * mag >= raw * 0.999) {
            t.step = m * mag;
            break;
        }
    // Enough decimals to show the step: 0.2 gives 1, 0.05 gives 2, and steps of 1 or more give 0.
    // The 1e-9 keeps an exact power of ten from falling to the next lower exponent.
    t.decimals = std::max(0, static_cast<int>(-std::floor(std::log10(t.step) + 1e-9)));
    // k counts whole steps, so errors don't add up along the axis. The small tolerances keep ticks
    // that lie exactly on lo or hi.
    for (double k = std::ceil(lo / t.step - 1e-9); k * t.step <= hi * (1 + 1e-12) + 1e-12; ++k)
        t.at.push_back(k * t.step == 0 ? 0 : k * t.step);
    return t;
}

// X and Y divide by the data range, so whoever fills a Panel must keep xhi above xlo and yhi above
// ylo. Y is turned over because SVG's y grows downward: yhi lands on the top edge y, ylo on y + h.
struct Panel {
    double x, y, w, h;          // frame
    double xlo, xhi, ylo, yhi;  // data range
    double X(double v) const { return x + w * (v - xlo) / (xhi - xlo); }
    double Y(double v) const { return y + h * (yhi - v) / (yhi - ylo); }
};

// Opens the panel's group; the panel's drawing closes it.
void frame(std::ostream &os, const Panel &p, const Ticks &xt, const Ticks &yt, const std::string &xlabel,
           const std::string &ylabel)
{
    os << "<g class=\"panel\">\n<rect x=\"" << num(p.x) << "\" y=\"" << num(p.y) << "\" width=\"" << num(p.w)
       << "\" height=\"" << num(p.h) << "\" fill=\"none\" stroke=\"black\"/>\n";
    // The grid is written before the panel's curve and so lies beneath it.
    for (double v : xt.at) {
        os << "<line x1=\"" << num(p.X(v)) << "\" y1=\"" << num(p.y) << "\" x2=\"" << num(p.X(v))
           << "\" y2=\"" << num(p.y + p.h) << "\" stroke=\"#e8e8e8\"/>"
           << "<text class=\"xtick\" x=\"" << num(p.X(v)) << "\" y=\"" << num(p.y + p.h + 14)
           << "\" text-anchor=\"middle\">" << num(v, xt.decimals) << "</text>\n";
    }
    for (double v : yt.at) {
        os << "<line x1=\"" << num(p.x) << "\" y1=\"" << num(p.Y(v)) << "\" x2=\"" << num(p.x + p.w)
           << "\" y2=\"" << num(p.Y(v)) << "\" stroke=\"#e8e8e8\"/>"
           << "<text class=\"ytick\" x=\"" << num(p.x - 4) << "\" y=\"" << num(p.Y(v) + 4)
           << "\" text-anchor=\"end\">" << num(v, yt.decimals) << "</text>\n";
    }
    os << "<text class=\"xlabel\" x=\"" << num(p.x + p.w / 2) << "\" y=\"" << num(p.y + p.h + 28)
       << "\" text-anchor=\"middle\">" << esc(xlabel) << "</text>\n";
    // An empty label leaves the axis title out; detail uses this, sharing its scale with the
    // overview to its left.
    if (!ylabel.empty())
        os << "<text class=\"ylabel\" transform=\"translate(" << num(p.x - 50) << "," << num(p.y + p.h / 2)
           << ") rotate(-90)\" text-anchor=\"middle\" font-size=\"10\">" << esc(ylabel) << "</text>\n";
}

// Dashed lines at the ADC's full scale, -32768 and 32767.
void full_scale(std::ostream &os, const Panel &p)
{
    for (double v : {-32768.0, 32767.0})
        os << "<line class=\"fullscale\" x1=\"" << num(p.x) << "\" y1=\"" << num(p.Y(v)) << "\" x2=\""
           << num(p.x + p.w) << "\" y2=\"" << num(p.Y(v))
           << "\" stroke=\"#c00\" stroke-dasharray=\"4 3\"/>\n";
    os << "<text x=\"" << num(p.x + p.w - 2) << "\" y=\"" << num(p.Y(32767) - 3)
       << "\" text-anchor=\"end\" font-size=\"9\" fill=\"#c00\">full scale</text>\n";
}

// The vertical range is the same for each channel and for both time panels, so amplitudes can be
// compared by eye, and zero counts sits at mid-height.
Panel time_panel(double x, double w, double y0, double xlo, double xhi)
{
    return {x, y0, w, kLaneH, xlo, xhi, -kCountSpan, kCountSpan};
}

// The whole capture: every sample as a trace when there are few, else each
// pixel column's extremes as a filled band.  A column's extremes are taken
// over at least one period of the tone (when the period spans a few columns
// at most), so a constant amplitude draws flat edges instead of the
// sampling's own beat.
void overview(std::ostream &os, const Capture &c, const CaptureMeta &m, const ChannelAnalysis &a,
              std::size_t row, double y0, const char *colour)
{
    const double rate = m.rate_hz() > 0 ? m.rate_hz() : c.clock_hz;
    const std::size_t n = c.samples;
    const double us = rate > 0 ? 1e6 / rate : 1;  // µs per sample (samples without a rate)
    // The axis covers at least one sample, so an empty capture still has a range to divide by.
    Panel p = time_panel(kOvX, kOvW, y0, 0, std::max<double>(static_cast<double>(n), 1) * us);
    frame(os, p, ticks(p.xlo, p.xhi, 6), ticks(-30000, 30000, 6), rate > 0 ? "time (µs)" : "sample",
          "ADC counts");
    full_scale(os, p);
    const int16_t *x = c.row(row);
    const auto cols = static_cast<std::size_t>(kOvW);
    // Up to two samples per pixel column, 1200 in all, are drawn one by one.
    if (n <= 2 * cols) {
        os << "<polyline class=\"trace\" fill=\"none\" stroke=\"" << colour << "\" points=\"";
        for (std::size_t i = 0; i < n; ++i)
            os << num(p.X(static_cast<double>(i) * us)) << ',' << num(p.Y(x[i])) << ' ';
        os << "\"/>\n</g>\n";
        return;
    }
    std::size_t period = 0;
    if (a.tone_hz && *a.tone_hz > 0 && rate > 0) {
        // One period in samples, rounded up, plus one: 125 MHz and a 1 MHz tone give 126. Beyond
        // eight columns' worth of samples it is dropped, since so wide a window would smear real
        // changes of amplitude.
        period = static_cast<std::size_t>(std::ceil(rate / *a.tone_hz)) + 1;
        if (period > 8 * n / cols)
            period = 0;
    }
    std::vector<std::pair<int16_t, int16_t>> ext(cols);
    for (std::size_t col = 0; col < cols; ++col) {
        // With 60000 samples a column has 100, plus the first of the next column, so neighbouring
        // extremes overlap and the band has no gaps.
        std::size_t lo = col * n / cols, hi = (col + 1) * n / cols + 1;  // one past: columns join
        // Widens the window about its middle. Column 10 of 60000 samples starts as 1000..1101; for
        // a period of 126 it grows by 25 to 988..1114.
        if (hi - lo < period) {
            std::size_t grow = period - (hi - lo);
            lo = lo > grow / 2 ? lo - grow / 2 : 0;
            hi = std::min(n, lo + period);
            // At the end of the capture hi is cut to n, so lo moves back to keep the full period.
            // The inner min keeps the unsigned difference from wrapping below zero.
            lo = hi - std::min(hi, period);
        }
        // The last column's extra sample would lie past the end. The range is never empty, because
        // this branch has more than two samples per column.
        hi = std::min(hi, n);
        auto [mn, mx] = std::minmax_element(x + lo, x + hi);
        ext[col] = {*mn, *mx};
    }
    os << "<polygon class=\"envelope\" fill=\"" << colour << "\" fill-opacity=\"0.55\" stroke=\"" << colour
       << "\" stroke-width=\"0.5\" points=\"";
    auto px = [&](std::size_t col) { return num(kOvX + static_cast<double>(col) + 0.5); };
    // The outline runs along the maxima from left to right, then back along the minima, so the
    // polygon closes into one band.
    for (std::size_t col = 0; col < cols; ++col)
        os << px(col) << ',' << num(p.Y(ext[col].second)) << ' ';
    for (std::size_t col = cols; col-- > 0;)
        os << px(col) << ',' << num(p.Y(ext[col].first)) << ' ';
    os << "\"/>\n</g>\n";
}

// The first periods of the tone (four, within 16..256 samples), or the first
// 256 samples, every sample marked.
void detail(std::ostream &os, const Capture &c, const CaptureMeta &m, const ChannelAnalysis &a,
            std::size_t row, double y0, const char *colour)
{
    const double rate = m.rate_hz() > 0 ? m.rate_hz() : c.clock_hz;
    std::size_t count = 256;
    // Four periods and one closing sample: 125 MHz with a 5 MHz tone gives 101 samples. A 1 MHz
    // tone would need 501 and is held to 256; a 50 MHz tone needs 11 and is raised to 16.
    if (a.tone_hz && *a.tone_hz > 0)
        count =
            std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(4 * rate / *a.tone_hz)) + 1, 16, 256);
    // At least 1 even for an empty capture, so that count - 1 can't wrap. The loops below
    // therefore test i against c.samples as well.
    count = std::max<std::size_t>(std::min(count, c.samples), 1);
    Panel p = time_panel(kDtX, kDtW, y0, 0, static_cast<double>(std::max<std::size_t>(count - 1, 1)));
    frame(os, p, ticks(p.xlo, p.xhi, 4), ticks(-30000, 30000, 6), "sample", "");
    full_scale(os, p);
    const int16_t *x = c.row(row);
    os << "<polyline class=\"detail\" fill=\"none\" stroke=\"" << colour << "\" points=\"";
    for (std::size_t i = 0; i < count && i < c.samples; ++i)
        os << num(p.X(static_cast<double>(i))) << ',' << num(p.Y(x[i])) << ' ';
    os << "\"/>\n<g fill=\"" << colour << "\">";
    for (std::size_t i = 0; i < count && i < c.samples; ++i)
        os << "<circle cx=\"" << num(p.X(static_cast<double>(i))) << "\" cy=\"" << num(p.Y(x[i]))
           << "\" r=\"1.6\"/>";
    os << "</g>\n</g>\n";
}

// A figure without a value prints as a dash; tell_reasons then says why.
std::string figure(const char *name, const std::optional<double> &v, const char *unit, int decimals = 1)
{
    return std::string(name) + " " + (v ? num(*v, decimals) + unit : "\xE2\x80\x93");
}

// dBFS against MHz, 0 to fs/2: each pixel column the strongest of its bins.
void spectrum(std::ostream &os, const CaptureMeta &m, const ChannelAnalysis &a, double y0, const char *colour)
{
    // Without a rate in the metadata, bin width times transform length gives it back.
    const double rate = m.rate_hz() > 0 ? m.rate_hz() : a.bin_hz * static_cast<double>(a.fft_samples);
    double floor_db = -160;
    if (!a.spectrum_dbfs.empty()) {
        // The median stands for the noise level, as a few strong tones hardly move it. It is taken
        // on a copy because nth_element reorders its input, and the curve needs the bins in order.
        std::vector<double> s(a.spectrum_dbfs);
        std::nth_element(s.begin(), s.begin() + s.size() / 2, s.end());
        // Puts the axis floor at least 15 dB below the median, on a multiple of 20: a median of
        // -103 gives -118 and so -120. The clamp keeps the floor within -200..-60.
        floor_db = std::clamp(std::floor((s[s.size() / 2] - 15) / 20) * 20, -200.0, -60.0);
    }
    Panel p{kSpX, y0, kSpW, kLaneH, 0, std::max(rate / 2e6, 1e-6), floor_db, 10};
    frame(os, p, ticks(p.xlo, p.xhi, 5), ticks(floor_db, 0, 5), "frequency (MHz)", "dBFS");
    os << "<line class=\"fullscale\" x1=\"" << num(p.x) << "\" y1=\"" << num(p.Y(0)) << "\" x2=\""
       << num(p.x + p.w) << "\" y2=\"" << num(p.Y(0)) << "\" stroke=\"#c00\" stroke-dasharray=\"4 3\"/>\n";
    const double tx = p.x + p.w - 4;
    double ty = p.y + 12;
    // Writes one right-aligned line and moves ty down, so the order of the calls is the order on
    // the page. The white stroke is painted under the letters and keeps them readable across the
    // curve.
    auto note = [&](const std::string &s) {
        os << "<text class=\"figure\" x=\"" << num(tx) << "\" y=\"" << num(ty)
           << "\" text-anchor=\"end\" font-size=\"10\" paint-order=\"stroke\" stroke=\"white\" "
              "stroke-width=\"3\">"
           << esc(s) << "</text>\n";
        ty += 12;
    };
    // Each reason for a dash once, the remedy it names on a line of its own.
    auto tell_reasons = [&](Figure from) {
        std::vector<std::string> told;
        // Relies on the order of Figure: reasons are looked up from the given figure to the last.
        for (auto i = static_cast<std::size_t>(from); i < kFigures; ++i) {
            const std::string &why = a.missing[i];
            if (why.empty() || std::find(told.begin(), told.end(), why) != told.end())
                continue;
            told.push_back(why);
            const auto colon = why.find(": ");
            note(why.substr(0, colon == std::string::npos ? colon : colon + 1));
            if (colon != std::string::npos)
                note(why.substr(colon + 2));
        }
    };
    // The group opened by frame must be closed on this early way out too.
    if (a.spectrum_dbfs.empty()) {
        note("fewer than " + std::to_string(kMinSpectrumSamples) + " samples: no spectrum");
        os << "</g>\n";
        return;
    }
    const auto bins = a.spectrum_dbfs.size();
    const auto cols = static_cast<std::size_t>(kSpW);
    // Holds levels inside the panel, so bins below the floor run along its bottom edge instead of
    // leaving the frame.
    auto Yc = [&](double v) { return p.Y(std::clamp(v, floor_db, 10.0)); };
    os << "<polyline class=\"spectrum\" fill=\"none\" stroke=\"" << colour
       << "\" stroke-width=\"0.8\" points=\"";
    if (bins <= cols) {
        for (std::size_t k = 0; k < bins; ++k)
            os << num(p.X(static_cast<double>(k) * a.bin_hz / 1e6)) << ',' << num(Yc(a.spectrum_dbfs[k]))
               << ' ';
    } else {
        // More bins than columns, so each column owns at least one. Taking the maximum keeps a
        // narrow tone visible that an average or a skipped bin would hide.
        for (std::size_t col = 0; col < cols; ++col) {
            std::size_t lo = col * bins / cols, hi = (col + 1) * bins / cols;
            double v = *std::max_element(a.spectrum_dbfs.begin() + static_cast<long>(lo),
                                         a.spectrum_dbfs.begin() + static_cast<long>(hi));
            os << num(p.x + static_cast<double>(col) + 0.5) << ',' << num(Yc(v)) << ' ';
        }
    }
    os << "\"/>\n";
    if (a.tone_hz && a.dbfs) {
        const double fx = p.X(*a.tone_hz / 1e6), fy = Yc(*a.dbfs);
        os << "<circle class=\"fundamental\" cx=\"" << num(fx) << "\" cy=\"" << num(fy)
           << "\" r=\"3\" fill=\"none\" stroke=\"black\"/>\n";
        for (std::size_t h = 0; h < a.harmonic_hz.size(); ++h) {
            const double f = a.harmonic_hz[h];
            // Nearest bin to the harmonic, held to the last one because rounding near the upper
            // end could point past the spectrum.
            const auto k = std::min(static_cast<std::size_t>(std::llround(f / a.bin_hz)), bins - 1);
            // The first entry is labelled 2, as the fundamental counts as 1. The label sits just
            // above the curve but no higher than 9 pixels below the panel's top, so it isn't cut
            // by the frame.
            os << "<text class=\"harmonic\" x=\"" << num(p.X(f / 1e6)) << "\" y=\""
               << num(std::max(Yc(a.spectrum_dbfs[k]) - 4, p.y + 9))
               << "\" text-anchor=\"middle\" font-size=\"9\">" << h + 2 << "</text>\n";
        }
        note("f0 " + num(*a.tone_hz / 1e6, 6) + " MHz at " + num(*a.dbfs, 2) + " dBFS");
        note(figure("SNR", a.snr_db, " dB") + ", " + figure("SINAD", a.sinad_db, " dB"));
        note(figure("SFDR", a.sfdr_db, " dB") + ", " + figure("THD", a.thd_db, " dB"));
        note(figure("ENOB", a.enob, " bits", 2));
        tell_reasons(Figure::Snr);
    } else {
        // Without a tone the reasons start at the tone itself.
        tell_reasons(Figure::ToneHz);
    }
    note(std::string(kWindowName) + ", " + std::to_string(a.fft_samples) + " points");
    os << "</g>\n";
}

}  // namespace

std::string svg_picture(const Capture &c, const CaptureMeta &m, const std::vector<ChannelAnalysis> &analyses)
{
    // At least one lane, since lanes - 1 is unsigned and would wrap for a capture without
    // channels. Two lanes give a height of 56 + 300 + 74 + 40 + 30 = 500.
    const std::size_t lanes = std::max<std::size_t>(c.channels.size(), 1);
    const double H =
        kTop + static_cast<double>(lanes) * kLaneH + static_cast<double>(lanes - 1) * kLaneGap + 40 + kBottom;
    std::ostringstream os;
    os << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << num(kWidth, 0) << "\" height=\""
       << num(H, 0) << "\" viewBox=\"0 0 " << num(kWidth, 0) << ' ' << num(H, 0)
       << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
       << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    // A copy of the metadata whose missing rate is filled from the capture's clock, rounded to
    // whole hertz, so that the title and the three panels agree.
    CaptureMeta rate = m;
    if (rate.rate_num == 0 && c.clock_hz > 0)
        set_rate(rate, static_cast<uint64_t>(std::llround(c.clock_hz)), 1);
    std::string title = "SIS8300 capture: " + std::to_string(c.channels.size()) + " channels, " +
                        std::to_string(c.samples) + " samples at " +
                        (rate.rate_num ? rate.rate_text() : std::string("an unknown clock"));
    if (m.simulated)
        title += ", simulated board";
    if (!c.time_utc.empty())
        title += ", " + c.time_utc;
    os << "<text class=\"title\" x=\"" << num(kOvX) << "\" y=\"26\" font-size=\"15\">" << esc(title)
       << "</text>\n";
    for (std::size_t k = 0; k < c.channels.size(); ++k) {
        // Top of the lane's panels: 72 for the first, 296 for the second. The 16 pixels leave room
        // for the channel line above.
        const double y0 = kTop + static_cast<double>(k) * (kLaneH + kLaneGap) + 16;
        const char *colour = kColours[k % 10];
        // Stands in when there are fewer analyses than channels: the time panels are still drawn
        // from the samples.
        ChannelAnalysis none;
        const ChannelAnalysis &a = k < analyses.size() ? analyses[k] : none;
        os << "<g class=\"lane\">\n<text class=\"channel\" x=\"" << num(kOvX) << "\" y=\"" << num(y0 - 6)
           << "\" font-weight=\"bold\" fill=\"" << colour << "\">channel " << c.channels[k] << "</text>\n";
        if (a.clipped)
            os << "<text class=\"clipped\" x=\"" << num(kOvX + 80) << "\" y=\"" << num(y0 - 6)
               << "\" fill=\"#c00\">clipped: " << a.clipped << " samples at full scale</text>\n";
        overview(os, c, rate, a, k, y0, colour);
        detail(os, c, rate, a, k, y0, colour);
        spectrum(os, rate, a, y0, colour);
        os << "</g>\n";
    }
    os << "</svg>\n";
    return os.str();
}

std::string write_svg(const std::string &path, const Capture &c, const CaptureMeta &meta,
                      const std::vector<ChannelAnalysis> &analyses)
{
    return write_file(path, svg_picture(c, meta, analyses));
}

// Runs the analysis itself and fills in just the channels of the metadata, leaving its other
// fields at their defaults.
std::string write_svg(const Capture &c, const std::string &path)
{
    CaptureMeta meta;
    meta.channels = c.channels;
    return write_svg(path, c, meta, analyse(c));
}

}  // namespace zentu::kit
