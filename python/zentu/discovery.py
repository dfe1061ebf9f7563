"""Which board a program takes when it names none, as the tools do.

    path = zentu.discovery.find_board()   # None when there is no board

ZENTU_DEVICE names the board; else it is the first of
$ZENTU_DEVICE_DIR/sis8300-0 ... sis8300-15 that exists (the device files
the driver creates; ZENTU_DEVICE_DIR is /dev unless set).  A simulated
board is never taken here: that is zentu.sim.Board().
"""

from __future__ import annotations

import os
from typing import Mapping, Optional

__all__ = ["find_board"]

#: The driver's device files per folder: sis8300-0 ... sis8300-15.
_BOARDS = 16


def _candidates(environ: Mapping[str, str] = os.environ) -> list[str]:
    """The device files looked for, in order, when ZENTU_DEVICE is not set."""
    folder = environ.get("ZENTU_DEVICE_DIR", "/dev")
    return [f"{folder}/sis8300-{n}" for n in range(_BOARDS)]


def _there(path: str) -> bool:
    # A board that FUSE serves to its owner only refuses even stat() to
    # anyone else: it is there all the same, and opening it says why it
    # cannot be had, rather than the next board being taken.
    try:
        os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return False
    except OSError:
        return True
    return True


def find_board(environ: Mapping[str, str] = os.environ) -> Optional[str]:
    """The board's device file: $ZENTU_DEVICE, else the first sis8300-N there is, else None.

    ValueError when ZENTU_DEVICE is set but empty or blank (a script's unset
    variable must not pass for "no board").
    """
    device = environ.get("ZENTU_DEVICE")
    if device is not None:
        if not device.strip():
            raise ValueError("ZENTU_DEVICE is empty")
        return device
    for path in _candidates(environ):
        if _there(path):
            return path
    return None
