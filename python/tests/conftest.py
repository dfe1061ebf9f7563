"""Fixtures of the package's tests: simulated boards through zentu-sim."""

import os
import pathlib
import tempfile

import pytest

import zentu

# zentu.Board() without a path takes $ZENTU_DEVICE, else looks for boards in
# $ZENTU_DEVICE_DIR (/dev unless set): the tests point it at an empty folder
# of their own, never at /dev, and take ZENTU_DEVICE away.  A test that wants
# a board found sets its own.
_NO_BOARDS = tempfile.TemporaryDirectory(prefix="zentu-no-boards-")
os.chmod(_NO_BOARDS.name, 0o755)
os.environ["ZENTU_DEVICE_DIR"] = _NO_BOARDS.name
os.environ.pop("ZENTU_DEVICE", None)


def mounts_under(folder: str) -> list[str]:
    """Mount points at or below folder, from this process's mount table."""
    folder = folder.rstrip("/")
    points = []
    for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines():
        point = line.split()[4]
        if point == folder or point.startswith(folder + "/"):
            points.append(point)
    return points


@pytest.fixture
def sim_board():
    """sim_board(**settings): an open zentu.Board on a fresh simulated board."""
    with_blocks = []

    def make(**settings):
        sim = zentu.sim.Board(**settings)
        path = sim.start()
        with_blocks.append(sim)
        board = zentu.Board(path)
        with_blocks.append(board)
        return board

    yield make
    for thing in reversed(with_blocks):
        if isinstance(thing, zentu.Board):
            thing.close()
        else:
            thing.stop()
