"""ZentuDigitizer: the TANGO face of the board; the work is done by the modules beside it."""

from __future__ import annotations

import collections
import json
import math
import signal
import sys
import threading
import time
from fractions import Fraction
from typing import Optional

import numpy as np
import tango
from tango import AttrQuality, AttrWriteType, DevState
from tango.server import Device, attribute, command, device_property

import zentu

from . import info
from .board import EmbeddedBoard, board_path, open_board
from .logs import library_messages
from .pipeline import Pipeline, continuous_status
from .results import FIELD_OF_FIGURE, FIGURES, Result, channel_samples, channel_spectrum
from .settings import (CHANNELS, DEFAULT_SAMPLES, DEFAULT_TIMEOUT_S, MAX_SAMPLES, StepFailed, capture_settings,
                       refused, setup_settings)

try:
    from zentu import _tango_monitor
except ImportError:  # a build without libtango-dev: main() says so
    _tango_monitor = None

MAX_BINS = MAX_SAMPLES // 2 + 1
# Window of the capture-rate estimate.
RATE_WINDOW_S = 2.0


def attribute_properties(unit: str, description: str, fmt: str = "") -> tango.UserDefaultAttrProp:
    p = tango.UserDefaultAttrProp()
    p.set_unit(unit)
    p.set_description(description)
    if fmt:
        p.set_format(fmt)
    return p


def fraction_text(rate: Fraction) -> str:
    return f"{rate.numerator}/{rate.denominator}"


