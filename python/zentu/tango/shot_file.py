"""The NeXus file of zentu.tango.gather: one NXentry per board per shot, and a table of failures.

    /                      NXroot, @default = the first entry written
    /board_NAME_shot_0001  NXentry, @default = "data": title, start_time, end_time, program_name,
                           device, shot
        instrument/digitizer   NXcollection: the clock (exact fraction and Hz), the Setup and Capture
                               arguments, si5326/ (Setup's plan), the capture's number and time, info/
                               (Info's facts)
        data                   NXdata: samples int16 (channels, samples), channel, time (s, exact rate)
        analysis               NXprocess: Capture's figures per channel; spectrum NXdata when read
    /failures              NXcollection: device, shot (0: before the shots), step, reason, text
    /boards/NAME_N         NXcollection: each board's plan and facts, linked into its entries

The file is made without a name (O_TMPFILE) and named once complete, so
that a client killed meanwhile leaves the file that was there before, or
none, and nothing else.
"""

from __future__ import annotations

import ctypes
import datetime
import json
import os
import re
import shutil
from fractions import Fraction
from dataclasses import dataclass
from typing import Optional

import h5py
import numpy as np

PROGRAM = "zentu.tango.gather"

# Capture's per-channel keys: (dataset, key, units, long name); NaN where the analysis claims nothing.
FIGURES = [
    ("snr_db", "snr_db", "dB", "signal-to-noise ratio"),
    ("sinad_db", "sinad_db", "dB", "signal to noise and distortion"),
    ("sfdr_db", "sfdr_db", "dB", "spurious-free dynamic range"),
    ("thd_db", "thd_db", "dB", "total harmonic distortion"),
    ("enob_bits", "enob", "bit", "effective number of bits"),
    ("tone_hz", "tone_hz", "Hz", "frequency of the strongest tone"),
    ("tone_dbfs", "dbfs", "dB", "level of the strongest tone (dB full scale)"),
    ("min", "min", "counts", "least sample"),
    ("max", "max", "counts", "greatest sample"),
    ("mean", "mean", "counts", "mean of the samples"),
    ("rms", "rms", "counts", "root mean square of the samples"),
]


@dataclass
class BoardFacts:
    """What a gather learns of a board once: its Setup argument and plan, and Info's facts."""
    setup: Optional[dict] = None
    plan: Optional[dict] = None
    info: Optional[dict] = None


@dataclass
class Shot:
    """One board's capture in a shot, as read back from its device."""
    capture: dict           # Capture's argument
    number: int             # the device's capture count
    when: float             # when the server read the samples, s since 1970
    start: float            # the client's times around the command and the reads
    end: float
    rate: Fraction
    channels: list
    data: np.ndarray        # int16 (channels, samples)
    figures: list           # Capture's per-channel figures, in the order of channels
    window: str
    spectra: Optional[np.ndarray] = None


AT_FDCWD = -100
AT_EMPTY_PATH = 0x1000


def _name_unnamed(raw, name: str):
    """Give the O_TMPFILE file raw a name: through /proc, else by its descriptor, else as a copy."""
    try:
        os.link(f"/proc/self/fd/{raw.fileno()}", name, follow_symlinks=True)
        return
    except OSError:
        pass
    # Some kernels refuse the link through /proc; linkat by descriptor needs CAP_DAC_READ_SEARCH.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.linkat(raw.fileno(), b"", AT_FDCWD, os.fsencode(name), AT_EMPTY_PATH) == 0:
        return
    with open(name, "xb") as copy:
        try:
            raw.seek(0)
            shutil.copyfileobj(raw, copy)
            copy.flush()
            os.fsync(copy.fileno())
        except BaseException:
            os.unlink(name)
            raise


def iso_time(t: float) -> str:
    """Seconds since 1970 as ISO 8601 with the local zone's offset."""
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).astimezone().isoformat()


def entry_stem(device: str) -> str:
    """A device's name as part of an entry's name: letters, digits and _ only."""
    return "board_" + re.sub(r"[^A-Za-z0-9_]", "_", device.split("://", 1)[-1].split("#", 1)[0])


def time_axis(samples: int, rate: Fraction) -> np.ndarray:
    """k / rate for each sample, each rounded once: k * den is exact below 2^53."""
    return np.arange(samples, dtype=np.float64) * rate.denominator / rate.numerator


