"""The two sides of ratios_bench's tango figure: one line per request on stdin.

    tango_bench.py DEVICE ACQ_DEVICE DIRECT_DEVICE
    "remote N"  ->  ns for N captures of 10 x 64Ki samples by a client of zentu-tango
                    on loopback: the Capture command and reads of Channel1..Channel10
    "direct N"  ->  ns for N of the same through the package: Board.capture(out=) and zentu.analyse,
                    on DIRECT_DEVICE (the server holds DEVICE's lock)
    "bare N"    ->  ns for N Board.capture(out=) alone
    "events S"  ->  ns per change event of Captures over S seconds of continuous mode (a client
                    process of its own)
    "acq S"     ->  ns per capture of zentu-acq -n 0 on ACQ_DEVICE (a board like DEVICE, which the
                    server holds), stopped by SIGINT after S seconds: from its rate line
    "loopa S"   ->  ns per capture of a loop of Board.capture(out=) and zentu.analyse over S seconds

Before "ready": "unavailable: WHY" when PyTango or numpy is not installed.
zentu-tango runs as a child of this script (python -m zentu.tango)
with ZENTU_DEVICE=DEVICE, and ends with it.  zentu-acq is $ZENTU_ACQ.
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

try:
    import numpy as np
    import tango
except ImportError as e:
    print(f"unavailable: {e.name} is not installed", flush=True)
    sys.exit(0)

import zentu

CHANNELS = list(range(1, 11))
SAMPLES = 65536
CAPTURE = json.dumps({"channels": CHANNELS, "samples": SAMPLES})


def _dies_with(parent):
    """A preexec_fn: the server ends with this process (its death signal), even when it crashes."""
    return lambda: zentu.sim._child_setup(parent)


def start_server(device):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    orb_dir = tempfile.TemporaryDirectory(prefix="zentu-tango-bench-")
    proc = subprocess.Popen(
        [sys.executable, "-B", "-m", "zentu.tango", "bench", "-nodb", "-port", str(port),
         "-ORBendPoint", f"giop:tcp:127.0.0.1:{port}", "-ORBunixTransportDirectory", orb_dir.name,
         "-dlist", "sis8300/digitizer/bench"],
        env=dict(os.environ, ZENTU_DEVICE=device), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, preexec_fn=_dies_with(os.getpid()))
    url = f"tango://127.0.0.1:{port}/sis8300/digitizer/bench#dbase=no"
    d = tango.DeviceProxy(url)
    d.set_timeout_millis(30000)
    deadline = time.monotonic() + 30
    while True:
        try:
            d.ping()
            return proc, orb_dir, d, url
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


def events(url, seconds):
    """ns per change event of Captures over `seconds` of continuous mode, from a client of its own.

    Without a database no heartbeat reaches PyTango 9.3's clients: about
    10 s after their first subscription they report API_EventTimeout and
    stop receiving.  Each measurement is therefore a fresh process.
    """
    # Now and then PyTango 9.3's client crashes (SIGSEGV in libtango) around
    # a subscription: such a run gives no figure and is made again, twice at most.
    for _ in range(3):
        run = subprocess.run([sys.executable, "-B", __file__, "--events", url, str(seconds)],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=seconds + 60)
        if run.returncode == 0:
            return float(run.stdout)
        if run.returncode != -signal.SIGSEGV:
            break
    raise SystemExit(f"the events client failed (status {run.returncode}): {run.stderr.strip()[-500:]}")


def events_client(url, seconds):
    d = tango.DeviceProxy(url)
    d.set_timeout_millis(30000)
    stamps, recording = [], [False]

    def arrived(ev):
        if recording[0] and not ev.err:
            stamps.append(time.perf_counter_ns())

    eid = d.subscribe_event("Captures", tango.EventType.CHANGE_EVENT, arrived)
    recording[0] = True
    d.Continuous = True
    time.sleep(seconds)
    d.Continuous = False
    recording[0] = False
    d.unsubscribe_event(eid)
    if len(stamps) < 3:
        raise SystemExit(f"{len(stamps)} events in {seconds} s of continuous mode")
    print((stamps[-1] - stamps[1]) / (len(stamps) - 2), flush=True)
    # The figure is out; libtango's teardown is where the client crashes most.
    os._exit(0)


def acq(device, seconds):
    """ns per capture of zentu-acq -n 0 writing to /dev/null, as its rate line tells."""
    proc = subprocess.Popen([os.environ["ZENTU_ACQ"], "--device", device, "-c", "1-10", "-s", "64Ki", "-n", "0",
                             "-o", "-", "--format", "bin", "--summary", "none"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(seconds)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=30)
    rate = re.search(r"([0-9.]+) captures/s", err)
    if proc.returncode != 0 or not rate:
        raise SystemExit(f"zentu-acq -n 0 gave no rate (status {proc.returncode}): {err.strip()[-500:]}")
    return 1e9 / float(rate.group(1))


def loop(b, out, seconds):
    t0 = time.perf_counter_ns()
    end, n = t0 + seconds * 1e9, 0
    while True:
        b.capture(CHANNELS, SAMPLES, out=out)
        zentu.analyse(out, b.sample_rate, CHANNELS)
        n += 1
        now = time.perf_counter_ns()
        if now >= end:
            return (now - t0) / n


def main():
    proc, orb_dir, d, url = start_server(sys.argv[1])
    try:
        d.Setup("{}")
        d.Capture(CAPTURE)
        with zentu.Board(sys.argv[3]) as b:
            b.setup()  # as the server's Setup("{}")
            out = np.empty((len(CHANNELS), SAMPLES), np.int16)
            b.capture(CHANNELS, SAMPLES, out=out)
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
                            zentu.analyse(out, b.sample_rate, CHANNELS)
                elif what == "events":
                    print(events(url, n), flush=True)
                    continue
                elif what == "acq":
                    print(acq(sys.argv[2], n), flush=True)
                    continue
                elif what == "loopa":
                    print(loop(b, out, n), flush=True)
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


if len(sys.argv) == 4 and sys.argv[1] == "--events":
    events_client(sys.argv[2], float(sys.argv[3]))
else:
    main()
