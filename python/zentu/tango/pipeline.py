"""Who has the board when: Capture's reads, continuous mode's thread, Stop and shutdown.

Continuous mode reads the next capture while a second thread analyses the
last one and pushes its events.  The board's interrupt ends whichever read
is in the board's hands, so who reads, whose read is cut off and the Stops
under way change under one lock: ending continuous mode cuts off its own
read only, never another client's Capture.
"""

from __future__ import annotations

import contextlib
import queue
import threading
import time
from fractions import Fraction
from typing import Optional

import numpy as np
import tango
from tango import DevState

import zentu

from .board import GIVE_WAY_S
from .settings import StepFailed


def continuous_status(where: str, channels: list[int], samples: int) -> str:
    return f"Using {where}; continuous captures of {len(channels)} x {samples} samples"


class Pipeline:
    """The board of one device and the threads that use it."""

    def __init__(self, device):
        self._device = device
        self.board: Optional[zentu.Board] = None
        self._board_lock = threading.Lock()   # one board call at a time
        self._interrupt_lock = threading.Lock()
        self._reading_thread: Optional[threading.Thread] = None
        self._continuous_read_cut_off = False
        # Stops under way: they run with the device's monitor given up.
        self._stops_under_way = 0
        self.shutting_down = False
        self._continuous_on = threading.Event()
        self._continuous_thread: Optional[threading.Thread] = None

    @property
    def continuous(self) -> bool:
        return self._continuous_on.is_set()

    # ---- the board ----

    @contextlib.contextmanager
    def board_held(self, continuous: bool = False):
        """The board for one call, the device's monitor given up meanwhile.

        continuous: continuous mode's wait, given up when the mode ends
        (another client's Capture may hold the board for its whole timeout).
        """
        with self._device.monitor_given_up(), self._device.library_messages.calls_of(self._device):
            if continuous:
                while not self._board_lock.acquire(timeout=0.05):
                    if not self._continuous_goes_on():
                        raise StepFailed("CAPTURE_STOPPED", "continuous mode ended", fault=False)
            else:
                self._board_lock.acquire()
            try:
                # Shutdown may have closed it while this request waited.
                self._device.check_board_open()
                yield self.board
            finally:
                self._board_lock.release()

    def close_board(self):
        """At shutdown, once the capture running gave way (else the descriptor goes with the process)."""
        if self._board_lock.acquire(timeout=GIVE_WAY_S):
            try:
                if self.board is not None:
                    self.board.close()
                    self.board = None
            finally:
                self._board_lock.release()

    def read(self, channels: list[int], samples: int, timeout: float,
             continuous: bool = False) -> tuple[np.ndarray, Fraction, float]:
        """One capture's samples, the clock they were taken at, and when.

        continuous: a read of continuous mode's own thread, which gives up
        its wait for the board when the mode ends.
        """
        with self.board_held(continuous) as board:
            rate = self._device.digitizer_clock
            try:
                with self._interrupt_lock:
                    if continuous and not self._continuous_goes_on():
                        raise InterruptedError
                    self._reading_thread = threading.current_thread()
                try:
                    data = board.capture(channels, samples, timeout=timeout)
                finally:
                    with self._interrupt_lock:
                        self._reading_thread = None
                        if self._continuous_read_cut_off:
                            # The next reader finds the board free, unless a
                            # Stop holds the interrupt.
                            self._continuous_read_cut_off = False
                            if not self._stops_under_way and not self.shutting_down:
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
    def analyse(data: np.ndarray, rate: Fraction, channels: list[int]) -> list:
        try:
            return zentu.analyse(data, rate, channels)
        except Exception as e:
            raise StepFailed("ANALYSIS_FAILED", f"the analysis failed: {e}")

    # ---- stopping ----

    def stop_all(self, final: bool = False, wait: bool = True):
        """End continuous mode and every capture running; final: and every later one."""
        with self._interrupt_lock:
            self._continuous_on.clear()
            if final:
                self.shutting_down = True
            board = self.board
            if board is None:
                return
            self._stops_under_way += 1
            board.interrupt()
        try:
            if wait:
                self._join_continuous_thread()
                # Once the capture that was running has given way.
                if self._board_lock.acquire(timeout=GIVE_WAY_S):
                    self._board_lock.release()
        finally:
            with self._interrupt_lock:
                self._stops_under_way -= 1
                if not self._stops_under_way and not self.shutting_down:
                    board.interrupt(False)

    def end_continuous(self):
        """Continuous mode ends; a capture that another client asked for goes on."""
        with self._interrupt_lock:
            self._continuous_on.clear()
            thread = self._continuous_thread
            if thread is not None and self._reading_thread is thread and not self._stops_under_way:
                self._continuous_read_cut_off = True
                self.board.interrupt()
        self._join_continuous_thread()

    def _join_continuous_thread(self):
        thread = self._continuous_thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(GIVE_WAY_S)

    # ---- continuous mode ----

    def start_continuous(self, channels: list[int], samples: int, timeout: float):
        thread = threading.Thread(target=self._run_continuous, args=(channels, samples, timeout),
                                  name="continuous captures", daemon=True)
        with self._interrupt_lock:
            if self._stops_under_way:
                thread = None
            else:
                self._continuous_thread = thread
                self._continuous_on.set()
        if thread is None:
            raise StepFailed("STOPPING", "Continuous: a Stop is still under way", fault=False)
        thread.start()

    def _continuous_goes_on(self) -> bool:
        """Whether continuous mode goes on, asked by its own thread."""
        return (self._continuous_on.is_set() and self._continuous_thread is threading.current_thread()
                and not self.shutting_down)

    def _run_continuous(self, channels: list[int], samples: int, timeout: float):
        """Continuous mode: the next capture is read while the last one is analysed and pushed."""
        device = self._device
        with tango.EnsureOmniThread():
            handoff: queue.Queue = queue.Queue(maxsize=1)
            failures: list[StepFailed] = []
            analyser = threading.Thread(target=self._analyse_and_push, args=(handoff, failures),
                                        name="continuous analysis", daemon=True)
            analyser.start()
            try:
                with device.monitor_held():
                    device.change_state(DevState.RUNNING, continuous_status(device.where, channels, samples))
                while self._continuous_goes_on() and not failures:
                    handoff.put((channels, *self.read(channels, samples, timeout, continuous=True)))
            except StepFailed as e:
                failures.append(e)
            finally:
                handoff.put(None)
                analyser.join()
            with self._interrupt_lock:
                # A thread left behind by a later Continuous = True ends quietly.
                still_current = self._continuous_thread is threading.current_thread()
                if still_current:
                    self._continuous_on.clear()
            if self.shutting_down or not still_current:
                return
            with device.monitor_held():
                failed = next((f for f in failures if f.reason != "CAPTURE_STOPPED"), None)
                if failed is not None and failed.fault:
                    device.enter_fault(failed)
                else:
                    end = (f"continuous mode ended: {failed.reason}: {failed.text}" if failed
                           else f"continuous mode stopped after capture {device.captures}")
                    alarm = device.get_state() == DevState.ALARM
                    device.change_state(DevState.ALARM if alarm else DevState.ON, f"Using {device.where}; {end}")
                device.continuous_ended()

    def _analyse_and_push(self, handoff: queue.Queue, failures: list):
        """The second stage of continuous mode: analysis, then the capture's events."""
        device = self._device
        with tango.EnsureOmniThread():
            while (item := handoff.get()) is not None:
                if failures or self.shutting_down:
                    continue
                channels, data, rate, when = item
                try:
                    analyses = self.analyse(data, rate, channels)
                except StepFailed as e:
                    failures.append(e)
                    continue
                with device.monitor_held():
                    if not self.shutting_down:
                        device.record_capture(channels, data, rate, analyses, when, continuous=True)