def frequency_axis(bins: int, samples: int, rate: Fraction) -> np.ndarray:
    """Bin k's frequency, k * rate / samples in Hz, rounded once."""
    return np.arange(bins, dtype=np.float64) * rate.numerator / (rate.denominator * samples)


def _text(group, name: str, text: str):
    """A scalar UTF-8 string of fixed length: HDF5 writes variable-length ones through its global heap,
    several times slower."""
    b = text.encode()
    group.create_dataset(name, data=np.array(b, dtype=h5py.string_dtype("utf-8", max(1, len(b)))))


def _with(ds, **attrs):
    for k, v in attrs.items():
        ds.attrs[k] = v
    return ds


def _group(parent, name: str, nx_class: str):
    g = parent.create_group(name)
    g.attrs["NX_class"] = nx_class
    return g


def _facts(group, facts: dict):
    """A JSON object as datasets: objects become groups, lists of objects JSON text."""
    for k, v in facts.items():
        if isinstance(v, dict):
            _facts(_group(group, k, "NXcollection"), v)
        elif isinstance(v, list) and any(isinstance(x, (dict, list)) for x in v):
            _text(group, k, json.dumps(v))
        elif v is None:
            _text(group, k, "")
        elif isinstance(v, str):
            _text(group, k, v)
        else:
            group[k] = v


