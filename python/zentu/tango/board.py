"""The board a device serves: its device file, or a simulated board of the server's own."""

from __future__ import annotations

import errno
import os
import sys
import threading
from typing import Optional

import zentu
from zentu.discovery import find_board

from .settings import StepFailed

# How long shutdown and Stop wait for a capture to give way.
GIVE_WAY_S = 5.0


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


def board_path(use_database: bool, device_path: str, simulated: bool) -> tuple[Optional[str], str]:
    """The board's device file, or None and why a simulated board is served.

    Under a database its properties DevicePath and Simulated decide; without
    one, the environment (zentu.discovery).
    """
    if use_database:
        if device_path and not device_path.strip():
            raise StepFailed("BAD_PROPERTY", "the DevicePath property is blank")
        if device_path and simulated:
            raise StepFailed("BAD_PROPERTY", "DevicePath and Simulated = true exclude each other")
        if device_path:
            return device_path, ""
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


def open_board(path: str) -> zentu.Board:
    """The board at path, under its lock as the tools take it: another
    program's serial transactions would interleave with ours."""
    try:
        return zentu.Board(path, lock="exclusive")
    except OSError as e:
        # zentu.Board names the file and, when held, the lock.
        if e.errno == errno.EBUSY:
            raise StepFailed("BOARD_BUSY", e.strerror)
        raise StepFailed("OPEN_FAILED", e.strerror or f"cannot open {path}: {e}")
