"""Info: the board's facts as zentu-info --json gives them."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys
from typing import Optional

import zentu

from .settings import StepFailed


def find_tool(name: str) -> Optional[str]:
    """A zentu tool: $ZENTU_<NAME>, beside this program, the package's prefix bin/, PATH."""
    env = os.environ.get("ZENTU_" + name.upper().replace("ZENTU-", "").replace("-", "_"))
    if env:
        return env
    places = [pathlib.Path(sys.argv[0]).resolve().parent]
    here = pathlib.Path(__file__).resolve()
    if len(here.parents) > 5:
        places.append(here.parents[5] / "bin")
    for place in places:
        if os.access(place / name, os.X_OK):
            return str(place / name)
    return shutil.which(name)


def board_info(board: zentu.Board) -> str:
    """The board's facts as JSON (the caller holds the board)."""
    tool = find_tool("zentu-info")
    if not tool:
        raise StepFailed("INFO_UNAVAILABLE", "no zentu-info: set ZENTU_INFO or install zentu's tools", fault=False)
    # This server holds the board's lock: the tool reads under it (--force).
    try:
        run = subprocess.run([tool, "--device", board.path, "--json", "--force"],
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise StepFailed("INFO_FAILED", f"zentu-info: {e}")
    if run.returncode != 0:
        raise StepFailed("INFO_FAILED", run.stderr.decode(errors="replace").strip()
                         or f"zentu-info ended with status {run.returncode}")
    return run.stdout.decode().strip()
