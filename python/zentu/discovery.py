"""zentu.discovery: which board a program uses when it is not told.

ZENTU_DEVICE names the board's device file; else the first of the
driver's device files ${ZENTU_DEVICE_DIR:-/dev}/sis8300-0 ... sis8300-15
that exists.
"""

from __future__ import annotations

import os
from typing import Mapping, Optional

__all__ = ["find_board"]

BOARDS = 16


def find_board(environ: Mapping[str, str] = os.environ) -> Optional[str]:
    """The board's device file: ZENTU_DEVICE, else the first sis8300-N there is, else None.

    ValueError when ZENTU_DEVICE is set but empty or blank.
    """
    named = environ.get("ZENTU_DEVICE")
    if named is not None:
        if not named.strip():
            raise ValueError("ZENTU_DEVICE is empty")
        return named
    folder = environ.get("ZENTU_DEVICE_DIR", "/dev")
    for n in range(BOARDS):
        path = f"{folder}/sis8300-{n}"
        if os.path.exists(path):
            return path
    return None
