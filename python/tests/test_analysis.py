"""zentu.analyse: the tools' analysis on captures of simulated tones, and its arguments."""

import math
from fractions import Fraction

import numpy as np
import pytest

import zentu


def test_figures_of_a_captured_tone(sim_board):
    b = sim_board(tone=[(1, 5e6, 2000, 0, 3), (2, 11e6, 40000)], noise_seed=7)
    b.setup(zentu.plan(100e6, 125e6))
    data = b.capture([2, 1], 65536)
    a2, a1 = zentu.analyse(data, b.sample_rate, [2, 1])
    assert (a1.channel, a2.channel) == (1, 2)
    assert a1.fft_samples == 65536 and a1.spectrum_dbfs.shape == (32769,)
    assert a1.bin_hz == pytest.approx(125e6 / 65536)
    assert a1.tone_hz == pytest.approx(5e6, abs=a1.bin_hz)
    assert a1.dbfs == pytest.approx(20 * math.log10(2000 / 32768), abs=0.1)
    # Noise of 3 LSB rms under 2000 LSB peak: SNR about 20 log10(1414 / 3).
    assert a1.snr_db == pytest.approx(20 * math.log10(2000 / math.sqrt(2) / 3), abs=1.5)
    assert a1.sinad_db <= a1.snr_db and a1.enob == pytest.approx((a1.sinad_db - 1.76) / 6.02, abs=1e-6)
    assert a1.clipped == 0 and a1.min >= -2020 and a1.max <= 2020
    assert np.argmax(a1.spectrum_dbfs) == round(5e6 / a1.bin_hz)
    # The full-scale tone reaches both rails.
    assert a2.clipped > 0 and a2.max == 32767
    assert a2.dbfs > -1


def test_what_cannot_be_claimed_is_none():
    short = zentu.analyse(np.arange(32, dtype=np.int16), 1e6)[0]
    assert short.fft_samples == 0 and short.tone_hz is None and short.spectrum_dbfs.size == 0
    assert (short.min, short.max, short.mean) == (0, 31, 15.5)
    flat = zentu.analyse(np.zeros((2, 4096), np.int16), 1e6)
    assert [f.channel for f in flat] == [1, 2]
    assert all(f.tone_hz is None and f.snr_db is None and f.enob is None for f in flat)


FIGURES = ("tone_hz", "dbfs", "snr_db", "sinad_db", "sfdr_db", "thd_db", "enob")


def test_every_figure_left_out_names_why():
    # At 250 MS/s 1024 samples put 1 MHz at bin 4, in DC's lobe, and 2 MHz at
    # bin 8, where the lobes meet; 4 MHz is clear of DC, and noise is no tone.
    n = np.arange(1024)
    rows = [np.round(10000 * np.sin(2 * np.pi * f * n / 250e6)) for f in (1e6, 2e6, 4e6)]
    rows.append(np.random.default_rng(3).normal(0, 100, 1024).round())
    one, two, four, noise = zentu.analyse(np.array(rows, np.int16), 250_000_000, np.array([1, 2, 4, 5]))
    near = "the tone lies within 15 bins of DC: take at least %d samples"
    assert one.missing == {k: near % 4000 for k in FIGURES}
    assert two.missing == {k: near % 2000 for k in FIGURES[2:]} and two.tone_hz == pytest.approx(2e6)
    assert four.missing == {}
    assert noise.missing == {k: "no tone stands 20 dB above the noise floor" for k in FIGURES}
    assert zentu.analyse(np.zeros(48, np.int16), 1e6)[0].missing["enob"] == \
        "a record of 48 samples is too short for a spectrum: take at least 64"
    for a in (one, two, four, noise):
        assert [k for k in FIGURES if getattr(a, k) is None] == list(a.missing), a.channel
    # The samples named are enough.
    longer = np.round(10000 * np.sin(2 * np.pi * 1e6 * np.arange(4000) / 250e6)).astype(np.int16)
    assert zentu.analyse(longer, 250e6)[0].missing == {}


def test_rows_of_any_layout_are_analysed_alike():
    n = np.arange(4096)
    x = np.round(1000 * np.sin(2 * np.pi * 100 * n / 4096)).astype(np.int16)
    two = np.stack([x, x[::-1]])
    assert zentu.analyse(two.T.copy().T, 4096)[0].snr_db == zentu.analyse(x, 4096)[0].snr_db
    assert zentu.analyse(x.astype(">i2"), 4096)[0].tone_hz == pytest.approx(100)


@pytest.mark.parametrize("args, error, text", [
    ((np.zeros(64, np.int32), 1e6), TypeError, "int16"),
    ((np.zeros((2, 2, 16), np.int16), 1e6), ValueError, "shape"),
    ((np.zeros((1, 0), np.int16), 1e6), ValueError, "shape"),
    ((np.zeros(64, np.int16), 0), ValueError, "positive"),
    ((np.zeros(64, np.int16), float("nan")), ValueError, "positive"),
    ((np.zeros(64, np.int16), "1e6"), TypeError, "hertz"),
    ((np.zeros((2, 64), np.int16), 1e6, [1]), ValueError, "rows"),
    ((np.zeros(64, np.int16), 10**400), ValueError, "positive and finite"),
    ((np.zeros(64, np.int16), Fraction(10**400, 3)), ValueError, "positive and finite"),
    ((np.zeros(64, np.int16), 1e6, [1.5]), TypeError, "ints, not float"),
    ((np.zeros(64, np.int16), 1e6, ["1"]), TypeError, "ints, not str"),
    ((np.zeros(64, np.int16), 1e6, [True]), TypeError, "ints, not bool"),
])
def test_bad_arguments(args, error, text):
    with pytest.raises(error, match=text):
        zentu.analyse(*args)


def test_spectrum_is_the_windowed_powers_in_dbfs():
    # The same spectrum worked out with NumPy: window, rfft, one-sided powers
    # in dBFS (a sine of 32768 peak reads 0 dBFS in its bin).
    n = 4096
    i = np.arange(n)
    x = np.round(12000 * np.sin(2 * np.pi * 300.25 * i / n)
                 + np.random.default_rng(5).normal(0, 3, n)).astype(np.int16)
    a = [0.27105140069342, 0.43329793923448, 0.21812299954311, 0.06592544638803,
         0.01081174209837, 0.00077658482522, 0.00001388721735]
    w = sum((-1) ** k * c * np.cos(2 * np.pi * k * i / n) for k, c in enumerate(a))
    p = np.abs(np.fft.rfft(x * w)) ** 2 / (n * np.sum(w ** 2))
    p[1:-1] *= 2
    enbw = n * np.sum(w ** 2) / np.sum(w) ** 2
    want = np.maximum(10 * np.log10(np.maximum(p * enbw / (32768.0 ** 2 / 2), 1e-300)), -300)
    rows = zentu.analyse(np.stack([x, x]), 1e6)
    s = rows[0].spectrum_dbfs
    del rows  # the arrays hold their own values
    np.testing.assert_allclose(s, want, rtol=0, atol=1e-6)
    assert s.flags.owndata is False and s.base is not None
