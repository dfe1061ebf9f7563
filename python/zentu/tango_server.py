"""zentu.tango_server: the board as a TANGO device of class ZentuDigitizer (PyTango).

    zentu-tango INSTANCE [TANGO options]
    zentu-tango test -nodb -port 10000 -dlist sis8300/digitizer/1

Under a TANGO database the device property DevicePath names the board's
device file, or Simulated = true asks for an embedded simulated board
(zentu.sim.Board); with neither the device is in FAULT.  Without a database
the board is $ZENTU_DEVICE, else the first ${ZENTU_DEVICE_DIR:-/dev}/sis8300-N
there is, else a simulated board; Status says which.  Commands: Setup (JSON),
Capture (JSON), Info, Stop.  Every capture is analysed with zentu.analyse
and pushes change events.  README.md's "TANGO device server" section has
the rest.
"""

from __future__ import annotations

import collections
import contextlib
import errno
import fcntl
import json
import math
import os
import pathlib
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from fractions import Fraction
from typing import Optional

import numpy as np
import tango
from tango import AttrQuality, AttrWriteType, DevState
from tango.server import Device, attribute, command, device_property

import zentu
from zentu.discovery import find_board

try:
    from zentu import _tango_monitor
except ImportError:  # a build without libtango-dev: main() says so
    _tango_monitor = None

CHANNELS = 10
# Per channel: 2 MiB of int16, which omniORB's default message limit carries.
MAX_SAMPLES = 1 << 19
MAX_BINS = MAX_SAMPLES // 2 + 1
DEFAULT_SAMPLES = 16384
# How long shutdown and Stop wait for a capture to give way.
GIVE_WAY_S = 5.0
# Window of the capture-rate estimate.
RATE_WINDOW_S = 2.0
# TANGO 9.3 copies a client's address into 80 bytes (with strcpy, so that a
# longer one aborts the server).  A client on this host reaches the server
# through omniORB's local socket, and its address is
# "giop:unix:FOLDER/PID-TIME N": the socket's folder must leave room.
CLIENT_ADDRESS_MAX = 79
ORB_FOLDER_PREFIX = "zentu-tango-orb-"
SETUP_KEYS = {"fout", "onboard", "fin", "bw", "wideband", "ratio", "exttrig"}
CAPTURE_KEYS = {"channels", "samples", "timeout"}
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


class StepFailed(Exception):
    """A failed step: reason (PLAN_FAILED, ...), text, and whether it puts the device in FAULT."""

    def __init__(self, reason: str, text: str, fault: bool = True):
        super().__init__(text)
        self.reason, self.text, self.fault = reason, text, fault


def find_tool(name: str) -> Optional[str]:
    """A zentu tool: $ZENTU_<NAME>, beside this program, the package's prefix bin/, PATH."""
    env = os.environ.get("ZENTU_" + name.upper().replace("ZENTU-", "").replace("-", "_"))
    if env:
        return env
    places = [pathlib.Path(sys.argv[0]).resolve().parent]
    here = pathlib.Path(__file__).resolve()
    if len(here.parents) > 4:
        places.append(here.parents[4] / "bin")
    for place in places:
        if os.access(place / name, os.X_OK):
            return str(place / name)
    return shutil.which(name)


def channel_list(value) -> list[int]:
    """[1, 2] or "1-4,7" as a list of channel numbers, each once (the board call checks their range)."""
    if isinstance(value, list) and all(isinstance(c, int) and not isinstance(c, bool) for c in value):
        out = value
    elif isinstance(value, str):
        out = []
        for part in value.split(","):
            lo, dash, hi = part.strip().partition("-")
            # isdecimal: "²".isdigit() holds, and int() refuses it.
            if not lo.isdecimal() or (dash and not hi.isdecimal()):
                raise ValueError(f"channels: {value!r} is not a list such as \"1-4,7\"")
            a, b = int(lo), int(hi if dash else lo)
            if abs(b - a) >= CHANNELS:
                raise ValueError(f"channels: {part.strip()!r} names more than {CHANNELS} channels")
            out += list(range(a, b + 1) if a <= b else range(a, b - 1, -1))
    else:
        raise ValueError("channels: a list of numbers or a text such as \"1-4,7\"")
    seen: set[int] = set()
    for c in out:
        if c in seen:
            raise ValueError(f"channels: channel {c} is named twice")
        seen.add(c)
    return out


