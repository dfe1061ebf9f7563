"""Shots from many ZentuDigitizer devices at once, into one NeXus file.

    from zentu.tango.gather import gather
    r = gather(["sis8300/digitizer/1", "sis8300/digitizer/2"], "shots.h5",
               setup={"fout": 125e6}, capture={"channels": "1-4", "samples": 16384}, shots=3)
    r.entries      # [Entry(device, shot, name), ...]: the file's NXentry of each board's shot
    r.failed       # the devices that failed, each with its Failure in r.failures

    python3 -m zentu.tango.gather -o shots.h5 --setup '{"fout": 125e6}' \\
        --capture '{"channels": "1-4", "samples": 16384}' --shots 3 sis8300/digitizer/1 sis8300/digitizer/2

Each device is set up (Setup), then every shot's Capture goes to all of
them at the same time, and each board's samples, clock and figures are
read back.  A device that fails, or cannot be reached, is named on
standard error and in the file's /failures, and is not asked again; the
others go on.  Only PyTango and h5py: a client needs nothing of the server.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import re
import sys
import time
from dataclasses import dataclass
from fractions import Fraction
from typing import Optional, TextIO

import numpy as np
import tango

from .shot_file import BoardFacts, Shot, ShotFile

ME = "zentu.tango.gather"
DEFAULT_TIMEOUT_S = 30.0
# The default of gather's errors: sys.stderr as it is at the call.
STDERR = object()
# TANGO's least time between a proxy's attempts to connect.
RECONNECT_S = 1.0


@dataclass
class Failure:
    """Why a device has no entry from some shot on: shot 0 is before the first."""
    device: str
    shot: int
    step: str      # "connect", "Setup", "Info", "Capture" or "read"
    reason: str    # TANGO's reason, such as CAPTURE_TIMEOUT or API_CorbaException
    text: str

    def line(self) -> str:
        when = "before the first shot" if self.shot == 0 else f"shot {self.shot}"
        return f"{ME}: {self.device}: {when}: {self.step}: {self.reason}: {self.text}"


@dataclass
class Entry:
    device: str
    shot: int
    name: str


@dataclass
class GatherResult:
    path: str
    devices: list
    shots: int
    entries: list
    failures: list

    @property
    def failed(self) -> list:
        """The devices that failed, in the order given."""
        bad = {f.device for f in self.failures}
        return [d for d in self.devices if d in bad]

    @property
    def succeeded(self) -> list:
        """The devices with an entry for every shot."""
        bad = set(self.failed)
        return [d for d in self.devices if d not in bad]


class GatherError(RuntimeError):
    """No device gave a shot: args[0] says so, failures holds each one's Failure; no file was written."""

    def __init__(self, text: str, failures: list):
        super().__init__(text)
        self.failures = failures


class _Failed(Exception):
    def __init__(self, step: str, reason: str, text: str):
        super().__init__(step, reason, text)
        self.step, self.reason, self.text = step, reason, text


def _one_line(text: str) -> str:
    return re.sub(r"\s+", " ", text).strip()


def _step(step: str, call, *args):
    try:
        return call(*args)
    except tango.DevFailed as e:
        err = e.args[0]
        raise _Failed(step, err.reason, _one_line(err.desc))


def setups_of(devices: list, setup) -> dict:
    """Each device's Setup argument, or None for no Setup: one for all, or a mapping per device."""
    if setup is None:
        return {d: None for d in devices}
    if not isinstance(setup, dict):
        raise TypeError(f"setup: None, a dict or a dict per device, not {type(setup).__name__}")
    if setup and all(k in devices for k in setup):
        for k, v in setup.items():
            if v is not None and not isinstance(v, dict):
                raise TypeError(f"setup of {k}: a dict or None, not {type(v).__name__}")
        return {d: setup.get(d) for d in devices}
    unknown = [k for k in setup if not isinstance(setup[k], (int, float, bool))]
    if unknown:
        raise ValueError(f"setup: {unknown[0]!r} is neither one of the devices nor a setting")
    return {d: setup for d in devices}


def _rate(text: str) -> Fraction:
    num, den = text.split("/")
    return Fraction(int(num), int(den))


class _Board:
    """One device: its proxy and what the gather learnt of it."""

    def __init__(self, name: str, setup: Optional[dict], timeout: float, spectra: bool):
        self.name, self.timeout, self.spectra = name, timeout, spectra
        self.facts = BoardFacts(setup=setup)
        self.proxy = None

    def prepare(self):
        self.proxy = _step("connect", tango.DeviceProxy, self.name)
        self.proxy.set_timeout_millis(int(self.timeout * 1000))
        try:
            _step("connect", self.proxy.ping)
        except _Failed as e:
            # The proxy's own first attempt failed unseen, and TANGO gives the
            # reason only to an attempt a second later.
            if e.reason != "API_CantConnectToDevice" or "delayed" not in e.text:
                raise
            time.sleep(RECONNECT_S)
            _step("connect", self.proxy.ping)
        if self.facts.setup is not None:
            reply = json.loads(_step("Setup", self.proxy.command_inout, "Setup", json.dumps(self.facts.setup)))
            self.facts.plan = reply.get("plan")
        self.facts.info = json.loads(_step("Info", self.proxy.command_inout, "Info"))

    def shot(self, capture: dict) -> Shot:
        start = time.time()
        summary = json.loads(_step("Capture", self.proxy.command_inout, "Capture", json.dumps(capture)))
        channels = [c["channel"] for c in summary["channels"]]
        names = ["Captures", "SampleRateFraction", *[f"Channel{c}" for c in channels]]
        if self.spectra:
            names += [f"Spectrum{c}" for c in channels]
        values = _step("read", self.proxy.read_attributes, names)
        end = time.time()
        for v in values:
            if v.has_failed:
                err = v.get_err_stack()[0]
                raise _Failed("read", err.reason, f"{v.name}: {_one_line(err.desc)}")
        if values[0].value != summary["capture"]:
            raise _Failed("read", "OVERTAKEN", f"capture {values[0].value} of another client replaced "
                                               f"capture {summary['capture']} before its samples were read")
        rows = [np.asarray(v.value, np.int16) for v in values[2:2 + len(channels)]]
        if any(r.shape != (summary["samples"],) for r in rows):
            raise _Failed("read", "BAD_SAMPLES", f"{summary['samples']} samples captured, "
                                                 f"{[r.size for r in rows]} read")
        spectra = None
        if self.spectra:
            spectra = np.array([np.asarray(v.value, np.float64) for v in values[2 + len(channels):]])
        return Shot(capture=capture, number=summary["capture"], when=summary["time"], start=start, end=end,
                    rate=_rate(values[1].value), channels=channels, data=np.array(rows), figures=summary["channels"],
                    window=summary.get("window", ""), spectra=spectra)


