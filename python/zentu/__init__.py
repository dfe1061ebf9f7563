"""zentu: the SIS8300 digitizer board from Python.

    import zentu
    p = zentu.plan(100e6, 125e6)             # a Si5326 plan, exact output in p.fout
    with zentu.Board("/dev/sis8300-0") as b:  # the board's lock, exclusive
        b.setup(p)                           # zentuSetup
        data = b.capture("1-4", 16384)       # int16 array, shape (4, 16384)
        print(b.sample_rate)                 # Fraction(125000000, 1)
        print(b.info()["si5326"]["locked"])  # zentu-info --json's report

zentu.Board() without a path takes $ZENTU_DEVICE, else the first
/dev/sis8300-N (zentu.discovery); a simulated board is zentu.sim.Board(),
for tests and trials.  Board calls go through the library's C interface and
the layer the tools stand on (channel lists, the lock, the board's report);
a failed one raises OSError naming it.

The library's lines (the setup's clock report, the planner's notes) are
never printed: they go to the logging logger "zentu" once the call that
made them returns, its standard-output lines at INFO and its
standard-error ones at WARNING.  The logger has a NullHandler, so that a
program that configures no logging stays quiet; logging.basicConfig()
shows them.
"""

from __future__ import annotations

import atexit
import dataclasses
import errno
import json
import logging
import numbers
import operator
import os
from fractions import Fraction
from typing import Optional, Sequence, Union

import numpy as np

from . import _zentu
from . import discovery

__all__ = ["Board", "BoardInfo", "ChannelAnalysis", "Plan", "PlanError", "analyse", "channel_list", "check_ratio",
           "plan", "plan_argument", "ONBOARD_CLOCK_HZ", "WINDOW"]

# A library's logger, handled by the program: without a handler of its own
# the lines would reach logging's last resort, which prints warnings.
logging.getLogger("zentu").addHandler(logging.NullHandler())

#: The board's on-board oscillator, the digitizer clock of a setup without a plan.
ONBOARD_CLOCK_HZ = _zentu.clock_fraction(None, 1)[0]

# A read that a closed board gave up on keeps its buffer until the kernel
# answers it; the interpreter's exit waits for that, so the buffer outlives it.
atexit.register(_zentu.drain_reads)


class PlanError(ValueError):
    """No Si5326 plan: args[0] says for what; messages holds the planner's lines."""

    def __init__(self, what: str, messages: list[str]):
        super().__init__(what + (": " + "; ".join(messages) if messages else ": no candidate accepted"))
        self.messages = messages


@dataclasses.dataclass(frozen=True)
class Plan:
    """A Si5326 divider plan from si53xx_calcParms.

    fin: reference (Hz); n3, n2h, n2l, n1h, nc: the dividers; bwsel: BWSEL;
    bw: the model loop bandwidth of that BWSEL (Hz); wideband: the Si5325
    loop's limits; fout_wanted: the frequency asked for; fout: the exact
    output fin * n2h * n2l / (n3 * n1h * nc); error_hz, error_ppb: fout
    minus fout_wanted, in Hz and in parts per billion of fout_wanted.
    """

    fin: int
    n3: int
    n2h: int
    n2l: int
    n1h: int
    nc: int
    bwsel: int
    bw: int
    wideband: bool
    fout_wanted: int
    fout: Fraction
    error_hz: float
    error_ppb: float


def _whole(value, name: str) -> int:
    """A whole number given as an int or as a float without fraction."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number of hertz, not {type(value).__name__}")
    if isinstance(value, numbers.Integral):
        return int(value)
    f = float(value)
    if not f.is_integer():
        raise ValueError(f"{name} must be a whole number of hertz, not {value!r}")
    return int(f)


# The planner's fields: fin and bw are 32 bits, fout 64.
_PLAN_RANGES = {"fin": (1, 0xFFFFFFFF, "from 1 to 4294967295 Hz"),
                "fout": (1, 0xFFFFFFFFFFFFFFFF, "at least 1 Hz and below 2**64"),
                "bw": (0, 0xFFFFFFFF, "from 0 to 4294967295 Hz")}


def plan_argument(name: str, value) -> int:
    """plan()'s argument name ("fin", "fout" or "bw") as the planner takes it; TypeError or ValueError
    in plan()'s words, so that a caller can check a setting before it plans."""
    v = _whole(value, name)
    low, high, words = _PLAN_RANGES[name]
    if not low <= v <= high:
        raise ValueError(f"{name} must be {words}, not {v}")
    return v


