// Per-channel analysis of a capture: time-domain statistics, clipping, and
// the figures of merit of the strongest tone from a windowed FFT (IEEE Std
// 1241 style: named window, DC and the window's main lobe left out, noise
// and harmonics summed over the first Nyquist zone).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/capture.h"

namespace zentu::kit {

// The window: side lobes below -180 dB, main lobe 7 bins on each side.
inline constexpr const char *kWindowName = "7-term Blackman-Harris";
// Bins on each side of a tone (and above DC) that belong to its main lobe and
// are left out of the noise: a tone, DC or a harmonic takes 2 * 7 + 1 bins.
inline constexpr std::size_t kMainLobeHalfWidth = 7;
inline constexpr std::size_t kMainLobeBins = 2 * kMainLobeHalfWidth + 1;
// Shorter records carry no spectral claim; longer ones are transformed over
// their first kMaxSpectrumSamples samples.
inline constexpr std::size_t kMinSpectrumSamples = 64;
inline constexpr std::size_t kMaxSpectrumSamples = std::size_t{1} << 20;
// A fundamental must stand this far above the median bin to be a tone, and
// lie above DC's lobe (bin 8 on).  Below bin 15 its lobe meets DC's: the tone
// and its dBFS are given, the ratios (SNR ... ENOB) are not.  A tone below
// bin 8 is seen once the record's mean is taken out, and named as the reason.
inline constexpr double kToneThresholdDb = 20;
inline constexpr int kLastHarmonic = 6;
inline constexpr double kFullScale = 32768;  // dBFS reference: a sine of this peak

// The spectrum in dBFS per bin (a tone's bin reads its dBFS, -300 for none),
// worked out from the bin powers on first use: the picture reads it, the
// figures do not.  Copies share it; reading is thread-safe.
class DbfsSpectrum {
public:
    DbfsSpectrum() = default;
    // power[k] * scale is bin k's power relative to full scale.
    DbfsSpectrum(std::vector<double> power, double scale);
    // One whose dBFS are made already.
    static DbfsSpectrum of_dbfs(std::vector<double> dbfs);

    std::size_t size() const { return bins_; }
    bool empty() const { return bins_ == 0; }
    const double *begin() const { return values().data(); }
    const double *end() const { return begin() + bins_; }
    double operator[](std::size_t k) const { return values()[k]; }
    operator const std::vector<double> &() const { return values(); }

private:
    struct State;
    const std::vector<double> &values() const;
    std::shared_ptr<State> state_;
    std::size_t bins_ = 0;
};

// The figures of a tone, in the order of the table's columns, and their
// names there and in the JSON.
enum class Figure { ToneHz, Dbfs, Snr, Sinad, Sfdr, Thd, Enob };
inline constexpr std::size_t kFigures = 7;
inline constexpr std::array<const char *, kFigures> kFigureNames = {"tone_hz", "dbfs",   "snr_db", "sinad_db",
                                                                    "sfdr_db", "thd_db", "enob"};

struct ChannelAnalysis {
    unsigned channel = 0;
    int16_t min = 0, max = 0;
    double mean = 0, rms = 0;
    std::size_t clipped = 0;  // samples at -32768 or 32767

    std::size_t fft_samples = 0;  // 0: no spectral claim (too short)
    DbfsSpectrum spectrum_dbfs;   // bins 0..fft_samples/2
    double bin_hz = 0;

    // Present only with a tone kToneThresholdDb above the noise floor.
    std::optional<double> tone_hz, dbfs, snr_db, sinad_db, sfdr_db, thd_db, enob;
    std::vector<double> harmonic_hz;  // 2nd..6th, folded into 0..fs/2 (with a tone)
    // Why each figure that is not given is not: one sentence, with what to
    // change where a change helps; "" for each figure given.
    std::array<std::string, kFigures> missing;

    const std::optional<double> &figure(Figure f) const;
};

// How the rows of a capture are analysed.
struct AnalysisOptions {
    // Rows side by side on this many threads (0: one per CPU the process may
    // run on, as its affinity says), never more than there are rows.
    unsigned threads = 0;
    // Keep each row's spectrum (spectrum_dbfs, for a picture): n / 2 + 1
    // doubles a row for as long as the results live, twice that while its
    // dBFS are made.  Without, spectrum_dbfs is empty.
    bool keep_spectrum = false;
    // With keep_spectrum: the dBFS made on the row's thread, not on first read.
    bool dbfs_now = false;
    // The bytes the transforms may take at once (0: no bound).  Each thread
    // transforms in one buffer of analysis_bytes_per_thread(n) bytes (8.75
    // MiB for rows of 1 Mi samples or more, whose first 1 Mi are
    // transformed), so the threads are limited to memory_budget / that, one
    // at least: 36 MiB runs four.  The buffers are kept for the next call
    // (as many as ran at once); kept spectra come on top of the budget.
    std::size_t memory_budget = 0;
};

// The bytes of one thread's transform buffer for rows of n samples (the
// first kMaxSpectrumSamples of them, 0 below kMinSpectrumSamples).
std::size_t analysis_bytes_per_thread(std::size_t n);
// The samples a row's spectrum is transformed over for rows of n samples
// (its spectrum_dbfs has half of them + 1 bins); 0: no spectrum, the rows
// too short or this build without FFTW.
std::size_t spectrum_samples(std::size_t n);
// The threads analyse_rows runs `rows` rows of n samples on, with o.
unsigned analysis_threads(std::size_t rows, std::size_t n, const AnalysisOptions &o);

// One channel of n samples taken at rate_hz (rate_hz <= 0: statistics
// only), with its spectrum.
ChannelAnalysis analyse_channel(const int16_t *x, std::size_t n, double rate_hz);
// The channels side by side, the results the same as analyse_channel's one
// by one; without the spectra unless o asks for them.
std::vector<ChannelAnalysis> analyse(const Capture &c, const AnalysisOptions &o);
// The same for rows of n samples laid out one after another in data, one per
// channel number.  A row's exception is rethrown here.
std::vector<ChannelAnalysis> analyse_rows(const int16_t *data, std::size_t n,
                                          std::span<const unsigned> channels, double rate_hz,
                                          const AnalysisOptions &o);
// As above with the spectra kept, on up to `threads` threads (0: one per
// CPU); with dbfs, each row's dBFS spectrum is made on its thread too.
std::vector<ChannelAnalysis> analyse(const Capture &c, unsigned threads = 0);
std::vector<ChannelAnalysis> analyse_rows(const int16_t *data, std::size_t n,
                                          std::span<const unsigned> channels, double rate_hz,
                                          unsigned threads = 0, bool dbfs = false);

// {"window": ..., "main_lobe_bins": ..., "channels": [{channel, min, ...,
// "missing": {figure: reason}}]}
std::string analyses_json(const std::vector<ChannelAnalysis> &a);
// Header line and one line per channel; "–" where nothing is claimed.
std::string analyses_table(const std::vector<ChannelAnalysis> &a);
// What the table's dashes stand for, each reason once: "no snr_db sinad_db
// for channels 2, 3: reason", one per line, in the table's order.
std::vector<std::string> missing_notes(const std::vector<ChannelAnalysis> &a);

}  // namespace zentu::kit
