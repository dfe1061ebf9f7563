"""Info: the board's facts, the report of zentu-info --json."""

from __future__ import annotations

import json

import zentu

from .settings import StepFailed

# zentu-info's reference when none is named: the Si5326 output it reports is
# computed from it (the board cannot tell its reference).
INFO_FIN_HZ = 100_000_000


def board_info(board: zentu.Board) -> str:
    """The board's facts as JSON (the caller holds the board)."""
    try:
        return json.dumps(board.info(fin=INFO_FIN_HZ))
    except OSError as e:
        raise StepFailed("INFO_FAILED", f"the board's facts could not be read: {e}")