def check_ratio(ratio) -> int:
    """Board.setup()'s AD9510 ratio: 1 or even 2..32; TypeError or ValueError in its words."""
    if isinstance(ratio, bool) or not isinstance(ratio, numbers.Integral):
        raise TypeError(f"ratio must be an int, not {type(ratio).__name__}")
    if not (ratio == 1 or (2 <= ratio <= 32 and ratio % 2 == 0)):
        raise ValueError(f"ratio must be 1 or even from 2 to 32, not {ratio}")
    return int(ratio)


def plan(fin, fout, bw=0, wideband: bool = False) -> Plan:
    """Plan the Si5326 for output fout (Hz) from reference fin (Hz).

    bw: the wanted loop bandwidth in Hz (0: the narrowest); wideband: plan
    for the wideband (Si5325) loop.  Frequencies are ints or whole floats
    (125e6).  Returns a Plan; raises PlanError (a ValueError) with the
    planner's messages when there is none.  The planner's messages also
    go to the logger "zentu".  Releases the GIL.
    """
    fin_i, fout_i, bw_i = plan_argument("fin", fin), plan_argument("fout", fout), plan_argument("bw", bw)
    fields, messages = _zentu.calc_parms(fout_i, fin_i, bw_i, bool(wideband))
    if fields is None:
        raise PlanError(f"no Si5326 plan for {fout_i} Hz from {fin_i} Hz",
                        [m for m in "".join(messages).splitlines() if m])
    n3, n2h, n2l, n1h, nc, bwsel, model_bw = fields
    exact = Fraction(*_zentu.clock_fraction((fin_i, n3, n2h, n2l, n1h, nc), 1))
    error = exact - fout_i
    return Plan(fin=fin_i, n3=n3, n2h=n2h, n2l=n2l, n1h=n1h, nc=nc, bwsel=bwsel, bw=model_bw,
                wideband=bool(wideband), fout_wanted=fout_i, fout=exact, error_hz=float(error),
                error_ppb=float(error * 1_000_000_000 / fout_i))


channel_list = _zentu.channel_list


class BoardInfo(dict):
    """What Board.info() reads from the board: the report of `zentu-info --json`, as a dict.

    Its keys and values are zentu-info's ("firmware_version", "channels",
    "adcs", "si5326", "layout", ...).  The attributes sum it up:
    firmware_version; channels: 8 or 10, as the firmware says; adc_id: chip
    ID of ADC 0; adc_grade: its speed grade; fclk_max: its maximum digitizer
    clock in Hz (None for a chip or grade the library does not know);
    si5326_status: si5326_status()'s word (bits 2..0 LOS flags, bit 8 not
    locked), None when it failed; it is no key of the report.
    """

    def __init__(self, report: dict, si5326_status: Optional[int] = None):
        super().__init__(report)
        self._si5326_status = si5326_status

    @property
    def firmware_version(self) -> int:
        return self["firmware_version"]

    @property
    def channels(self) -> int:
        return self["channels"]

    @property
    def adc_id(self) -> int:
        return self["adcs"][0]["chip_id"]

    @property
    def adc_grade(self) -> int:
        return self["adcs"][0]["speed_grade"]

    @property
    def fclk_max(self) -> Optional[int]:
        return self["adcs"][0]["max_clock_hz"] or None

    @property
    def si5326_status(self) -> Optional[int]:
        return self._si5326_status


def _board_path(path) -> str:
    """The device file to open: path (str or os.PathLike), else the board discovery finds."""
    if path is None:
        found = discovery.find_board()
        if found is None:
            tried = discovery._candidates()
            raise FileNotFoundError(errno.ENOENT, f"no board: no path given, ZENTU_DEVICE is not set and none of "
                                    f"{tried[0]} to {tried[-1]} exists (zentu.sim.Board() serves a simulated one)")
        return found
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"path must be str or os.PathLike, not {type(path).__name__}")
    text = os.fspath(path)
    if not isinstance(text, str):
        raise TypeError(f"path must be str or os.PathLike of str, not {type(path).__name__} of "
                        f"{type(text).__name__}")
    if "\0" in text:
        raise ValueError("embedded null byte")
    return text


