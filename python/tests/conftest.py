"""Fixtures of the package's tests: simulated boards through zentu-sim."""

import pathlib

import pytest

import zentu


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
