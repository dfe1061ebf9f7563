"""The client host's side of test_many_hosts, run in its namespace with TANGO_HOST set.

    register INSTANCE=DEVICE ...   register zentu-tango/INSTANCE serving DEVICE with Simulated = true
    wait DEVICE ...                until each answers: {device: its Status} on standard output
    rates SHOTS CAPTURE DEVICE ... shots per second of gather for the first 1, 2, ... devices, and of
                                   a loop of Capture (alone, then with the reads) on the first
"""

import json
import os
import sys
import tempfile
import time

import tango

from zentu.tango.gather import gather

START_S = 60


def register(pairs):
    db = tango.Database()
    for pair in pairs:
        instance, device = pair.split("=")
        info = tango.DbDevInfo()
        info.name, info._class, info.server = device, "ZentuDigitizer", f"zentu-tango/{instance}"
        db.add_server(info.server, [info])
        db.put_device_property(device, {"Simulated": ["true"]})


def wait(devices):
    statuses = {}
    deadline = time.monotonic() + START_S
    for name in devices:
        while True:
            try:
                d = tango.DeviceProxy(name)
                # Under a database a device is in INIT while it restores its stored settings.
                if d.state() != tango.DevState.INIT:
                    statuses[name] = d.status()
                    break
            except tango.DevFailed as e:
                if time.monotonic() > deadline:
                    raise SystemExit(f"{name} did not answer within {START_S} s: {e.args[0].desc}")
            if time.monotonic() > deadline:
                raise SystemExit(f"{name} was still restoring its settings after {START_S} s")
            time.sleep(0.1)
    json.dump(statuses, sys.stdout)


def rates(shots, capture, devices):
    out = {}
    with tempfile.TemporaryDirectory(prefix="zentu-mh-rates-") as folder:
        path = os.path.join(folder, "rates.h5")
        for n in range(1, len(devices) + 1):
            t0 = time.perf_counter()
            r = gather(devices[:n], path, capture=capture, shots=shots)
            took = time.perf_counter() - t0
            assert not r.failed, r.failures
            out[f"gather {n}"] = shots / took
    d = tango.DeviceProxy(devices[0])
    d.set_timeout_millis(30000)
    arg = json.dumps(capture)
    channels = [c["channel"] for c in json.loads(d.Capture(arg))["channels"]]
    reads = ["Captures", "SampleRateFraction", *[f"Channel{c}" for c in channels]]
    for label, read in (("capture alone", False), ("capture and reads", True)):
        t0 = time.perf_counter()
        for _ in range(shots):
            d.Capture(arg)
            if read:
                d.read_attributes(reads)
        out[label] = shots / (time.perf_counter() - t0)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    what, args = sys.argv[1], sys.argv[2:]
    if what == "register":
        register(args)
    elif what == "wait":
        wait(args)
    elif what == "rates":
        rates(int(args[0]), json.loads(args[1]), args[2:])
    else:
        raise SystemExit(f"unknown: {what}")
