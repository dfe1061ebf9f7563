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
from tango.server import attribute, command, device_property

import zentu

from . import channel_attrs, info
from .board import GIVE_WAY_S, EmbeddedBoard, board_path, open_board
from .logs import library_messages
from .memory import store_settings
from .pipeline import Pipeline, continuous_status
from .properties import attribute_properties
from .restore import start_restoring
from .results import (FIELD_OF_FIGURE, FIGURES, Result, channel_samples, channel_spectrum, frequency_axis,
                      time_axis)
from .settings import (CHANNELS, MAX_SAMPLES, Settings, StepFailed, capture_settings, check_setup, refused,
                       setup_settings)
from .settings_attrs import SETUP_ATTRIBUTES, SettingsDevice, show_settings

try:
    from zentu import _tango_monitor
except ImportError:  # a build without libtango-dev: main() says so
    _tango_monitor = None

MAX_BINS = MAX_SAMPLES // 2 + 1
# Window of the capture-rate estimate.
RATE_WINDOW_S = 2.0


# Attributes whose events the server pushes, beside the dynamic ones.
PUSHED = ("Captures", "LastCaptureTime", "Channels", "Samples", "CaptureRate", "Continuous", "SampleRate",
          "SampleRateFraction", "Clipped", "Time", "Frequency", "State", "Status")
# Pushed to their subscribers only: megabytes a capture.
WAVEFORMS = ("Channel", "Spectrum")


def fraction_text(rate: Fraction) -> str:
    return f"{rate.numerator}/{rate.denominator}"


