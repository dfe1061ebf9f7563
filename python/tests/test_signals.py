"""Ctrl-C during a capture, in a child process: prompt, and nothing left behind."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import mounts_under

# The child captures on a board whose trigger comes late, reports when it
# has caught the interrupt, then either captures again or lets it end the
# program.
CHILD = textwrap.dedent("""
    import sys, time, numpy as np, zentu
    again = sys.argv[1] == "again"
    sim = zentu.sim.Board(external_trigger=1.5)
    with sim as path, zentu.Board(path) as b:
        b.setup(exttrig=True)
        out = np.zeros((2, 4096), np.int16)
        print(sim.pid, path, flush=True)
        try:
            b.capture([1, 2], 4096, timeout=30, out=out)
            print("not interrupted", flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
            if not again:
                raise
        b.capture([1, 2], 4096, timeout=10, out=out)
        b.setup()
        print("usable", np.array_equal(out, b.capture([1, 2], 4096)), flush=True)
""")


@pytest.mark.parametrize("then", ["again", "exit"])
def test_sigint_during_a_capture(then):
    child = subprocess.Popen([sys.executable, "-c", CHILD, then], stdout=subprocess.PIPE, text=True)
    try:
        pid, path = child.stdout.readline().split()
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        word, caught = child.stdout.readline().split()
        assert word == "interrupted"
        assert float(caught) - sent < 0.5
        rest = child.stdout.read()
        rc = child.wait(timeout=30)
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
    if then == "again":
        assert (rc, rest) == (0, "usable True\n")
    else:
        assert rc == -signal.SIGINT and rest == ""
    folder = os.path.dirname(path)
    assert not os.path.exists(f"/proc/{pid}")
    assert mounts_under(folder) == [] and not os.path.exists(folder)