class Board(_zentu.Board):
    """The board's device file, opened read-write and locked as the tools lock it; a context manager.

        with zentu.Board(path) as b:
            b.setup(zentu.plan(100e6, 125e6))
            data = b.capture([1, 2], 4096)

    path: a str or os.PathLike; None (the default) takes the board that
    zentu.discovery.find_board() finds: $ZENTU_DEVICE, else the first
    /dev/sis8300-N ($ZENTU_DEVICE_DIR in place of /dev when set).  Never a
    simulated board: FileNotFoundError when there is none, ValueError for an
    empty ZENTU_DEVICE.

    lock: the advisory lock (flock) that the tools agree on, taken without
    waiting: "exclusive" (the default) for a program that sets the board up,
    captures or writes; "shared" for one that only reads registers, beside
    other such programs (then write_reg, setup, capture and info raise
    io.UnsupportedOperation); None takes no lock (as the tools' --force).
    A lock another program holds raises OSError(EBUSY, "<path> is in use by
    another program (it holds the board's lock)").  Closing lets it go.

    One thread at a time uses the board; calls from others wait their turn.
    Methods: setup, capture, read_reg, write_reg, info, close; the
    properties sample_rate and lock.  Failed board calls raise
    OSError(errno, "<call>: <text>").
    """

    def __init__(self, path=None, lock: Optional[str] = "exclusive"):
        super().__init__(_board_path(path), lock)
        self._sample_rate: Optional[Fraction] = None

    @property
    def sample_rate(self) -> Optional[Fraction]:
        """The exact digitizer clock (Hz) asked for in the last setup, None before one.

        The plan's exact output (or the 250 MHz oscillator) divided by the
        ratio: what the caller asked for, which the board cannot report.
        """
        return self._sample_rate

    def setup(self, plan: Optional[Plan] = None, ratio: int = 1, exttrig: bool = False) -> None:
        """Bring the board to a known acquisition state (zentuSetup).

        plan: a Plan for the Si5326, or None for the on-board 250 MHz
        oscillator; ratio: the AD9510 division, 1 or even 2..32; exttrig:
        arm on the external trigger.  The library's report of the clocks
        goes to the logger "zentu"; nothing is printed.  Raises ValueError/TypeError for bad arguments
        before touching the board, OSError when the setup fails (then
        sample_rate is None).  Releases the GIL (it takes about a second).
        """
        if plan is not None and not isinstance(plan, Plan):
            raise TypeError(f"plan must be a zentu.Plan or None, not {type(plan).__name__}")
        check_ratio(ratio)
        fields = None
        if plan is not None:
            fields = (plan.fin, plan.n3, plan.n2h, plan.n2l, plan.n1h, plan.nc, plan.bw, plan.bwsel,
                      plan.wideband)
        self._sample_rate = None
        dividers = None if plan is None else (plan.fin, plan.n3, plan.n2h, plan.n2l, plan.n1h, plan.nc)
        rate = Fraction(*_zentu.clock_fraction(dividers, int(ratio)))
        try:
            self._setup(fields, _zentu.get_9510_clkhl(int(ratio)), bool(exttrig))
        except OSError as e:
            # The library reports the clock rounded down; name the exact one
            # when it is what the ADCs' maximum refused.
            fclk, fmax = rate, self._fclk_max()
            if fmax is not None and fclk > fmax:
                raise OSError(e.errno, f"zentuSetup: the digitizer clock {float(fclk):.3f} Hz is above "
                                       f"the board's maximum of {fmax} Hz") from e
            raise
        self._sample_rate = rate

    def capture(self, channels: Union[str, Sequence[int]], samples: int, timeout: Optional[float] = 10.0,
                out: Optional[np.ndarray] = None) -> np.ndarray:
        """Record `samples` samples of each channel; an int16 array of shape (channels, samples).

        channels: a channel list as channel_list() takes it ("1-4,7", "4-1"
          or a sequence of numbers): channels 1..10 (1..8 on 8-channel
          firmware), each once, in the order they are laid out in sample
          memory: row k of the result holds the list's k-th channel.
        samples: per channel, a positive multiple of 16.
        timeout: the longest wait for the whole acquisition in seconds,
          counted from the arm (None: no limit).
        out: an int16 numpy array of exactly that shape, C-contiguous and
          writeable, to fill in place and return (then nothing is allocated:
          a loop of captures into one array makes no garbage).

        Sets the sample count (zentuSetCount) when the channels or the
        samples differ from the last capture's, or after setup() or
        write_reg(); then arms (zentuArm) and reads the samples.  Call setup() first: until then the ADCs deliver offset
        binary.  Raises ValueError or TypeError for bad arguments before the
        board is touched, ValueError for a channel list the board refuses,
        OSError naming the failed call (errno set), TimeoutError when the
        acquisition does not complete in time, OSError(EIO) when the data
        ends early, io.UnsupportedOperation under a shared lock.

        The wait releases the GIL and looks at signals every 0.1 s: Ctrl-C
        raises KeyboardInterrupt at once.  After a timeout or an interrupt
        the read may still be in flight: its array is kept alive and may be
        written until the board answers the read (the next capture arms the
        board, which makes it answer).  The board stays usable.
        """
        return self._capture(channels, samples, timeout, out)

    def info(self, fin=100_000_000) -> BoardInfo:
        """What the board is and how it stands: the report of `zentu-info --json` (a BoardInfo).

        fin: the Si5326's reference in Hz (an int or a whole float), which
        the board cannot tell, for the output it computes.  Reads only, the
        chips through their serial interfaces (so not under a shared lock:
        io.UnsupportedOperation); OSError naming the request that failed.
        """
        fin_i = _whole(fin, "fin")
        if not 1 <= fin_i <= 0xFFFFFFFF:
            raise ValueError(f"fin must be from 1 to 4294967295 Hz, not {fin_i}")
        report, status = self._info(fin_i)
        return BoardInfo(json.loads(report), status)

    def __repr__(self) -> str:
        return f"<zentu.Board {self.path!r}{' closed' if self.closed else ''}>"