def json_object(text: str, keys: set[str], what: str) -> dict:
    try:
        cfg = json.loads(text) if text.strip() else {}
    except ValueError as e:
        raise StepFailed("BAD_ARGUMENT", f"{what}: not JSON: {e}", fault=False)
    except RecursionError:
        raise StepFailed("BAD_ARGUMENT", f"{what}: not JSON this server reads: nested too deeply", fault=False)
    if not isinstance(cfg, dict):
        raise StepFailed("BAD_ARGUMENT", f"{what}: a JSON object is wanted", fault=False)
    unknown = set(cfg) - keys
    if unknown:
        raise StepFailed("BAD_ARGUMENT", f"{what}: unknown keys {sorted(unknown)} (known: {sorted(keys)})",
                         fault=False)
    return cfg


def _finite(v: Optional[float]) -> float:
    return math.nan if v is None else float(v)


class EmbeddedBoard:
    """A zentu.sim.Board started and stopped by a thread of its own.

    zentu-sim's death signal follows the thread that started it; the
    server's request threads come and go, this one lives as long as the board.
    """

    def __init__(self):
        self._sim = zentu.sim.Board()
        self._started = threading.Event()
        self._stop = threading.Event()
        self._error: Optional[BaseException] = None
        self.path: Optional[str] = None
        self._thread = threading.Thread(target=self._run, name="zentu-sim keeper", daemon=True)
        self._thread.start()
        self._started.wait()
        if self._error:
            raise self._error

    def _run(self):
        try:
            self.path = self._sim.start()
        except BaseException as e:  # noqa: B902  (handed to the starter)
            self._error = e
            self._started.set()
            return
        self._started.set()
        self._stop.wait()
        self._sim.stop(report=False)

    @property
    def pid(self) -> Optional[int]:
        return self._sim.pid

    def stop(self):
        self._stop.set()
        self._thread.join(GIVE_WAY_S + 5)


class Result:
    """One capture and its analysis, replaced as a whole."""

    def __init__(self, number: int, channels: list[int], data: np.ndarray, rate: Fraction,
                 analyses: list, when: float):
        self.number, self.channels, self.data, self.rate = number, channels, data, rate
        self.analyses, self.when = analyses, when
        self.row = {ch: k for k, ch in enumerate(channels)}

    def figure(self, field: str) -> np.ndarray:
        return np.array([_finite(getattr(a, field)) for a in self.analyses], np.float64)

    def summary(self) -> dict:
        keys = ("channel", "min", "max", "mean", "rms", "clipped", "tone_hz", "dbfs", "snr_db", "sinad_db",
                "sfdr_db", "thd_db", "enob")
        return {"capture": self.number, "time": self.when, "sample_rate_hz": float(self.rate),
                "samples": int(self.data.shape[1]), "window": zentu.WINDOW,
                "channels": [{k: getattr(a, k) for k in keys} for a in self.analyses]}


def _props(unit: str, description: str, fmt: str = "") -> tango.UserDefaultAttrProp:
    p = tango.UserDefaultAttrProp()
    p.set_unit(unit)
    p.set_description(description)
    if fmt:
        p.set_format(fmt)
    return p