class ZentuDigitizer(Device):
    """The SIS8300 digitizer: set up, capture, analyse; change events on every capture."""

    DevicePath = device_property(dtype=str, default_value="",
                                 doc="The board's device file, such as /dev/sis8300-0")
    Simulated = device_property(dtype=bool, default_value=False,
                                doc="True: an embedded simulated board, for a device without DevicePath")

    # ---- life ----

    def init_device(self):
        super().init_device()
        self._pipeline = Pipeline(self)
        self._result_lock = threading.Lock()    # the last result and the counters
        self._result: Optional[Result] = None
        self.captures = 0
        # What an empty Capture and continuous mode repeat: the last capture that went through.
        self._capture_settings = (list(range(1, CHANNELS + 1)), DEFAULT_SAMPLES, DEFAULT_TIMEOUT_S)
        self.digitizer_clock: Optional[Fraction] = None
        self._capture_times: collections.deque = collections.deque()
        self._embedded: Optional[EmbeddedBoard] = None
        self.where = ""
        self.library_messages = library_messages()
        self.library_messages.attach(self)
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
            self.enter_fault(e)

    def signal_handler(self, signo):
        sys.stderr.write(f"zentu-tango: {signal.Signals(signo).name}: stopping\n")
        # Its thread may hold the device: nothing here waits for it.
        self._pipeline.stop_all(final=True, wait=False)

    def _open(self):
        path, why = board_path(tango.Util._UseDb, self.DevicePath, bool(self.Simulated))
        where = f"the board at {path}"
        if path is None:
            try:
                self._embedded = EmbeddedBoard()
            except Exception as e:
                raise StepFailed("OPEN_FAILED", f"the simulated board did not start: {e}")
            path = self._embedded.path
            where = f"the simulated board at {path} (zentu-sim pid {self._embedded.pid}; {why})"
        self._pipeline.board = open_board(path)
        self.where = where
        self.change_state(DevState.STANDBY, f"Using {where}; not set up (run Setup)")

    def delete_device(self):
        # Shutdown (SIGTERM, SIGINT), Init and the end of the server.  The
        # monitor is given up while a capture gives way, so that the
        # continuous thread can end its pushes.
        with self.monitor_given_up():
            self._pipeline.stop_all(final=True)
            # A read still in the board's hands keeps the descriptor: it goes
            # with the process, and the simulated board ends the read below.
            self._pipeline.close_board()
        if self._embedded is not None:
            self._embedded.stop()
            self._embedded = None
        self.library_messages.detach(self)

    # ---- state ----

    def change_state(self, state: DevState, status: str):
        """State and Status together, with their change events when either changed."""
        if state == self.get_state() and status == self.get_status():
            return
        self.set_state(state)
        self.set_status(status)
        # Both without a value: TANGO sends the device's own.  Status pushed
        # with a text keeps a copy of that text for ever (TANGO 9.3:
        # PyTango 9.3.6 over cppTango 9.3.4); other string attributes do not.
        self.push_change_event("State")
        self.push_change_event("Status")

    def enter_fault(self, e: StepFailed):
        """FAULT, when the failure is one."""
        if e.fault:
            self.change_state(DevState.FAULT, f"{e.reason}: {e.text}")

    def _throw(self, e: StepFailed, origin: str):
        self.enter_fault(e)
        tango.Except.throw_exception(e.reason, e.text, origin)

    def check_board_open(self):
        if self._pipeline.shutting_down:
            raise StepFailed("SHUTTING_DOWN", "the server is shutting down", fault=False)
        if self._pipeline.board is None:
            raise StepFailed("NO_BOARD", f"no board: {self.get_status()}", fault=False)

    # TANGO's device monitor (serial model BY_DEVICE) keeps requests and
    # event pushes apart: both set attribute values.  A request holds it; the
    # continuous thread takes it for its pushes; waits on the board give it
    # up, so that State, Stop and other clients are answered meanwhile.
    def monitor_held(self):
        return _tango_monitor.held(self.get_name())

    def monitor_given_up(self):
        return _tango_monitor.released(self.get_name())

    # ---- commands ----

    @command(dtype_in=str, doc_in='JSON: {"fout": Hz | "onboard": true, "fin": Hz (100e6), "bw": Hz (0), '
                                  '"wideband": false, "ratio": 1, "exttrig": false}',
             dtype_out=str, doc_out="JSON: the digitizer clock as a fraction and in Hz, and the plan")
    def Setup(self, text):
        try:
            return json.dumps(self._setup(setup_settings(text)))
        except StepFailed as e:
            self._throw(e, "ZentuDigitizer.Setup")

    def _setup(self, cfg: dict) -> dict:
        self.check_board_open()
        fout, onboard = cfg["fout"], cfg["onboard"]
        if fout is not None and onboard:
            raise refused("Setup: fout and onboard exclude each other")
        plan = None
        if fout is not None:
            try:
                with self.library_messages.calls_of(self):
                    plan = zentu.plan(cfg["fin"], fout, cfg["bw"], cfg["wideband"])
            except zentu.PlanError as e:
                raise StepFailed("PLAN_FAILED", str(e))
            except (TypeError, ValueError) as e:
                raise refused(f"Setup: {e}")
        with self._pipeline.board_held() as board:
            try:
                board.setup(plan, ratio=cfg["ratio"], exttrig=cfg["exttrig"])
            except (TypeError, ValueError) as e:
                raise refused(f"Setup: {e}")
            except OSError as e:
                self.digitizer_clock = None
                raise StepFailed("SETUP_FAILED", f"the board's setup failed: {e}")
            self.digitizer_clock = board.sample_rate
        rate = self.digitizer_clock
        self.push_change_event("SampleRate", float(rate))
        self.push_change_event("SampleRateFraction", fraction_text(rate))
        self.change_state(DevState.ON, f"Using {self.where}; set up, digitizer clock {fraction_text(rate)} Hz")
        out = {"sample_rate_hz": float(rate), "sample_rate": fraction_text(rate)}
        if plan is not None:
            out["plan"] = {k: (str(v) if isinstance(v, Fraction) else v) for k, v in vars(plan).items()}
        return out

    @command(dtype_in=str, doc_in='JSON: {"channels": [1, 2] or "1-4,7", "samples": N (multiple of 16), '
                                  '"timeout": s}; missing keys keep the last values',
             dtype_out=str, doc_out="JSON: the capture's number, time, clock and each channel's figures")
    def Capture(self, text):
        try:
            settings = capture_settings(text, self._capture_settings)
            result = self._capture(*settings)
            self._capture_settings = settings
            return json.dumps(result.summary())
        except StepFailed as e:
            self._throw(e, "ZentuDigitizer.Capture")

    def _capture(self, channels: list[int], samples: int, timeout: float) -> Result:
        """The Capture command's capture, RUNNING while it is read and analysed."""
        self.check_board_open()
        if self.digitizer_clock is None:
            raise StepFailed("NOT_SET_UP", "Capture: run Setup first", fault=False)
        before = self.get_state()
        self.change_state(DevState.RUNNING, f"Using {self.where}; capturing {len(channels)} x {samples} samples")
        try:
            # The wait and the analysis free the device for other requests.
            with self.monitor_given_up():
                data, rate, when = self._pipeline.read(channels, samples, timeout)
                analyses = self._pipeline.analyse(data, rate, channels)
        except StepFailed as failed:
            if not failed.fault and not self._pipeline.shutting_down:
                self.change_state(before if before != DevState.RUNNING else DevState.ON,
                               f"Using {self.where}; " + ("capture stopped" if failed.reason == "CAPTURE_STOPPED"
                                                          else f"capture refused: {failed.text}"))
            raise
        return self.record_capture(channels, data, rate, analyses, when)

    def record_capture(self, channels: list[int], data: np.ndarray, rate: Fraction, analyses: list, when: float,
                       continuous: bool = False) -> Result:
        """A capture becomes the last one: counted, its state set, its events pushed (monitor held)."""
        with self._result_lock:
            self.captures += 1
            result = self._result = Result(self.captures, channels, data, rate, analyses, when)
            self._capture_times.append(time.monotonic())
            while self._capture_times and self._capture_times[-1] - self._capture_times[0] > RATE_WINDOW_S:
                self._capture_times.popleft()
        clipped = [a.channel for a in analyses if a.clipped]
        if clipped:
            self.change_state(DevState.ALARM, f"Using {self.where}; capture {result.number} clipped on channels "
                                           f"{','.join(map(str, clipped))}")
        elif continuous:
            self.change_state(DevState.RUNNING, continuous_status(self.where, channels, result.samples))
        else:
            self.change_state(DevState.ON, f"Using {self.where}; capture {result.number} done")
        self._push_capture_events(result)
        return result

    def _push_capture_events(self, r: Result):
        # A waveform pushed copies megabytes: only those a client subscribed
        # to (a new subscriber is sent the attribute's value read afresh).
        for n in range(1, CHANNELS + 1):
            for name, value in ((f"Channel{n}", channel_samples), (f"Spectrum{n}", channel_spectrum)):
                if self.is_there_subscriber(name, tango.EventType.CHANGE_EVENT):
                    self.push_change_event(name, value(r, n))
        for name, field, _, _ in FIGURES:
            self.push_change_event(name, r.figure(field))
        self.push_change_event("Clipped", r.clipped())
        self.push_change_event("Channels", np.array(r.channels, np.int32))
        self.push_change_event("Samples", r.samples)
        self.push_change_event("LastCaptureTime", r.when)
        self.push_change_event("CaptureRate", self._capture_rate())
        # Last: a client woken by it finds the rest of this capture in place.
        self.push_change_event("Captures", r.number)

    @command(dtype_out=str, doc_out="JSON: zentu-info --json of the board")
    def Info(self):
        try:
            self.check_board_open()
            with self._pipeline.board_held() as board:
                return info.board_info(board)
        except StepFailed as e:
            self._throw(e, "ZentuDigitizer.Info")

    @command(doc_in="None. As an abort: ends continuous mode and every capture running, whichever client "
                    "asked for it, within 0.1 s (those Captures fail with CAPTURE_STOPPED)")
    def Stop(self):
        with self.monitor_given_up():
            self._pipeline.stop_all()
        if self.get_state() == DevState.RUNNING:
            self.change_state(DevState.ON, f"Using {self.where}; stopped")

    # ---- attributes ----

    @attribute(dtype=bool, access=AttrWriteType.READ_WRITE, unit="",
               doc="Captures repeated one after the other while true (the settings of the last Capture)")
    def Continuous(self):
        return self._pipeline.continuous

    @Continuous.write
    def Continuous(self, on):
        if not on:
            with self.monitor_given_up():
                self._pipeline.end_continuous()
            return
        if self._pipeline.continuous:
            return
        try:
            self.check_board_open()
            if self.digitizer_clock is None:
                raise StepFailed("NOT_SET_UP", "Continuous: run Setup first", fault=False)
            self._pipeline.start_continuous(*self._capture_settings)
        except StepFailed as e:
            tango.Except.throw_exception(e.reason, e.text, "ZentuDigitizer.Continuous")

    def _capture_rate(self) -> float:
        with self._result_lock:
            t = self._capture_times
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
        if self.digitizer_clock is None:
            return math.nan, time.time(), AttrQuality.ATTR_INVALID
        return float(self.digitizer_clock)

    @attribute(dtype=str, unit="Hz", doc="The exact digitizer clock as the fraction NUMERATOR/DENOMINATOR")
    def SampleRateFraction(self):
        if self.digitizer_clock is None:
            return "", time.time(), AttrQuality.ATTR_INVALID
        return fraction_text(self.digitizer_clock)

    @attribute(dtype=(np.int32,), max_dim_x=CHANNELS, unit="",
               doc="The channels of the last capture, in memory order (the row order of the figures)")
    def Channels(self):
        r = self._result
        return np.array(r.channels if r else [], np.int32)

    @attribute(dtype=np.int32, unit="", doc="Samples per channel of the last capture")
    def Samples(self):
        r = self._result
        return r.samples if r else 0

    @attribute(dtype=np.int64, unit="", doc="Captures taken since the server started")
    def Captures(self):
        return self.captures

    @attribute(dtype=float, unit="s", format="%.6f",
               doc="When the last capture's samples were read, in seconds since 1970 (UTC); 0 before one")
    def LastCaptureTime(self):
        r = self._result
        return r.when if r else 0.0

    @attribute(dtype=(np.int32,), max_dim_x=CHANNELS, unit="",
               doc="Samples at -32768 or 32767, per channel of the last capture (the state is ALARM when any)")
    def Clipped(self):
        r = self._result
        return r.clipped() if r else np.array([], np.int32)

    def initialize_dynamic_attributes(self):
        for name, field, unit, doc in FIGURES:
            a = tango.SpectrumAttr(name, tango.DevDouble, AttrWriteType.READ, CHANNELS)
            a.set_default_properties(attribute_properties(
                unit, doc + " in the last capture, in the order of Channels (NaN where nothing is claimed)", "%.3f"))
            self.add_attribute(a, r_meth=self._read_figure)
        for n in range(1, CHANNELS + 1):
            a = tango.SpectrumAttr(f"Channel{n}", tango.DevShort, AttrWriteType.READ, MAX_SAMPLES)
            a.set_default_properties(attribute_properties(
                "LSB", f"Channel {n}'s samples in the last capture (empty when it was not selected)"))
            self.add_attribute(a, r_meth=self._read_channel)
            a = tango.SpectrumAttr(f"Spectrum{n}", tango.DevDouble, AttrWriteType.READ, MAX_BINS)
            a.set_default_properties(attribute_properties(
                "dBFS", f"Channel {n}'s spectrum in the last capture, bins 0 to N/2 of width SampleRate/N, "
                        f"{zentu.WINDOW} window (empty when not selected or too short)", "%.2f"))
            self.add_attribute(a, r_meth=self._read_spectrum)
        for name in (*[f[0] for f in FIGURES], *[f"Channel{n}" for n in range(1, CHANNELS + 1)],
                     *[f"Spectrum{n}" for n in range(1, CHANNELS + 1)]):
            self.set_change_event(name, True, False)

    def _read_figure(self, attr):
        r = self._result
        attr.set_value(r.figure(FIELD_OF_FIGURE[attr.get_name()]) if r else np.empty(0))

    def _read_channel(self, attr):
        attr.set_value(channel_samples(self._result, int(attr.get_name()[len("Channel"):])))

    def _read_spectrum(self, attr):
        attr.set_value(channel_spectrum(self._result, int(attr.get_name()[len("Spectrum"):])))
