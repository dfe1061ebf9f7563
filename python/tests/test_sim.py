"""zentu.sim.Board: options, start failures, and nothing left behind."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import zentu
from conftest import mounts_under


@pytest.mark.parametrize("settings, args", [
    (dict(fin=100e6), ["--fin", "100000000"]),
    (dict(tone=[(1, 5e6, 2000)]), ["--tone", "1:5000000:2000"]),
    (dict(tone=[(1, 5e6), (2, 1e6, 3000, -5, 0.5, 0.25)]),
     ["--tone", "1:5000000", "--tone", "2:1000000:3000:-5:0.5:0.25"]),
    (dict(fail_register=0x41), ["--fail-register", "65"]),
    (dict(fail_register=[(0x41, "ENODEV"), 0x42]), ["--fail-register", "65:ENODEV", "--fail-register", "66"]),
    (dict(external_trigger="never", noise=2.5), ["--external-trigger", "never", "--noise", "2.5"]),
    (dict(frontend=True, si5326_stuck=False, trace=None), ["--frontend"]),
])
def test_settings_map_to_options(settings, args):
    assert zentu.sim.options(**settings) == args


def test_settings_reach_the_board():
    with zentu.sim.Board(firmware_version=0x2402, fail_register=[(0x41, "ENODEV")]) as path:
        with zentu.Board(path) as b:
            assert b.read_reg(0) == 0x2402
            with pytest.raises(OSError) as e:
                b.read_reg(0x41)
            assert e.value.strerror == "zentuReadReg 0x41: No such device"


def test_a_refused_setting_raises_with_zentu_sims_message():
    with pytest.raises(ValueError, match="--tone") as e:
        zentu.sim.Board(tone=[(11, 5e6)]).start()
    assert "exited with status 2" in str(e.value)
    with pytest.raises(ValueError, match="--no-such-option"):
        zentu.sim.Board(no_such_option=1).start()


def test_nothing_left_after_the_block():
    sim = zentu.sim.Board()
    with sim as path:
        folder = os.path.dirname(path)
        pid = sim.pid
        assert mounts_under(folder) == [folder]
        with zentu.Board(path) as b:
            b.setup()
            b.capture([1], 16)
    assert mounts_under(folder) == []
    assert not os.path.exists(folder)
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_the_board_ends_with_a_killed_python():
    script = textwrap.dedent("""
        import os, sys, time, zentu
        sim = zentu.sim.Board()
        path = sim.start()
        print(sim.pid, path, flush=True)
        time.sleep(60)
    """)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        pid, path = child.stdout.readline().split()
        child.send_signal(signal.SIGKILL)
        child.wait()
    finally:
        child.stdout.close()
    folder = os.path.dirname(path)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and (os.path.exists(f"/proc/{pid}") or mounts_under(folder)):
        time.sleep(0.05)
    assert not os.path.exists(f"/proc/{pid}")
    assert mounts_under(folder) == [] and not os.path.exists(folder)


def test_zentu_sim_is_found_through_zentu_sim(monkeypatch):
    monkeypatch.setenv("ZENTU_SIM", "/nonexistent/zentu-sim")
    assert zentu.sim.find_zentu_sim() == "/nonexistent/zentu-sim"
    with pytest.raises(FileNotFoundError):
        zentu.sim.Board().start()
