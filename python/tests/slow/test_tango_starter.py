"""zentu-tango started by TANGO's Starter (scripts/tango_db.sh --starter): events that last, a restart after a kill."""

import glob
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest
import tango

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

import zentu  # noqa: E402
from test_tango_db import check_restored, ended, set_up_by_settings, settled, start_database  # noqa: E402

DEVICE = "sis8300/starter/1"
# The Starter starts no server whose program and instance run on the host
# already, in whichever database: an instance of this run's own.
INSTANCE = f"starter{os.getpid()}"
# Without a database a client's subscriptions fail after about 10 s.
EVENTS_S = 35
# The Starter's AutoRestartDuration (1 minute): it restarts a server that ran longer.
RAN_S = 65
BACK_S = 60


@pytest.fixture(scope="module")
def starter_db():
    sim = zentu.sim.Board(tone=[(2, 3e6, 5000)])
    path = sim.start()
    # The servers take the Starter's environment: a killed one leaves its
    # omniORB socket folder in this TMPDIR.
    tmp = tempfile.TemporaryDirectory(prefix="zentu-tango-db-test-")
    try:
        db = start_database({INSTANCE: [f"{DEVICE}:{path}"]}, starter=True, env={"TMPDIR": tmp.name})
        db.started = time.monotonic()
        db.board, db.restarted = path, None
        pid = int(pathlib.Path(db.folder, f"server-{INSTANCE}.pid").read_text())
        yield db
        db.stop()
        assert not os.path.exists(db.folder)
        # The Starter ends its servers without their own clean-up: omniORB's
        # folder of each stays (the next server of the user would remove it).
        for left in (pid, db.restarted):
            for folder in glob.glob(f"/tmp/zentu-tango-orb-{left}-*"):
                subprocess.run(["rm", "-rf", folder], check=True)
        # The server it stopped is the one the Starter started again.
        assert db.restarted is None or ended(db.restarted)
    finally:
        sim.stop()
        tmp.cleanup()


def device(db):
    d = tango.DeviceProxy(f"tango://{db.host}/{DEVICE}")
    d.set_timeout_millis(20000)
    return d


def test_the_starter_s_server_answers(starter_db):
    assert starter_db.devices == [f"DEVICE={DEVICE}\n"]
    d = device(starter_db)
    assert (settled(d), d.status()) == (tango.DevState.STANDBY,
                                        f"Using the board at {starter_db.board}; not set up (run Setup)")
    starter = tango.DeviceProxy(f"tango://{starter_db.host}/tango/admin/{os.uname().nodename.split('.')[0]}")
    # It lists what it started once it has looked at it.
    deadline = time.monotonic() + BACK_S
    while not list(starter.DevGetRunningServers(True)) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert list(starter.DevGetRunningServers(True)) == [f"zentu-tango/{INSTANCE}"]
    info = starter_db.db.get_server_info(f"zentu-tango/{INSTANCE}")
    assert (info.mode, info.level) == (1, 1)


def test_change_events_hold_past_30_s_under_the_database(starter_db):
    d = device(starter_db)
    d.Setup("{}")
    d.Capture(json.dumps({"channels": [1, 2], "samples": 4096}))
    seen, errors, lock = [], [], threading.Lock()

    def on_event(ev):
        with lock:
            if ev.err:
                errors.append(ev.errors[0].reason)
            else:
                seen.append((time.monotonic(), ev.attr_value.value))

    t0 = time.monotonic()
    eid = d.subscribe_event("Captures", tango.EventType.CHANGE_EVENT, on_event)
    try:
        d.Continuous = True
        time.sleep(EVENTS_S)
        d.Continuous = False
        last = d.Captures
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and (not seen or seen[-1][1] != last):
            time.sleep(0.05)
    finally:
        d.unsubscribe_event(eid)
    assert errors == []
    values = [v for _, v in seen]
    assert values == sorted(values) and values[-1] == last
    # Still coming after the time a client without the database gives up.
    assert [t for t, _ in seen if t > t0 + EVENTS_S - 3]


def test_the_starter_restarts_a_killed_server_with_its_settings(starter_db):
    d = device(starter_db)
    settings, clock = set_up_by_settings(d)
    pid = int(pathlib.Path(starter_db.folder, f"server-{INSTANCE}.pid").read_text())
    # Restarted only once it ran longer than AutoRestartDuration.
    time.sleep(max(0.0, starter_db.started + RAN_S - time.monotonic()))
    os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + BACK_S
    while True:
        info = starter_db.db.get_device_info(f"dserver/zentu-tango/{INSTANCE}")
        try:
            if info.pid != pid:
                d = device(starter_db)
                d.ping()
                break
        except tango.DevFailed:
            pass
        assert time.monotonic() < deadline, f"not started again within {BACK_S} s"
        time.sleep(0.2)
    starter_db.restarted = info.pid
    assert ended(pid)
    check_restored(d, settings, clock)


def test_a_killed_script_leaves_no_server_of_the_starter_s_behind():
    sim = zentu.sim.Board()
    path = sim.start()
    instance = f"killed{os.getpid()}"
    tmp = tempfile.TemporaryDirectory(prefix="zentu-tango-db-test-")
    try:
        db = start_database({instance: [f"sis8300/killed/1:{path}"]}, starter=True, env={"TMPDIR": tmp.name})
        try:
            pids = [int(pathlib.Path(db.folder, f).read_text())
                    for f in (f"server-{instance}.pid", "starter.pid", "databaseds.pid", "mariadbd.pid")]
            db.proc.kill()
            db.proc.wait()
            # The daemons have the script's death signal; the Starter's server its reaper.
            deadline = time.monotonic() + 30
            while [pid for pid in pids if not ended(pid)] and time.monotonic() < deadline:
                time.sleep(0.1)
            assert [pid for pid in pids if not ended(pid)] == []
        finally:
            # What a killed script cannot remove: its folder, and omniORB's beside it.
            orb = pathlib.Path(db.folder, "orb")
            if orb.is_symlink():
                subprocess.run(["rm", "-rf", os.readlink(orb)], check=True)
            subprocess.run(["rm", "-rf", db.folder], check=True)
    finally:
        sim.stop()
        tmp.cleanup()
