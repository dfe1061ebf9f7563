"""Board's lock: the advisory lock the tools take, exclusive or shared, never waiting."""

import errno
import io
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import zentu


@pytest.fixture
def served():
    with zentu.sim.Board() as path:
        yield path


def in_use(path):
    return f"{path} is in use by another program (it holds the board's lock)"


@pytest.mark.parametrize("first, second, refused", [
    ("exclusive", "exclusive", True),
    ("exclusive", "shared", True),
    ("shared", "exclusive", True),
    ("shared", "shared", False),
    ("exclusive", None, False),
    (None, "exclusive", False),
])
def test_two_boards_on_one_device(served, first, second, refused):
    with zentu.Board(served, lock=first) as a:
        assert a.lock == first
        if refused:
            with pytest.raises(OSError) as e:
                zentu.Board(served, lock=second)
            assert (e.value.errno, e.value.strerror) == (errno.EBUSY, in_use(served))
        else:
            with zentu.Board(served, lock=second) as b:
                assert b.read_reg(0) == a.read_reg(0) == 0x1A02
    # Closing lets it go.
    with zentu.Board(served) as again:
        assert again.lock == "exclusive"


def tool(name, *args):
    return subprocess.run([os.environ[name], *args], capture_output=True, text=True)


def test_the_tools_and_python_keep_each_other_out(served):
    with zentu.Board(served):
        r = tool("ZENTU_INFO", "--device", served, "--json")
        assert (r.returncode, r.stdout, r.stderr) == (1, "", f"zentu-info: {in_use(served)}\n")
        r = tool("ZENTU_REG", "--device", served, "read", "0")
        assert (r.returncode, r.stderr) == (1, f"zentu-reg: {in_use(served)}\n")
    # Register reads share the board; a write or a serial transaction does not.
    with zentu.Board(served, lock="shared"):
        assert tool("ZENTU_REG", "--device", served, "read", "0").returncode == 0
        assert tool("ZENTU_REG", "--device", served, "write", "0x12B", "1").returncode == 1
        assert tool("ZENTU_INFO", "--device", served, "--json").returncode == 1


@pytest.mark.parametrize("call, what", [
    (lambda b: b.write_reg(0x12B, 1), "zentuWriteReg 0x12B"),
    (lambda b: b.setup(), "zentuSetup"),
    (lambda b: b.capture([1], 16), "capture"),
    (lambda b: b.capture("1-2", 16, out=np.zeros((2, 16), np.int16)), "capture"),
    (lambda b: b.info(), "Board.info (it reads the chips through their serial interfaces)"),
])
def test_a_shared_lock_allows_register_reads_only(call, what):
    # Every request of this board fails: an OSError other than the refusal
    # would mean it was asked.
    with zentu.sim.Board(fail_kind=["write", "arm"]) as path, zentu.Board(path, lock="shared") as b:
        with pytest.raises(io.UnsupportedOperation) as e:
            call(b)
        assert str(e.value) == (f"{what}: the board is open with a shared lock, which allows register reads only "
                                '(open it with lock="exclusive")')
        assert b.read_reg(0) == 0x1A02


@pytest.mark.parametrize("lock", ["Exclusive", "", "none", 1, True, b"shared"])
def test_unknown_locks_are_refused(served, lock):
    with pytest.raises(ValueError, match="^lock must be \"exclusive\", \"shared\" or None, not "):
        zentu.Board(served, lock=lock)
    with zentu.Board(served) as b:  # nothing was left open or locked
        assert b.lock == "exclusive"


def test_a_closed_board_lets_go_of_the_lock_and_keeps_the_array_of_its_read_in_flight():
    with zentu.sim.Board(external_trigger="never") as path:
        b = zentu.Board(path)
        b.setup(exttrig=True)
        out = np.zeros((1, 1024), np.int16)
        with pytest.raises(TimeoutError):
            b.capture([1], 1024, timeout=0.1, out=out)
        held = sys.getrefcount(out)
        b.close()
        assert sys.getrefcount(out) == held, "the read in flight keeps its array"
        # The open file lives on in the read; the lock does not.
        with zentu.Board(path) as again:
            again.setup()
            # Arming answers the read given up on; a later call lets go of its array.
            assert again.capture([1], 1024).shape == (1, 1024)
            deadline = time.monotonic() + 10
            while sys.getrefcount(out) == held and time.monotonic() < deadline:
                again.capture([1], 16)
        assert sys.getrefcount(out) == held - 1