def gather(devices, path: str, setup=None, capture: Optional[dict] = None, shots: int = 1,
           timeout: float = DEFAULT_TIMEOUT_S, spectra: bool = False,
           errors: Optional[TextIO] = STDERR) -> GatherResult:
    """shots captures of every device at the same time, into the NeXus file path.

    devices: TANGO device names (or tango:// URLs).  setup: None (the devices
    as they are), Setup's JSON object for all, or {device: object or None}.
    capture: Capture's JSON object (missing keys keep each device's last).
    timeout: each call's, in s.  spectra: also each channel's spectrum.
    errors: where each failure's line goes (sys.stderr at the call; None: nowhere).

    The file is written whole or not at all, in place of one there before.
    Raises GatherError, and writes nothing, when no device gave a shot.
    """
    if errors is STDERR:
        errors = sys.stderr
    devices = list(devices)
    if not devices:
        raise ValueError("gather: no devices")
    if len(set(devices)) != len(devices):
        raise ValueError("gather: a device is named twice")
    if shots < 1:
        raise ValueError(f"gather: shots must be at least 1, not {shots}")
    if capture is not None and not isinstance(capture, dict):
        raise TypeError(f"capture: a dict, not {type(capture).__name__}")
    setups = setups_of(devices, setup)
    capture = dict(capture or {})
    boards = [_Board(d, setups[d], timeout, spectra) for d in devices]
    failures: list = []
    entries: list = []

    def failed(board: _Board, shot: int, e: _Failed):
        f = Failure(board.name, shot, e.step, e.reason, e.text)
        failures.append(f)
        if errors is not None:
            errors.write(f.line() + "\n")
            errors.flush()

    with concurrent.futures.ThreadPoolExecutor(max_workers=len(boards)) as pool:
        live = []
        for board, future in [(b, pool.submit(b.prepare)) for b in boards]:
            try:
                future.result()
                live.append(board)
            except _Failed as e:
                failed(board, 0, e)
        out = ShotFile(path) if live else None
        try:
            # The next shot is asked for before this one's entries are written.
            pending = [(b, pool.submit(b.shot, capture)) for b in live]
            for shot in range(1, shots + 1):
                done, live = [], []
                for board, future in pending:
                    try:
                        done.append((board, future.result()))
                        live.append(board)
                    except _Failed as e:
                        failed(board, shot, e)
                pending = [(b, pool.submit(b.shot, capture)) for b in live] if shot < shots else []
                for board, s in done:
                    entries.append(Entry(board.name, shot, out.add_shot(board.name, shot, board.facts, s)))
            if not entries:
                raise GatherError(f"{ME}: no device gave a shot", failures)
            out.add_failures(failures)
            out.commit()
        except BaseException:
            if out is not None:
                out.discard()
            raise
    return GatherResult(out.path, devices, shots, entries, failures)


def _json_object(text: str) -> dict:
    try:
        v = json.loads(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(f"not JSON: {e}")
    if not isinstance(v, dict):
        raise argparse.ArgumentTypeError("not a JSON object")
    return v


# Exit status: all shots of all devices in the file; some devices failed (the file has the others').
PARTIAL = 3


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog=f"python3 -m {ME}", description="Shots of many ZentuDigitizer devices at "
                                "once into one NeXus file. Standard output: the result as JSON. Status 0: every "
                                f"device gave every shot; {PARTIAL}: some failed, the file holds the others'; "
                                "1: none gave a shot, no file written.")
    p.add_argument("devices", nargs="+", metavar="DEVICE")
    p.add_argument("-o", "--output", required=True, metavar="FILE")
    p.add_argument("--setup", type=_json_object, metavar="JSON",
                   help="Setup's argument for all, or {DEVICE: argument}; none: the devices as they are")
    p.add_argument("--capture", type=_json_object, default={}, metavar="JSON", help="Capture's argument")
    p.add_argument("--shots", type=int, default=1)
    p.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT_S, help="each call's, in s")
    p.add_argument("--spectra", action="store_true", help="also each channel's spectrum")
    a = p.parse_args(argv)
    try:
        r = gather(a.devices, a.output, setup=a.setup, capture=a.capture, shots=a.shots, timeout=a.timeout,
                   spectra=a.spectra)
    except GatherError as e:
        sys.stderr.write(f"{e}\n")
        return 1
    except (TypeError, ValueError, OSError) as e:
        sys.stderr.write(f"{ME}: {e}\n")
        return 1
    json.dump({"path": r.path, "entries": [[e.device, e.shot, e.name] for e in r.entries], "failed": r.failed},
              sys.stdout)
    sys.stdout.write("\n")
    return PARTIAL if r.failed else 0


if __name__ == "__main__":
    sys.exit(main())
