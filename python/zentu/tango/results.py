"""A capture and its analysis, as the device's attributes and Capture's reply show them."""

from __future__ import annotations

import math
from fractions import Fraction
from typing import Optional

import numpy as np

import zentu

# One value per selected channel: (attribute, ChannelAnalysis field, unit, description).
FIGURES = [
    ("SNR", "snr_db", "dB", "Signal-to-noise ratio of each selected channel's strongest tone"),
    ("SINAD", "sinad_db", "dB", "Signal to noise and distortion of each selected channel"),
    ("SFDR", "sfdr_db", "dB", "Spurious-free dynamic range of each selected channel"),
    ("THD", "thd_db", "dB", "Total harmonic distortion (2nd to 6th) of each selected channel"),
    ("ENOB", "enob", "bit", "Effective number of bits, from SINAD, of each selected channel"),
    ("Tone", "tone_hz", "Hz", "Frequency of each selected channel's strongest tone"),
    ("ToneLevel", "dbfs", "dBFS", "Level of each selected channel's strongest tone"),
]
FIELD_OF_FIGURE = {name: field for name, field, _, _ in FIGURES}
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