class ShotFile:
    """The file being written; named at path by commit(), dropped by discard()."""

    def __init__(self, path: str):
        self.path = os.path.abspath(path)
        self._folder = os.path.dirname(self.path)
        self._named_tmp: Optional[str] = None
        try:
            fd = os.open(self._folder, os.O_TMPFILE | os.O_RDWR, 0o666)
        except OSError:
            # A file system without unnamed files: a hidden name, removed on failure.
            self._named_tmp = os.path.join(self._folder, f".{os.path.basename(self.path)}.{os.getpid()}.part")
            fd = os.open(self._named_tmp, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o666)
        self._raw = os.fdopen(fd, "w+b")
        self.h5 = h5py.File(self._raw, "w")
        self.h5.attrs["NX_class"] = "NXroot"
        self.h5.attrs["file_name"] = self.path
        self.h5.attrs["file_time"] = iso_time(datetime.datetime.now().timestamp())
        self.h5.attrs["creator"] = PROGRAM
        self.h5.attrs["HDF5_Version"] = h5py.version.hdf5_version
        self.first: Optional[str] = None
        self._names: set = set()
        self._boards: dict = {}

    def entry_name(self, device: str, shot: int) -> str:
        stem, n = entry_stem(device), 1
        name = f"{stem}_shot_{shot:04d}"
        # Devices whose names differ only in punctuation.
        while name in self._names:
            n += 1
            name = f"{stem}_{n}_shot_{shot:04d}"
        self._names.add(name)
        return name

    def _board_groups(self, device: str, board: BoardFacts) -> dict:
        """The board's plan and facts, written at its first shot; each entry links them."""
        if device not in self._boards:
            where = self.h5.require_group("boards")
            where.attrs["NX_class"] = "NXcollection"
            g = _group(where, entry_stem(device)[len("board_"):] + f"_{len(self._boards) + 1}", "NXcollection")
            _text(g, "device", device)
            if board.plan:
                _facts(_group(g, "si5326", "NXcollection"), board.plan)
            if board.info is not None:
                _text(g, "info_json", json.dumps(board.info))
                if "clock_source" in board.info:
                    _text(g, "clock_source", board.info["clock_source"])
                _facts(_group(g, "info", "NXcollection"), board.info)
            self._boards[device] = {k: v for k, v in g.items() if k != "device"}
        return self._boards[device]

    def add_shot(self, device: str, shot: int, board, taken) -> str:
        """An NXentry for one board's shot: board has the gather's facts of it, taken the shot's."""
        name = self.entry_name(device, shot)
        e = _group(self.h5, name, "NXentry")
        e.attrs["default"] = "data"
        channels, samples, rate = taken.channels, taken.data.shape[1], taken.rate
        _text(e, "title", f"{device} shot {shot}: {len(channels)} x {samples} samples at {float(rate) / 1e6:g} MHz")
        _text(e, "start_time", iso_time(taken.start))
        _text(e, "end_time", iso_time(taken.end))
        _text(e, "program_name", PROGRAM)
        _text(e, "device", device)
        e["shot"] = shot

        dig = _group(_group(e, "instrument", "NXinstrument"), "digitizer", "NXcollection")
        _text(dig, "device", device)
        _with(dig.create_dataset("sample_rate", data=float(rate)), units="Hz")
        dig["sample_rate_numerator"] = np.int64(rate.numerator)
        dig["sample_rate_denominator"] = np.int64(rate.denominator)
        _text(dig, "sample_rate_fraction", f"{rate.numerator}/{rate.denominator}")
        _text(dig, "setup", "" if board.setup is None else json.dumps(board.setup))
        _text(dig, "capture", json.dumps(taken.capture))
        dig["capture_number"] = np.int64(taken.number)
        _with(dig.create_dataset("capture_time", data=taken.when), units="s",
              long_name="when the board's samples were read (s since 1970)")
        for k, v in self._board_groups(device, board).items():
            dig[k] = v

        d = _group(e, "data", "NXdata")
        d.attrs["signal"] = "samples"
        d.attrs["axes"] = ["channel", "time"]
        d.attrs["channel_indices"] = 0
        d.attrs["time_indices"] = 1
        _with(d.create_dataset("samples", data=taken.data), units="counts", long_name="ADC code",
              interpretation="spectrum")
        _with(d.create_dataset("channel", data=np.array(channels, np.int32)), long_name="channel")
        _with(d.create_dataset("time", data=time_axis(samples, rate)), units="s", long_name="time (s)")

        a = _group(e, "analysis", "NXprocess")
        _text(a, "window", taken.window)
        for ds, key, units, long_name in FIGURES:
            v = [np.nan if c.get(key) is None else float(c[key]) for c in taken.figures]
            _with(a.create_dataset(ds, data=np.array(v, np.float64)), units=units, long_name=long_name)
        _with(a.create_dataset("clipped", data=np.array([int(c.get("clipped") or 0) for c in taken.figures],
                                                        np.int64)),
              units="counts", long_name="samples at -32768 or 32767")
        _with(a.create_dataset("channel", data=np.array(channels, np.int32)), long_name="channel")
        if taken.spectra is not None:
            s = _group(a, "spectrum", "NXdata")
            s.attrs["signal"] = "dbfs"
            s.attrs["axes"] = ["channel", "frequency"]
            s.attrs["channel_indices"] = 0
            s.attrs["frequency_indices"] = 1
            _with(s.create_dataset("dbfs", data=taken.spectra), units="dB",
                  long_name="level (dB full scale)", interpretation="spectrum")
            _with(s.create_dataset("channel", data=np.array(channels, np.int32)), long_name="channel")
            _with(s.create_dataset("frequency", data=frequency_axis(taken.spectra.shape[1], samples, rate)),
                  units="Hz", long_name="frequency (Hz)")
        if self.first is None:
            self.first = name
            self.h5.attrs["default"] = name
        return name

    def add_failures(self, failures: list):
        f = _group(self.h5, "failures", "NXcollection")
        text = h5py.string_dtype()
        for field in ("device", "step", "reason", "text"):
            f.create_dataset(field, data=[getattr(x, field) for x in failures], dtype=text, shape=(len(failures),))
        f.create_dataset("shot", data=np.array([x.shot for x in failures], np.int64), shape=(len(failures),))

    def commit(self):
        """Complete the file and give it its name, in place of a file there before."""
        self.h5.close()
        self._raw.flush()
        os.fsync(self._raw.fileno())
        if self._named_tmp is None:
            # Named for the instant before the rename: link() cannot replace a file.
            tmp = os.path.join(self._folder, f".{os.path.basename(self.path)}.{os.getpid()}.part")
            _name_unnamed(self._raw, tmp)
        else:
            tmp = self._named_tmp
        try:
            os.rename(tmp, self.path)
        except OSError:
            os.unlink(tmp)
            raise
        finally:
            self._raw.close()

    def discard(self):
        try:
            self.h5.close()
        finally:
            self._raw.close()
            if self._named_tmp is not None:
                os.unlink(self._named_tmp)