#: The analysis window of analyse().
WINDOW: str = _zentu.window_name()


@dataclasses.dataclass(frozen=True, eq=False)
class ChannelAnalysis:
    """One channel's figures from analyse(): the tools' analysis (zentu-acq's summary).

    channel: its number; min, max, mean, rms: of the samples (LSB);
    clipped: samples at -32768 or 32767; fft_samples: the samples
    transformed (0: too short for a spectral claim); bin_hz: the width of a
    bin; spectrum_dbfs: float64, bins 0..fft_samples/2 in dBFS (a sine of
    32768 peak reads 0 dBFS in its bin), WINDOW applied.  Of the strongest
    tone, when one stands 20 dB above the median bin: tone_hz, dbfs,
    snr_db, sinad_db, sfdr_db, thd_db, enob (None where nothing is claimed,
    as for a tone inside DC's main lobe) and harmonic_hz (2nd..6th, folded).
    missing: the reason of each figure that is None, by its field name
    ({"snr_db": "the tone lies within 15 bins of DC: take at least 4000
    samples", ...}); empty when every figure is given.
    """

    channel: int
    min: int
    max: int
    mean: float
    rms: float
    clipped: int
    fft_samples: int
    bin_hz: float
    tone_hz: Optional[float]
    dbfs: Optional[float]
    snr_db: Optional[float]
    sinad_db: Optional[float]
    sfdr_db: Optional[float]
    thd_db: Optional[float]
    enob: Optional[float]
    harmonic_hz: tuple
    spectrum_dbfs: np.ndarray
    missing: dict


def _channel_number(value) -> int:
    """A channel number: an int or anything with __index__ (NumPy's integers), no bool."""
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError(f"channel numbers must be ints, not {type(value).__name__}")
    return operator.index(value)


def analyse(samples, sample_rate, channels: Optional[Sequence[int]] = None) -> list[ChannelAnalysis]:
    """Analyse a capture: one ChannelAnalysis per row of samples.

    samples: int16, shape (channels, samples) as Board.capture returns it,
    or one channel's 1-D array; sample_rate: the digitizer clock in Hz (a
    number or a Fraction, as Board.sample_rate); channels: the row's
    channel numbers (default 1, 2, ...), ints or anything with __index__.
    The window, the bins left out and the figures are those of zentu-acq's
    summary (IEEE Std 1241 style).  Raises TypeError for anything but int16
    or a channel number that is no integer, ValueError for a bad shape or
    rate.  Releases the GIL.
    """
    a = np.asarray(samples)
    if a.dtype.kind != "i" or a.dtype.itemsize != 2:
        raise TypeError(f"samples must be int16, not {a.dtype}")
    if a.ndim == 1:
        a = a[np.newaxis, :]
    if a.ndim != 2 or a.shape[1] == 0:
        raise ValueError(f"samples must have shape (channels, samples), not {a.shape}")
    if isinstance(sample_rate, bool) or not isinstance(sample_rate, numbers.Real):
        raise TypeError(f"sample_rate must be a number of hertz, not {type(sample_rate).__name__}")
    try:
        rate = float(sample_rate)
    except OverflowError:  # an int or Fraction beyond a float's range
        raise ValueError("sample_rate must be positive and finite, not a number this large") from None
    if not 0 < rate < float("inf"):
        raise ValueError(f"sample_rate must be positive and finite, not {sample_rate!r}")
    rows = list(range(1, a.shape[0] + 1)) if channels is None else [_channel_number(c) for c in channels]
    if len(rows) != a.shape[0]:
        raise ValueError(f"{len(rows)} channel numbers for {a.shape[0]} rows")
    if any(not 0 <= c <= 0xFFFFFFFF for c in rows):
        raise ValueError("channel numbers must be from 0 to 4294967295")
    native = np.ascontiguousarray(a, dtype=np.dtype("=i2"))
    return [ChannelAnalysis(*fields) for fields in _zentu.analyse(native, rate, rows)]


from . import sim  # noqa: E402  (zentu.sim.Board without a second import)