class ZentuDigitizer(Device):
    """The SIS8300 digitizer: set up, capture, analyse; change events on every capture."""

    DevicePath = device_property(dtype=str, default_value="",
                                 doc="The board's device file, such as /dev/sis8300-0")
    Simulated = device_property(dtype=bool, default_value=False,
                                doc="True: an embedded simulated board, for a device without DevicePath")

    # ---- life ----

    def init_device(self):
        super().init_device()
        self._board_lock = threading.Lock()   # one board call at a time
        self._data_lock = threading.Lock()    # the last result and the counters
        self._result: Optional[Result] = None
        self._captures = 0
        self._channels = list(range(1, CHANNELS + 1))
        self._samples = DEFAULT_SAMPLES
        self._timeout = 10.0
        self._rate: Optional[Fraction] = None
        self._times: collections.deque = collections.deque()
        self._worker: Optional[threading.Thread] = None
        self._continuous = threading.Event()
        self._stopping = 0   # Stops under way (they run with the monitor given up)
        # The board's interrupt ends whichever capture is in the board's
        # hands.  Who reads, who is cut off and the Stops under way change
        # under this lock, so that ending continuous mode cuts off its own
        # read only, never another client's Capture.
        self._cut_lock = threading.Lock()
        self._reader: Optional[threading.Thread] = None
        self._cut = False
        self._closing = False
        self._embedded: Optional[EmbeddedBoard] = None
        self._board: Optional[zentu.Board] = None
        for name in ("Captures", "LastCaptureTime", "Channels", "Samples", "CaptureRate", "Continuous",
                     "SampleRate", "SampleRateFraction", "Clipped"):
            self.set_change_event(name, True, False)
        self.set_change_event("State", True, False)
        self.set_change_event("Status", True, False)
        # TANGO ends the server on these once the requests running are
        # done: first make a capture give way.
        for signo in (signal.SIGTERM, signal.SIGINT):
            self.register_signal(signo)
        try:
            self._open()
        except StepFailed as e:
            self._fail(e)

    def signal_handler(self, signo):
        sys.stderr.write(f"zentu-tango: {signal.Signals(signo).name}: stopping\n")
        # Its thread may hold the device: nothing here waits for it.
        self._stop_all(final=True, wait=False)

    def _board_path(self) -> tuple[Optional[str], str]:
        """The board's device file, or None and why a simulated board is served."""
        if tango.Util._UseDb:
            # The database decides; the environment does not.
            path, simulated = self.DevicePath, bool(self.Simulated)
            if path and not path.strip():
                raise StepFailed("BAD_PROPERTY", "the DevicePath property is blank")
            if path and simulated:
                raise StepFailed("BAD_PROPERTY", "DevicePath and Simulated = true exclude each other")
            if path:
                return path, ""
            if simulated:
                return None, "Simulated = true"
            raise StepFailed("NO_BOARD", "no DevicePath property: set it to the board's device file "
                                         "(or Simulated = true for a simulated board)")
        try:
            path = find_board()
        except ValueError as e:
            raise StepFailed("BAD_ENVIRONMENT", str(e))
        if path:
            return path, ""
        folder = os.environ.get("ZENTU_DEVICE_DIR", "/dev")
        sys.stderr.write(f"zentu-tango: no ZENTU_DEVICE and no {folder}/sis8300-0 to -15: "
                         "serving a simulated board\n")
        return None, f"no ZENTU_DEVICE and no {folder}/sis8300-N"

    def _open(self):
        path, why = self._board_path()
        where = f"the board at {path}"
        if path is None:
            try:
                self._embedded = EmbeddedBoard()
            except Exception as e:
                raise StepFailed("OPEN_FAILED", f"the simulated board did not start: {e}")
            path = self._embedded.path
            where = f"the simulated board at {path} (zentu-sim pid {self._embedded.pid}; {why})"
        try:
            self._board = zentu.Board(path)
        except OSError as e:
            # zentu.Board takes the board's lock itself, and names the file.
            if e.errno == errno.EBUSY:
                raise StepFailed("BOARD_BUSY", e.strerror)
            raise StepFailed("OPEN_FAILED", e.strerror or f"cannot open {path}: {e}")
        # As the tools do: another program's serial transactions would
        # interleave with ours.
        try:
            fcntl.flock(self._board.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            self._board.close()
            self._board = None
            raise StepFailed("BOARD_BUSY", f"{path} is in use by another program (it holds the board's lock)")
        self._where = where
        self._state(DevState.STANDBY, f"Using {where}; not set up (run Setup)")

    def delete_device(self):
        # Shutdown (SIGTERM, SIGINT), Init and the end of the server.  The
        # monitor is given up while a capture gives way, so that the
        # continuous thread can end its pushes.
        with self._unmonitored():
            self._stop_all(final=True)
            if self._board_lock.acquire(timeout=GIVE_WAY_S):
                try:
                    if self._board is not None:
                        self._board.close()
                        self._board = None
                finally:
                    self._board_lock.release()
            # Else a read is still in the board's hands: the descriptor goes
            # with the process, and the simulated board ends it below.
        if self._embedded is not None:
            self._embedded.stop()
            self._embedded = None

    # ---- state ----

    def _state(self, state: DevState, status: str):
        if state == self.get_state() and status == self.get_status():
            return  # no events for what did not change
        self.set_state(state)
        self.set_status(status)
        # Both without a value: TANGO sends the device's own.  Status pushed
        # with a text keeps a copy of that text for ever (TANGO 9.3:
        # PyTango 9.3.6 over cppTango 9.3.4); other string attributes do not.
        self.push_change_event("State")
        self.push_change_event("Status")

    def _fail(self, e: StepFailed):
        if e.fault:
            self._state(DevState.FAULT, f"{e.reason}: {e.text}")

    def _raise(self, e: StepFailed, origin: str):
        self._fail(e)
        tango.Except.throw_exception(e.reason, e.text, origin)

    def _need_board(self):
        if self._closing:
            raise StepFailed("SHUTTING_DOWN", "the server is shutting down", fault=False)
        if self._board is None:
            raise StepFailed("NO_BOARD", f"no board: {self.get_status()}", fault=False)

    @contextlib.contextmanager
    def _board_use(self, continuous: bool = False):
        """The board for one call, the device's monitor given up meanwhile.

        continuous: continuous mode's wait, given up when the mode ends
        (another client's Capture may hold the board for its whole timeout).
        """
        with self._unmonitored():
            if continuous:
                while not self._board_lock.acquire(timeout=0.05):
                    if not self._repeating():
                        raise StepFailed("CAPTURE_STOPPED", "continuous mode ended", fault=False)
            else:
                self._board_lock.acquire()
            try:
                # Shutdown may have closed it while this request waited.
                self._need_board()
                yield self._board
            finally:
                self._board_lock.release()

    # ---- commands ----

    @command(dtype_in=str, doc_in='JSON: {"fout": Hz | "onboard": true, "fin": Hz (100e6), "bw": Hz (0), '
                                  '"wideband": false, "ratio": 1, "exttrig": false}',
             dtype_out=str, doc_out="JSON: the digitizer clock as a fraction and in Hz, and the plan")
    def Setup(self, text):
        try:
            return json.dumps(self._setup(json_object(text, SETUP_KEYS, "Setup")))
        except StepFailed as e:
            self._raise(e, "ZentuDigitizer.Setup")

    @staticmethod
    def _setup_settings(cfg: dict) -> dict:
        """The keys given, checked for their JSON types, and the defaults of the others."""
        out = {"fout": None, "onboard": False, "fin": 100e6, "bw": 0, "wideband": False, "ratio": 1,
               "exttrig": False}
        for key, value in cfg.items():
            flag = isinstance(out[key], bool)
            if (flag and not isinstance(value, bool)) or (not flag and (
                    isinstance(value, bool) or not isinstance(value, (int, float)))):
                raise StepFailed("BAD_ARGUMENT", f"Setup: {key}: {'true or false' if flag else 'a number'}, "
                                                 f"not {json.dumps(value)}", fault=False)
            out[key] = value
        return out

    def _setup(self, cfg: dict) -> dict:
        cfg = self._setup_settings(cfg)
        self._need_board()
        fout, onboard = cfg["fout"], cfg["onboard"]
        if fout is not None and onboard:
            raise StepFailed("BAD_ARGUMENT", "Setup: fout and onboard exclude each other", fault=False)
        plan = None
        if fout is not None:
            try:
                plan = zentu.plan(cfg["fin"], fout, cfg["bw"], cfg["wideband"])
            except zentu.PlanError as e:
                raise StepFailed("PLAN_FAILED", str(e))
            except (TypeError, ValueError) as e:
                raise StepFailed("BAD_ARGUMENT", f"Setup: {e}", fault=False)
        with self._board_use() as board:
            try:
                board.setup(plan, ratio=cfg["ratio"], exttrig=cfg["exttrig"])
            except (TypeError, ValueError) as e:
                raise StepFailed("BAD_ARGUMENT", f"Setup: {e}", fault=False)
            except OSError as e:
                self._rate = None
                raise StepFailed("SETUP_FAILED", f"the board's setup failed: {e}")
            self._rate = board.sample_rate
        rate = self._rate
        self.push_change_event("SampleRate", float(rate))
        self.push_change_event("SampleRateFraction", f"{rate.numerator}/{rate.denominator}")
        self._state(DevState.ON, f"Using {self._where}; set up, digitizer clock "
                                 f"{rate.numerator}/{rate.denominator} Hz")
        out = {"sample_rate_hz": float(rate), "sample_rate": f"{rate.numerator}/{rate.denominator}"}
        if plan is not None:
            out["plan"] = {k: (str(v) if isinstance(v, Fraction) else v) for k, v in vars(plan).items()}
        return out

    @command(dtype_in=str, doc_in='JSON: {"channels": [1, 2] or "1-4,7", "samples": N (multiple of 16), '
                                  '"timeout": s}; missing keys keep the last values',
             dtype_out=str, doc_out="JSON: the capture's number, time, clock and each channel's figures")
    def Capture(self, text):
        try:
            settings = self._capture_settings(json_object(text, CAPTURE_KEYS, "Capture"))
            result = self._capture(*settings)
            # What continuous mode repeats: the last capture that went through.
            self._channels, self._samples, self._timeout = settings
            return json.dumps(result.summary())
        except StepFailed as e:
            self._raise(e, "ZentuDigitizer.Capture")

    def _capture_settings(self, cfg: dict) -> tuple[list[int], int, float]:
        try:
            channels = channel_list(cfg.get("channels", self._channels))
            samples = cfg.get("samples", self._samples)
            timeout = cfg.get("timeout", self._timeout)
            if (isinstance(samples, bool) or not isinstance(samples, int) or not 16 <= samples <= MAX_SAMPLES
                    or samples % 16):
                raise ValueError(f"samples: a multiple of 16 from 16 to {MAX_SAMPLES}, not {samples!r}")
            if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not 0 < timeout <= 3600:
                raise ValueError(f"timeout: seconds, more than 0 and at most 3600, not {timeout!r}")
        except ValueError as e:
            raise StepFailed("BAD_ARGUMENT", f"Capture: {e}", fault=False)
        return channels, samples, float(timeout)

    def _capture(self, channels: list[int], samples: int, timeout: float) -> Result:
        """The Capture command's capture, RUNNING while it is read and analysed."""
        self._need_board()
        if self._rate is None:
            raise StepFailed("NOT_SET_UP", "Capture: run Setup first", fault=False)
        before = self.get_state()
        self._state(DevState.RUNNING, f"Using {self._where}; capturing {len(channels)} x {samples} samples")
        try:
            # The wait and the analysis free the device for other requests.
            with self._unmonitored():
                data, rate, when = self._read(channels, samples, timeout)
                analyses = self._analyse(data, rate, channels)
        except StepFailed as failed:
            if not failed.fault and not self._closing:
                self._state(before if before != DevState.RUNNING else DevState.ON,
                            f"Using {self._where}; " + ("capture stopped" if failed.reason == "CAPTURE_STOPPED"
                                                        else f"capture refused: {failed.text}"))
            raise
        return self._record(channels, data, rate, analyses, when)

    def _read(self, channels: list[int], samples: int, timeout: float,
              continuous: bool = False) -> tuple[np.ndarray, Fraction, float]:
        """One capture's samples, the clock they were taken at, and when.

        continuous: a read of continuous mode's own thread, which gives up
        its wait for the board when the mode ends.
        """
        with self._board_use(continuous) as board:
            rate = self._rate
            try:
                with self._cut_lock:
                    if continuous and not self._repeating():
                        raise InterruptedError
                    self._reader = threading.current_thread()
                try:
                    data = board.capture(channels, samples, timeout=timeout)
                finally:
                    with self._cut_lock:
                        self._reader = None
                        if self._cut:
                            # Continuous mode's read was cut off: the next
                            # reader finds the board free, unless a Stop
                            # holds the interrupt.
                            self._cut = False
                            if not self._stopping and not self._closing:
                                board.interrupt(False)
            except InterruptedError:
                raise StepFailed("CAPTURE_STOPPED", "the capture was stopped", fault=False)
            except TimeoutError as e:
                raise StepFailed("CAPTURE_TIMEOUT", f"the capture timed out: {e}")
            except (TypeError, ValueError) as e:
                raise StepFailed("BAD_ARGUMENT", f"Capture: {e}", fault=False)
            except OSError as e:
                raise StepFailed("CAPTURE_FAILED", f"the capture failed: {e}")
            return data, rate, time.time()

    @staticmethod
    def _analyse(data: np.ndarray, rate: Fraction, channels: list[int]) -> list:
        try:
            return zentu.analyse(data, rate, channels)
        except Exception as e:
            raise StepFailed("ANALYSIS_FAILED", f"the analysis failed: {e}")

    def _record(self, channels: list[int], data: np.ndarray, rate: Fraction, analyses: list, when: float,
                continuous: bool = False) -> Result:
        """A capture becomes the last one: counted, its state set, its events pushed (monitor held)."""
        with self._data_lock:
            self._captures += 1
            result = self._result = Result(self._captures, channels, data, rate, analyses, when)
            self._times.append(time.monotonic())
            while self._times and self._times[-1] - self._times[0] > RATE_WINDOW_S:
                self._times.popleft()
        clipped = [a.channel for a in analyses if a.clipped]
        if clipped:
            self._state(DevState.ALARM, f"Using {self._where}; capture {result.number} clipped on channels "
                                        f"{','.join(map(str, clipped))}")
        elif continuous:
            self._state(DevState.RUNNING, self._continuous_status(channels, data.shape[1]))
        else:
            self._state(DevState.ON, f"Using {self._where}; capture {result.number} done")
        self._push(result)
        return result

    # TANGO's device monitor (serial model BY_DEVICE) keeps requests and
    # event pushes apart: both set attribute values.  A request holds it; the
    # continuous thread takes it for its pushes; waits on the board give it
    # up, so that State, Stop and other clients are answered meanwhile.
    def _monitored(self):
        return _tango_monitor.held(self.get_name())

    def _unmonitored(self):
        return _tango_monitor.released(self.get_name())

    def _push(self, r: Result):
        # A waveform pushed copies megabytes: only those a client subscribed
        # to (a new subscriber is sent the attribute's value read afresh).
        for n in range(1, CHANNELS + 1):
            for name, value in ((f"Channel{n}", self._channel), (f"Spectrum{n}", self._spectrum)):
                if self.is_there_subscriber(name, tango.EventType.CHANGE_EVENT):
                    self.push_change_event(name, value(r, n))
        for name, field, _, _ in FIGURES:
            self.push_change_event(name, r.figure(field))
        self.push_change_event("Clipped", np.array([a.clipped for a in r.analyses], np.int32))
        self.push_change_event("Channels", np.array(r.channels, np.int32))
        self.push_change_event("Samples", int(r.data.shape[1]))
        self.push_change_event("LastCaptureTime", r.when)
        self.push_change_event("CaptureRate", self._capture_rate())
        # Last: a client woken by it finds the rest of this capture in place.
        self.push_change_event("Captures", r.number)

    @command(dtype_out=str, doc_out="JSON: zentu-info --json of the board")
    def Info(self):
        try:
            return self._info()
        except StepFailed as e:
            self._raise(e, "ZentuDigitizer.Info")

    def _info(self) -> str:
        self._need_board()
        tool = find_tool("zentu-info")
        if not tool:
            raise StepFailed("INFO_UNAVAILABLE", "no zentu-info: set ZENTU_INFO or install zentu's tools",
                             fault=False)
        # This server holds the board's lock: the tool reads under it (--force).
        with self._board_use() as board:
            try:
                run = subprocess.run([tool, "--device", board.path, "--json", "--force"],
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            except (OSError, subprocess.TimeoutExpired) as e:
                raise StepFailed("INFO_FAILED", f"zentu-info: {e}")
        if run.returncode != 0:
            raise StepFailed("INFO_FAILED", run.stderr.decode(errors="replace").strip()
                             or f"zentu-info ended with status {run.returncode}")
        return run.stdout.decode().strip()

    @command(doc_in="None. As an abort: ends continuous mode and every capture running, whichever client "
                    "asked for it, within 0.1 s (those Captures fail with CAPTURE_STOPPED)")
    def Stop(self):
        with self._unmonitored():
            self._stop_all()
        if self.get_state() == DevState.RUNNING:
            self._state(DevState.ON, f"Using {self._where}; stopped")

    def _stop_all(self, final: bool = False, wait: bool = True):
        """End continuous mode and every capture running; final: and every later one."""
        with self._cut_lock:
            self._continuous.clear()
            if final:
                self._closing = True
            board = self._board
            if board is None:
                return
            self._stopping += 1
            board.interrupt()
        try:
            if wait:
                self._join_worker()
                # Once the capture that was running has given way.
                if self._board_lock.acquire(timeout=GIVE_WAY_S):
                    self._board_lock.release()
        finally:
            with self._cut_lock:
                self._stopping -= 1
                if not self._stopping and not self._closing:
                    board.interrupt(False)

    def _end_continuous(self):
        """Continuous mode ends; a capture that another client asked for goes on."""
        with self._cut_lock:
            self._continuous.clear()
            worker = self._worker
            if worker is not None and self._reader is worker and not self._stopping:
                self._cut = True
                self._board.interrupt()
        self._join_worker()

    def _join_worker(self):
        worker = self._worker
        if worker is not None and worker is not threading.current_thread():
            worker.join(GIVE_WAY_S)

    # ---- continuous mode ----

    def _continuous_status(self, channels: list[int], samples: int) -> str:
        return f"Using {self._where}; continuous captures of {len(channels)} x {samples} samples"

    def _repeating(self) -> bool:
        """Whether continuous mode goes on, asked by its own thread."""
        return self._continuous.is_set() and self._worker is threading.current_thread() and not self._closing

    def _repeat(self, channels: list[int], samples: int, timeout: float):
        """Continuous mode: the next capture is read while the last one is analysed and pushed."""
        with tango.EnsureOmniThread():
            handoff: queue.Queue = queue.Queue(maxsize=1)
            failures: list[StepFailed] = []
            publisher = threading.Thread(target=self._publish, args=(handoff, failures),
                                         name="continuous analysis", daemon=True)
            publisher.start()
            try:
                with self._monitored():
                    self._state(DevState.RUNNING, self._continuous_status(channels, samples))
                while self._repeating() and not failures:
                    handoff.put((channels, *self._read(channels, samples, timeout, continuous=True)))
            except StepFailed as e:
                failures.append(e)
            finally:
                handoff.put(None)
                publisher.join()
            with self._cut_lock:
                # A thread left behind by a later Continuous = True ends quietly.
                mine = self._worker is threading.current_thread()
                if mine:
                    self._continuous.clear()
            if self._closing or not mine:
                return
            with self._monitored():
                failed = next((f for f in failures if f.reason != "CAPTURE_STOPPED"), None)
                if failed is not None and failed.fault:
                    self._fail(failed)
                else:
                    end = (f"continuous mode ended: {failed.reason}: {failed.text}" if failed
                           else f"continuous mode stopped after capture {self._captures}")
                    alarm = self.get_state() == DevState.ALARM
                    self._state(DevState.ALARM if alarm else DevState.ON, f"Using {self._where}; {end}")
                self.push_change_event("Continuous", False)

    def _publish(self, handoff: queue.Queue, failures: list):
        """The second stage of continuous mode: analysis, then the capture's events."""
        with tango.EnsureOmniThread():
            while (item := handoff.get()) is not None:
                if failures or self._closing:
                    continue
                channels, data, rate, when = item
                try:
                    analyses = self._analyse(data, rate, channels)
                except StepFailed as e:
                    failures.append(e)
                    continue
                with self._monitored():
                    if not self._closing:
                        self._record(channels, data, rate, analyses, when, continuous=True)

    # ---- attributes ----

    @attribute(dtype=bool, access=AttrWriteType.READ_WRITE, unit="",
               doc="Captures repeated one after the other while true (the settings of the last Capture)")
    def Continuous(self):
        return self._continuous.is_set()

    @Continuous.write
    def Continuous(self, on):
        if not on:
            with self._unmonitored():
                self._end_continuous()
            return
        if self._continuous.is_set():
            return
        try:
            self._need_board()
            if self._rate is None:
                raise StepFailed("NOT_SET_UP", "Continuous: run Setup first", fault=False)
        except StepFailed as e:
            tango.Except.throw_exception(e.reason, e.text, "ZentuDigitizer.Continuous")
        worker = threading.Thread(target=self._repeat, args=(self._channels, self._samples, self._timeout),
                                  name="continuous captures", daemon=True)
        with self._cut_lock:
            if self._stopping:
                worker = None
            else:
                self._worker = worker
                self._continuous.set()
        if worker is None:
            tango.Except.throw_exception("STOPPING", "Continuous: a Stop is still under way",
                                         "ZentuDigitizer.Continuous")
        worker.start()

    def _capture_rate(self) -> float:
        with self._data_lock:
            t = self._times
            if len(t) < 2 or time.monotonic() - t[-1] > RATE_WINDOW_S:
                return 0.0
            return (len(t) - 1) / (t[-1] - t[0])

    @attribute(dtype=float, unit="Hz", format="%.3f",
               doc="Captures per second over the last 2 s (0 when none came in that time)")
    def CaptureRate(self):
        return self._capture_rate()

    @attribute(dtype=float, unit="Hz", format="%.6f",
               doc="The exact digitizer clock of the last setup (the plan's output over the ratio), "
                   "rounded to a double; invalid before a setup")
    def SampleRate(self):
        if self._rate is None:
            return math.nan, time.time(), AttrQuality.ATTR_INVALID
        return float(self._rate)

    @attribute(dtype=str, unit="Hz", doc="The exact digitizer clock as the fraction NUMERATOR/DENOMINATOR")
    def SampleRateFraction(self):
        if self._rate is None:
            return "", time.time(), AttrQuality.ATTR_INVALID
        return f"{self._rate.numerator}/{self._rate.denominator}"

    @attribute(dtype=(np.int32,), max_dim_x=CHANNELS, unit="",
               doc="The channels of the last capture, in memory order (the row order of the figures)")
    def Channels(self):
        r = self._result
        return np.array(r.channels if r else [], np.int32)

    @attribute(dtype=np.int32, unit="", doc="Samples per channel of the last capture")
    def Samples(self):
        r = self._result
        return int(r.data.shape[1]) if r else 0

    @attribute(dtype=np.int64, unit="", doc="Captures taken since the server started")
    def Captures(self):
        return self._captures

    @attribute(dtype=float, unit="s", format="%.6f",
               doc="When the last capture's samples were read, in seconds since 1970 (UTC); 0 before one")
    def LastCaptureTime(self):
        r = self._result
        return r.when if r else 0.0

    @attribute(dtype=(np.int32,), max_dim_x=CHANNELS, unit="",
               doc="Samples at -32768 or 32767, per channel of the last capture (the state is ALARM when any)")
    def Clipped(self):
        r = self._result
        return np.array([a.clipped for a in r.analyses] if r else [], np.int32)

    def initialize_dynamic_attributes(self):
        for name, field, unit, doc in FIGURES:
            a = tango.SpectrumAttr(name, tango.DevDouble, AttrWriteType.READ, CHANNELS)
            a.set_default_properties(_props(unit, doc + " in the last capture, in the order of Channels "
                                                  "(NaN where nothing is claimed)", "%.3f"))
            self.add_attribute(a, r_meth=self._read_figure)
        for n in range(1, CHANNELS + 1):
            a = tango.SpectrumAttr(f"Channel{n}", tango.DevShort, AttrWriteType.READ, MAX_SAMPLES)
            a.set_default_properties(_props("LSB", f"Channel {n}'s samples in the last capture "
                                                   "(empty when it was not selected)"))
            self.add_attribute(a, r_meth=self._read_channel)
            a = tango.SpectrumAttr(f"Spectrum{n}", tango.DevDouble, AttrWriteType.READ, MAX_BINS)
            a.set_default_properties(_props("dBFS", f"Channel {n}'s spectrum in the last capture, bins 0 to "
                                                    f"N/2 of width SampleRate/N, {zentu.WINDOW} window "
                                                    "(empty when not selected or too short)", "%.2f"))
            self.add_attribute(a, r_meth=self._read_spectrum)
        for name in (*[f[0] for f in FIGURES], *[f"Channel{n}" for n in range(1, CHANNELS + 1)],
                     *[f"Spectrum{n}" for n in range(1, CHANNELS + 1)]):
            self.set_change_event(name, True, False)

    def _read_figure(self, attr):
        r = self._result
        field = next(f[1] for f in FIGURES if f[0] == attr.get_name())
        attr.set_value(r.figure(field) if r else np.empty(0))

    @staticmethod
    def _channel(r: Optional[Result], n: int) -> np.ndarray:
        if r is None or n not in r.row:
            return np.empty(0, np.int16)
        return r.data[r.row[n]]

    @staticmethod
    def _spectrum(r: Optional[Result], n: int) -> np.ndarray:
        if r is None or n not in r.row:
            return np.empty(0, np.float64)
        return r.analyses[r.row[n]].spectrum_dbfs

    def _read_channel(self, attr):
        attr.set_value(self._channel(self._result, int(attr.get_name()[len("Channel"):])))

    def _read_spectrum(self, attr):
        attr.set_value(self._spectrum(self._result, int(attr.get_name()[len("Spectrum"):])))


def orb_folder_fits(folder: str) -> bool:
    """Whether a local client's address through a socket in folder fits TANGO's buffer."""
    return len(b"giop:unix:" + os.fsencode(folder) + b"/000000000-0000000000 00000000") <= CLIENT_ADDRESS_MAX


def orb_folder() -> tempfile.TemporaryDirectory:
    """A folder for omniORB's local socket: in TMPDIR where its address fits, else in /tmp."""
    for place in (tempfile.gettempdir(), "/tmp"):
        # tempfile's names add 8 characters to the prefix.
        if orb_folder_fits(os.path.join(os.path.abspath(place), ORB_FOLDER_PREFIX + "12345678")):
            return tempfile.TemporaryDirectory(prefix=ORB_FOLDER_PREFIX, dir=place)
    raise OSError(f"no folder for omniORB's socket: {tempfile.gettempdir()} and /tmp are too long")


def _orb_folder_given(args: list[str]) -> Optional[str]:
    for k, a in enumerate(args):
        if a == "-ORBunixTransportDirectory" and k + 1 < len(args):
            return args[k + 1]
    return None


def main(args=None) -> int:
    """zentu-tango INSTANCE [TANGO options]: serve ZentuDigitizer until SIGTERM or SIGINT."""
    args = list(sys.argv if args is None else args)
    args[0] = "zentu-tango"
    if _tango_monitor is None:
        sys.stderr.write("zentu-tango: this zentu was built without its TANGO monitor module "
                         "(zentu._tango_monitor; build with Debian's libtango-dev)\n")
        return 1
    # omniORB's local socket: in a folder of this run's, removed at its end,
    # rather than in a /tmp/omni-USER that outlives it.
    orb_dir = None
    given = _orb_folder_given(args)
    # Without a database, clients come by TCP, to the port given.
    database = not any(a == "-nodb" or a.startswith("-file=") for a in args)
    if given is not None:
        if database and not orb_folder_fits(os.path.abspath(given)):
            sys.stderr.write(f"zentu-tango: -ORBunixTransportDirectory {given}: too long a folder "
                             f"(a local client's address \"giop:unix:FOLDER/PID-TIME N\" must fit in "
                             f"{CLIENT_ADDRESS_MAX} bytes)\n")
            return 2
    elif len(args) > 1:
        try:
            orb_dir = orb_folder()
        except OSError as e:
            sys.stderr.write(f"zentu-tango: {e}\n")
            return 1
        args += ["-ORBunixTransportDirectory", orb_dir.name]
    try:
        tango.server.run((ZentuDigitizer,), args=args, raises=True)
    except tango.DevFailed as e:
        sys.stderr.write(f"zentu-tango: {e.args[0].reason}: {e.args[0].desc}\n")
        return 1
    finally:
        if orb_dir:
            orb_dir.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
