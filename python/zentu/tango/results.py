"""A capture and its analysis, as the device's attributes and Capture's reply show them."""

from __future__ import annotations

import math
from fractions import Fraction
from typing import Optional

import numpy as np

import zentu

# One value per selected channel: (attribute, ChannelAnalysis field, unit, label, description).
FIGURES = [
    ("SNR", "snr_db", "dB", "SNR", "Signal-to-noise ratio of each selected channel's strongest tone"),
    ("SINAD", "sinad_db", "dB", "SINAD", "Signal to noise and distortion of each selected channel"),
    ("SFDR", "sfdr_db", "dB", "SFDR", "Spurious-free dynamic range of each selected channel"),
    ("THD", "thd_db", "dB", "THD", "Total harmonic distortion (2nd to 6th) of each selected channel"),
    ("ENOB", "enob", "bit", "ENOB", "Effective number of bits, from SINAD, of each selected channel"),
    ("Tone", "tone_hz", "Hz", "Tone", "Frequency of each selected channel's strongest tone"),
    ("ToneLevel", "dbfs", "dB", "Tone level (dBFS)",
     "Level of each selected channel's strongest tone, in dB of full scale"),
]
FIELD_OF_FIGURE = {row[0]: row[1] for row in FIGURES}
SUMMARY_KEYS = ("channel", "min", "max", "mean", "rms", "clipped", "tone_hz", "dbfs", "snr_db", "sinad_db",
                "sfdr_db", "thd_db", "enob")


def nan_for_none(v: Optional[float]) -> float:
    """A figure as a double: NaN where the analysis claims none."""
    return math.nan if v is None else float(v)


class Result:
    """One capture and its analysis, replaced as a whole."""

    def __init__(self, number: int, channels: list[int], data: np.ndarray, rate: Fraction,
                 analyses: list, when: float):
        self.number, self.channels, self.data, self.rate = number, channels, data, rate
        self.analyses, self.when = analyses, when
        self.row_of_channel = {ch: k for k, ch in enumerate(channels)}

    @property
    def samples(self) -> int:
        return int(self.data.shape[1])

    def figure(self, field: str) -> np.ndarray:
        return np.array([nan_for_none(getattr(a, field)) for a in self.analyses], np.float64)

    def clipped(self) -> np.ndarray:
        return np.array([a.clipped for a in self.analyses], np.int32)

    def summary(self) -> dict:
        return {"capture": self.number, "time": self.when, "sample_rate_hz": float(self.rate),
                "samples": self.samples, "window": zentu.WINDOW,
                "channels": [{k: getattr(a, k) for k in SUMMARY_KEYS} for a in self.analyses]}


def channel_samples(r: Optional[Result], n: int) -> np.ndarray:
    """Channel n's samples in r; empty when it was not selected."""
    if r is None or n not in r.row_of_channel:
        return np.empty(0, np.int16)
    return r.data[r.row_of_channel[n]]


def channel_spectrum(r: Optional[Result], n: int) -> np.ndarray:
    """Channel n's spectrum in r; empty when it was not selected."""
    if r is None or n not in r.row_of_channel:
        return np.empty(0, np.float64)
    return r.analyses[r.row_of_channel[n]].spectrum_dbfs


def time_axis(r: Optional[Result]) -> np.ndarray:
    """Sample k's time in r, k / rate in seconds, rounded once from the exact rate."""
    if r is None:
        return np.empty(0, np.float64)
    return _ratios(r.samples, r.rate.denominator, r.rate.numerator)


def frequency_axis(r: Optional[Result]) -> np.ndarray:
    """Bin k's frequency of r's spectra, k * rate / N in Hz for k = 0 .. N/2, rounded once."""
    if r is None:
        return np.empty(0, np.float64)
    return _ratios(r.samples // 2 + 1, r.rate.numerator, r.rate.denominator * r.samples)


def _ratios(count: int, num: int, den: int) -> np.ndarray:
    """k * num / den for k < count, each the double nearest the exact ratio."""
    if (count - 1) * num < 1 << 53 and den < 1 << 53:
        # Both sides whole in a double: one rounding, the division's.
        return np.arange(count, dtype=np.int64) * num / float(den)
    return np.array([float(Fraction(k * num, den)) for k in range(count)], np.float64)
