"""The two sides of ratios_bench's tango figure: one line per request on stdin.

    tango_bench.py DEVICE
    "remote N"  ->  ns for N captures of 10 x 64Ki samples by a client of zentu-tango
                    on loopback: the Capture command and reads of Channel1..Channel10
    "direct N"  ->  ns for N of the same through the package: Board.capture(out=) and zentu.analyse
    "bare N"    ->  ns for N Board.capture(out=) alone
    "events S"  ->  ns per change event of Captures over S seconds of continuous mode
    "loop S"    ->  ns per capture of a loop of Board.capture(out=) over S seconds
    "loopa S"   ->  ns per capture of a loop of Board.capture(out=) and zentu.analyse over S seconds

zentu-tango runs as a child of this script (python -m zentu.tango_server)
with ZENTU_DEVICE=DEVICE, and ends with it.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import numpy as np
import tango

import zentu

CHANNELS = list(range(1, 11))
SAMPLES = 65536
CAPTURE = json.dumps({"channels": CHANNELS, "samples": SAMPLES})


def start_server(device):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    orb_dir = tempfile.TemporaryDirectory(prefix="zentu-tango-bench-")
    proc = subprocess.Popen(
        [sys.executable, "-B", "-m", "zentu.tango_server", "bench", "-nodb", "-port", str(port),
         "-ORBendPoint", f"giop:tcp:127.0.0.1:{port}", "-ORBunixTransportDirectory", orb_dir.name,
         "-dlist", "sis8300/digitizer/bench"],
        env=dict(os.environ, ZENTU_DEVICE=device), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    d = tango.DeviceProxy(f"tango://127.0.0.1:{port}/sis8300/digitizer/bench#dbase=no")
    d.set_timeout_millis(30000)
    deadline = time.monotonic() + 30
    while True:
        try:
            d.ping()
            return proc, orb_dir, d
        except tango.DevFailed:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                proc.wait()
                orb_dir.cleanup()
                raise SystemExit("zentu-tango did not start")
            time.sleep(0.1)


def remote(d, n):
    for _ in range(n):
        d.Capture(CAPTURE)
        for ch in CHANNELS:
            d.read_attribute(f"Channel{ch}")


def events(d, seconds):
    stamps = []
    eid = d.subscribe_event("Captures", tango.EventType.CHANGE_EVENT,
                            lambda ev: None if ev.err else stamps.append(time.perf_counter_ns()))
    try:
        first = len(stamps)  # the subscription's own event
        d.Continuous = True
        time.sleep(seconds)
        d.Continuous = False
    finally:
        d.unsubscribe_event(eid)
    got = stamps[first + 1:]
    return (got[-1] - got[0]) / (len(got) - 1)


def loop(b, out, seconds, analyse):
    t0 = time.perf_counter_ns()
    end, n = t0 + seconds * 1e9, 0
    while True:
        b.capture(CHANNELS, SAMPLES, out=out)
        if analyse:
            zentu.analyse(out, b.sample_rate, CHANNELS)
        n += 1
        now = time.perf_counter_ns()
        if now >= end:
            return (now - t0) / n


def main():
    proc, orb_dir, d = start_server(sys.argv[1])
    try:
        d.Setup("{}")
        d.Capture(CAPTURE)
        with zentu.Board(sys.argv[1]) as b:
            out = np.empty((len(CHANNELS), SAMPLES), np.int16)
            print("ready", flush=True)
            for line in sys.stdin:
                what, n = line.split()
                n = int(n)
                t0 = time.perf_counter_ns()
                if what == "remote":
                    remote(d, n)
                elif what in ("direct", "bare"):
                    for _ in range(n):
                        b.capture(CHANNELS, SAMPLES, out=out)
                        if what == "direct":
                            zentu.analyse(out, 250e6, CHANNELS)
                elif what == "events":
                    print(events(d, n), flush=True)
                    continue
                elif what in ("loop", "loopa"):
                    if b.sample_rate is None:
                        b.setup()
                    print(loop(b, out, n, what == "loopa"), flush=True)
                    continue
                print(time.perf_counter_ns() - t0, flush=True)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        orb_dir.cleanup()


main()