class ZentuDigitizer(SettingsDevice):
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
        # What an empty Setup and Capture use and continuous mode repeats:
        # the settings attributes, also the last JSON Setup's and Capture's.
        self.settings = Settings()
        show_settings(self, self.settings)
        self.get_device_attr().get_w_attr_by_name("Continuous").set_write_value(False)
        self._restorer: Optional[threading.Thread] = None
        self.digitizer_clock: Optional[Fraction] = None
        self._capture_times: collections.deque = collections.deque()
        self._embedded: Optional[EmbeddedBoard] = None
        self.where = ""
        self.library_messages = library_messages()
        self.library_messages.attach(self)
        for name in PUSHED:
            self.set_change_event(name, True, False)
            self.set_archive_event(name, True, False)
        # TANGO ends the server on these once the requests running are
        # done: first make a capture give way.
        for signo in (signal.SIGTERM, signal.SIGINT):
            self.register_signal(signo)
        try:
            self._open()
        except StepFailed as e:
            self.enter_fault(e)
            return
        if tango.Util._UseDb:
            self._restorer = start_restoring(self, self._pipeline)

    def restoring_for(self, pipeline) -> bool:
        """Whether the settings restored for pipeline's board still apply (not Init or shutdown since)."""
        return pipeline is self._pipeline and not pipeline.shutting_down

    def signal_handler(self, signo):
        text = f"{signal.Signals(signo).name}: stopping"
        sys.stderr.write(f"zentu-tango: {text}\n")
        self.info_stream("%s", text)
        # Its thread may hold the device: nothing here waits for it.
        self._pipeline.stop_all(final=True, wait=False)

    def _open(self):
        path, why = board_path(tango.Util._UseDb, self.DevicePath, bool(self.Simulated))
        where = f"the board at {path}"
        if path is None:
            if why and not tango.Util._UseDb:
                self.warn_stream("%s", f"{why}: serving a simulated board")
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
            if self._restorer is not None:
                self._restorer.join(GIVE_WAY_S)
                self._restorer = None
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
        (self.error_stream if state == DevState.FAULT else self.debug_stream)("%s", f"{state}: {status}")
        # Both without a value: TANGO sends the device's own.  Status pushed
        # with a text keeps a copy of that text for ever (TANGO 9.3:
        # PyTango 9.3.6 over cppTango 9.3.4); other string attributes do not.
        self.push_event("State")
        self.push_event("Status")

    def push_event(self, name: str, *value):
        """A change event and the archive event beside it (monitor held)."""
        self.push_change_event(name, *value)
        self.push_archive_event(name, *value)

    def enter_fault(self, e: StepFailed):
        """FAULT, when the failure is one."""
        if e.fault:
            self.change_state(DevState.FAULT, f"{e.reason}: {e.text}")

    def _throw(self, e: StepFailed, origin: str):
        if not e.fault:
            self.warn_stream("%s", f"{origin}: {e.reason}: {e.text}")
        self.enter_fault(e)
        tango.Except.throw_exception(e.reason, e.text, origin)

    def take_settings(self, names):
        """Settings a JSON Setup or Capture changed: the set points, and memorized as a write would be."""
        show_settings(self, self.settings, names)
        try:
            store_settings(self.get_name(), self.settings, names)
        except tango.DevFailed as e:
            self.warn_stream("%s", f"the settings were not memorized: {e.args[0].desc}")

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
                                  '"wideband": false, "ratio": 1, "exttrig": false}; "" or {}: the settings '
                                  'attributes\'; the settings become these',
             dtype_out=str, doc_out="JSON: the digitizer clock as a fraction and in Hz, and the plan")
    def Setup(self, text):
        try:
            cfg = setup_settings(text, self.settings)
            out = self.setup(cfg)
            self.settings.take_setup(cfg)
            self.take_settings(SETUP_ATTRIBUTES)
            return json.dumps(out)
        except StepFailed as e:
            self._throw(e, "ZentuDigitizer.Setup")

    def setup(self, cfg: dict) -> dict:
        """The board set up as cfg (Setup's argument, checked) says."""
        self.check_board_open()
        check_setup(cfg)
        fout = cfg["fout"]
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
        self.push_event("SampleRate", float(rate))
        self.push_event("SampleRateFraction", fraction_text(rate))
        self.change_state(DevState.ON, f"Using {self.where}; set up, digitizer clock {fraction_text(rate)} Hz")
        out = {"sample_rate_hz": float(rate), "sample_rate": fraction_text(rate)}
        if plan is not None:
            out["plan"] = {k: (str(v) if isinstance(v, Fraction) else v) for k, v in vars(plan).items()}
        return out

    @command(dtype_in=str, doc_in='JSON: {"channels": [1, 2] or "1-4,7", "samples": N (multiple of 16), '
                                  '"timeout": s}; missing keys are the settings attributes\', which become these',
             dtype_out=str, doc_out="JSON: the capture's number, time, clock and each channel's figures")
    def Capture(self, text):
        try:
            channel_list, channels, samples, timeout = capture_settings(text, self.settings)
            result = self._capture(channels, samples, timeout)
            self.settings.take_capture(channel_list, samples, timeout)
            self.take_settings(("ChannelList", "SampleCount", "Timeout"))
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

    def _push_if_subscribed(self, name: str, value):
        # A waveform pushed copies megabytes: only to those a client subscribed
        # to (a new subscriber is sent the attribute's value read afresh).
        for kind, push in ((tango.EventType.CHANGE_EVENT, self.push_change_event),
                           (tango.EventType.ARCHIVE_EVENT, self.push_archive_event)):
            if self.is_there_subscriber(name, kind):
                push(name, value)

    def _push_capture_events(self, r: Result):
        for n in range(1, CHANNELS + 1):
            self._push_if_subscribed(f"Channel{n}", channel_samples(r, n))
            self._push_if_subscribed(f"Spectrum{n}", channel_spectrum(r, n))
        self._push_if_subscribed("Time", time_axis(r))
        self._push_if_subscribed("Frequency", frequency_axis(r))
        alarm = AttrQuality.ATTR_ALARM if r.clipped().any() else AttrQuality.ATTR_VALID
        for name, field, *_ in FIGURES:
            self.push_event(name, r.figure(field), r.when, alarm if name == "ToneLevel" else AttrQuality.ATTR_VALID)
        for name in channel_attrs.NAMES:
            self.push_event(name, *self._channel_scalar(r, name))
        self.push_event("Clipped", r.clipped(), r.when, alarm)
        self.push_event("Channels", np.array(r.channels, np.int32))
        self.push_event("Samples", r.samples)
        self.push_event("LastCaptureTime", r.when)
        self.push_event("CaptureRate", self._capture_rate())
        # Last: a client woken by it finds the rest of this capture in place.
        self.push_event("Captures", r.number)

    @staticmethod
    def _channel_scalar(r: Result, name: str):
        value, quality = channel_attrs.channel_scalar(r, name)
        return value, r.when, quality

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

    @attribute(dtype=bool, access=AttrWriteType.READ_WRITE, label="Continuous captures", format="%d",
               doc="Captures repeated one after the other while true (the settings attributes)")
    def Continuous(self):
        return self._pipeline.continuous

    def continuous_ended(self):
        """Read value and set point False, with the events (monitor held)."""
        self.get_device_attr().get_w_attr_by_name("Continuous").set_write_value(False)
        self.push_event("Continuous", False)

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
            try:
                settings = self.settings.capture()
            except (TypeError, ValueError) as e:
                raise refused(f"Continuous: {e}")
            self._pipeline.start_continuous(*settings)
        except StepFailed as e:
            tango.Except.throw_exception(e.reason, e.text, "ZentuDigitizer.Continuous")

    def _capture_rate(self) -> float:
        with self._result_lock:
            t = self._capture_times
            if len(t) < 2 or time.monotonic() - t[-1] > RATE_WINDOW_S:
                return 0.0
            return (len(t) - 1) / (t[-1] - t[0])

    @attribute(dtype=float, unit="Hz", format="%.3f", label="Capture rate",
               doc="Captures per second over the last 2 s (0 when none came in that time)")
    def CaptureRate(self):
        return self._capture_rate()

    @attribute(dtype=float, unit="Hz", format="%.0f", label="Sample rate",
               doc="The exact digitizer clock of the last setup (the plan's output over the ratio), "
                   "rounded to a double; invalid before a setup")
    def SampleRate(self):
        if self.digitizer_clock is None:
            return math.nan, time.time(), AttrQuality.ATTR_INVALID
        return float(self.digitizer_clock)

    @attribute(dtype=str, unit="Hz", label="Sample rate (exact)", format="%s", doc="The exact digitizer clock as the fraction NUMERATOR/DENOMINATOR")
    def SampleRateFraction(self):
        if self.digitizer_clock is None:
            return "", time.time(), AttrQuality.ATTR_INVALID
        return fraction_text(self.digitizer_clock)

    @attribute(dtype=(np.int32,), max_dim_x=CHANNELS, label="Channels captured", format="%d",
               doc="The channels of the last capture, in memory order (the row order of the figures)")
    def Channels(self):
        r = self._result
        return np.array(r.channels if r else [], np.int32)

    @attribute(dtype=np.int32, label="Samples captured", format="%d", doc="Samples per channel of the last capture")
    def Samples(self):
        r = self._result
        return r.samples if r else 0

    @attribute(dtype=np.int64, label="Captures", format="%d", doc="Captures taken since the server started")
    def Captures(self):
        return self.captures

    @attribute(dtype=float, unit="s", format="%.6f", label="Last capture time",
               doc="When the last capture's samples were read, in seconds since 1970 (UTC); 0 before one")
    def LastCaptureTime(self):
        r = self._result
        return r.when if r else 0.0

    @attribute(dtype=(np.int32,), max_dim_x=CHANNELS, label="Clipped samples", format="%d",
               doc="Samples at -32768 or 32767, per channel of the last capture (ALARM, as the state, when any)")
    def Clipped(self):
        r = self._result
        if r is None:
            return np.array([], np.int32)
        c = r.clipped()
        return c, r.when, (AttrQuality.ATTR_ALARM if c.any() else AttrQuality.ATTR_VALID)

    @attribute(dtype=(float,), max_dim_x=MAX_SAMPLES, unit="s", label="Time", format="%.9f",
               doc="Each sample's time in the last capture, k / SampleRate from the exact clock (the x of ChannelN)")
    def Time(self):
        return time_axis(self._result)

    @attribute(dtype=(float,), max_dim_x=MAX_BINS, unit="Hz", label="Frequency", format="%.0f",
               doc="Each spectrum bin's frequency in the last capture, k * SampleRate / N for k = 0 to N/2 "
                   "(the x of SpectrumN)")
    def Frequency(self):
        return frequency_axis(self._result)

    def initialize_dynamic_attributes(self):
        for name, field, unit, label, doc in FIGURES:
            a = tango.SpectrumAttr(name, tango.DevDouble, AttrWriteType.READ, CHANNELS)
            a.set_default_properties(attribute_properties(
                label, unit, doc + " in the last capture, in the order of Channels (NaN where nothing is claimed)",
                "%.2f"))
            self.add_attribute(a, r_meth=self._read_figure)
        for n in range(1, CHANNELS + 1):
            a = tango.SpectrumAttr(f"Channel{n}", tango.DevShort, AttrWriteType.READ, MAX_SAMPLES)
            a.set_default_properties(attribute_properties(
                f"Ch {n}", "counts", f"Channel {n}'s samples (ADC codes) in the last capture "
                                     "(empty when it was not selected)", "%d"))
            self.add_attribute(a, r_meth=self._read_channel)
            a = tango.SpectrumAttr(f"Spectrum{n}", tango.DevDouble, AttrWriteType.READ, MAX_BINS)
            a.set_default_properties(attribute_properties(
                f"Ch {n} spectrum (dBFS)", "dB",
                f"Channel {n}'s spectrum in the last capture in dB of full scale, bins 0 to N/2 of width "
                f"SampleRate/N, {zentu.WINDOW} window (empty when not selected or too short)", "%.2f"))
            self.add_attribute(a, r_meth=self._read_spectrum)
        channel_attrs.add_channel_scalars(self, self._read_channel_scalar)
        for name in (*[f[0] for f in FIGURES], *[f"{w}{n}" for w in WAVEFORMS for n in range(1, CHANNELS + 1)],
                     *channel_attrs.NAMES):
            self.set_change_event(name, True, False)
            self.set_archive_event(name, True, False)

    def _read_figure(self, attr):
        r = self._result
        if r is None:
            attr.set_value(np.empty(0))
            return
        alarm = attr.get_name() == "ToneLevel" and r.clipped().any()
        attr.set_value_date_quality(r.figure(FIELD_OF_FIGURE[attr.get_name()]), r.when,
                                    AttrQuality.ATTR_ALARM if alarm else AttrQuality.ATTR_VALID)

    def _read_channel_scalar(self, attr):
        r = self._result
        value, quality = channel_attrs.channel_scalar(r, attr.get_name())
        attr.set_value_date_quality(value, r.when if r else time.time(), quality)

    def _read_channel(self, attr):
        attr.set_value(channel_samples(self._result, int(attr.get_name()[len("Channel"):])))

    def _read_spectrum(self, attr):
        attr.set_value(channel_spectrum(self._result, int(attr.get_name()[len("Spectrum"):])))
