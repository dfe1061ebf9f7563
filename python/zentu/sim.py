"""zentu.sim: a simulated board, served by a zentu-sim process of its own.

    with zentu.sim.Board(fin=100e6, tone=[(1, 5e6, 2000)]) as path:
        with zentu.Board(path) as b:
            ...

Keyword arguments are zentu-sim's options: name_with_underscores=value
becomes --name-with-underscores VALUE; True gives the bare flag, False and
None leave the option out; a tuple is one value with its items joined by
':' (tone=(1, 5e6, 2000) is --tone 1:5000000:2000); a list repeats the
option once per item.  Whole floats are written as integers (5e6 is
5000000).  `zentu-sim --help` lists the options.

zentu-sim is found through the environment variable ZENTU_SIM, else in the
bin/ folder of the prefix this package is installed in, else on PATH.
"""

from __future__ import annotations

import ctypes
import os
import pathlib
import selectors
import signal
import subprocess
import sys
import tempfile
import time

from . import _zentu

__all__ = ["Board", "find_zentu_sim", "options"]

_PR_SET_PDEATHSIG = 1


def find_zentu_sim() -> str:
    """The zentu-sim program to run; FileNotFoundError when there is none.

    The kit's rule, as for the tools: $ZENTU_SIM, else the bin/ folder of
    the prefix this package is installed in, else PATH.
    """
    # <prefix>/lib/python3/dist-packages/zentu/sim.py -> <prefix>/bin
    here = pathlib.Path(__file__).resolve()
    folders = [str(here.parents[4] / "bin")] if len(here.parents) > 4 else []
    found = _zentu.find_zentu_sim(folders)
    if not found:
        raise FileNotFoundError("no zentu-sim: set ZENTU_SIM, or install zentu's tools")
    return found


def _value(v) -> str:
    if isinstance(v, bool):
        return str(int(v))
    if isinstance(v, float) and v.is_integer():
        return str(int(v))
    if isinstance(v, tuple):
        return ":".join(_value(x) for x in v)
    return str(v)


def options(**settings) -> list[str]:
    """zentu-sim's command-line options for these settings (see the module's help)."""
    args: list[str] = []
    for key, v in settings.items():
        flag = "--" + key.replace("_", "-")
        if v is None or v is False:
            continue
        if v is True:
            args.append(flag)
            continue
        for item in (v if isinstance(v, list) else [v]):
            args += [flag, _value(item)]
    return args


def _child_setup(parent: int) -> None:
    # Runs in the child between fork and exec.  The death signal ends the
    # board with this process (with the thread that started it, in fact);
    # a parent that died before prctl is caught by the getppid check.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() != parent:
        os._exit(127)


class Board:
    """A simulated board served by a zentu-sim child; a context manager yielding its device path.

    Started with no MOUNTDIR, the board lives in a temporary folder that
    zentu-sim removes on its way out.  Leaving the block stops it (SIGTERM:
    it answers every held read with EIO and unmounts); it also ends with
    this process.  It runs in a process group of its own, so a terminal's
    Ctrl-C reaches only this program.  start_timeout bounds its start, in
    seconds.  A setting zentu-sim refuses raises ValueError with its message.
    """

    def __init__(self, *, start_timeout: float = 10.0, **settings):
        self.program = find_zentu_sim()
        self.args = options(**settings)
        self.start_timeout = start_timeout
        self.path: str | None = None
        self._proc: subprocess.Popen | None = None
        self._err = None

    def __enter__(self) -> str:
        return self.start()

    def __exit__(self, *exc) -> bool:
        self.stop()
        return False

    @property
    def pid(self) -> int | None:
        """The zentu-sim process's id while it runs."""
        return self._proc.pid if self._proc else None

    def start(self) -> str:
        """Start zentu-sim and return the device path once it is served."""
        if self._proc:
            raise RuntimeError("the simulated board is already running")
        # Its messages go to an unnamed file, reported when it fails and
        # passed on to standard error when it stops.
        self._err = tempfile.TemporaryFile()
        parent = os.getpid()
        # The board is this program's own: no note that other users cannot open it.
        self._proc = subprocess.Popen([self.program, "--quiet", *self.args], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=self._err, close_fds=True,
                                      process_group=0, preexec_fn=lambda: _child_setup(parent))
        try:
            self.path = self._first_line()
        except BaseException:
            self.stop(report=False)
            raise
        return self.path

    def _first_line(self) -> str:
        assert self._proc and self._proc.stdout
        line = b""
        deadline = time.monotonic() + self.start_timeout
        with selectors.DefaultSelector() as sel:
            sel.register(self._proc.stdout, selectors.EVENT_READ)
            while not line.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    raise TimeoutError(f"zentu-sim did not serve its board within {self.start_timeout} s")
                chunk = os.read(self._proc.stdout.fileno(), 4096)
                if not chunk:
                    rc = self._proc.wait()
                    text = self._messages().strip()
                    kind = ValueError if rc == 2 else RuntimeError
                    raise kind(f"zentu-sim {' '.join(self.args)}: exited with status {rc}"
                               + (f": {text}" if text else ""))
                line += chunk
        return line.decode().strip()

    def _messages(self) -> str:
        if not self._err:
            return ""
        self._err.seek(0)
        return self._err.read().decode(errors="replace")

    def stop(self, timeout: float = 5.0, report: bool = True) -> None:
        """Stop zentu-sim (SIGTERM; SIGKILL after timeout seconds).  RuntimeError when it did not end cleanly."""
        proc, self._proc = self._proc, None
        if not proc:
            return
        try:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            try:
                rc = proc.wait(timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                raise RuntimeError(f"zentu-sim did not stop within {timeout} s: killed")
            finally:
                if proc.stdout:
                    proc.stdout.close()
                text = self._messages()
                self._err.close()
                self._err = None
                if text and report:
                    sys.stderr.write(text)
            if rc != 0 and report:
                raise RuntimeError(f"zentu-sim ended with status {rc}")
        finally:
            self.path = None

