"""zentu-tango: the TANGO device server on loopback without a database, over simulated boards."""

import fcntl
import json
import math
import os
import pathlib
import re
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
from fractions import Fraction

import numpy as np
import pytest
import tango

import zentu
from conftest import mounts_under

NAME = "sis8300/digitizer/test"
TONES = [(1, 5e6, 10000), (2, 1e6, 20000, 100), (3, 7.25e6, 3000, -250, 0, 1.0)]
START_S = 30


def _dies_with(parent):
    """A preexec_fn: the server ends with this process (its death signal), even when it crashes."""
    return lambda: zentu.sim._child_setup(parent)


def free_port() -> int:
    """A port free now: the server may still find it taken (Server tries again)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# omniORB's words for an endpoint it could not bind.
PORT_TAKEN = "Address in use?"
PORT_TRIES = 5


class Server:
    """A zentu-tango process on a loopback port and a client of its device.

    A free port is free only until another test's server or client takes it:
    a server that finds it taken ends, and another port is tried.  Each
    server's instance name is its own, so that a client can tell its server
    from another that took the port first.
    """

    count = 0

    def __init__(self, device=None, env=None):
        self.env = {k: v for k, v in os.environ.items() if k != "ZENTU_DEVICE"}
        if device:
            self.env["ZENTU_DEVICE"] = device
        self.env.update(env or {})
        Server.count += 1
        self.instance = f"test{os.getpid()}x{Server.count}"
        for _ in range(PORT_TRIES):
            if self._start():
                return
        raise RuntimeError(f"zentu-tango found {PORT_TRIES} ports taken: " + self.messages())

    def _start(self) -> bool:
        """Whether the server started; False when its port was taken."""
        self.err = tempfile.TemporaryFile()
        # omniORB's local socket goes there, not in /tmp/omni-USER.
        self.orb_dir = tempfile.TemporaryDirectory(prefix="zentu-tango-test-")
        self.port = free_port()
        self.proc = subprocess.Popen(
            [os.environ["ZENTU_TANGO"], self.instance, "-nodb", "-port", str(self.port),
             "-ORBendPoint", f"giop:tcp:127.0.0.1:{self.port}", "-ORBunixTransportDirectory", self.orb_dir.name,
             "-dlist", NAME],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err,
            preexec_fn=_dies_with(os.getpid()))
        self.url = f"tango://127.0.0.1:{self.port}/{NAME}#dbase=no"
        self.dev = self.client()
        # A port's other owner may never answer: short calls until ours does.
        self.dev.set_timeout_millis(1000)
        deadline = time.monotonic() + START_S
        while True:
            if self.proc.poll() is not None and PORT_TAKEN in self.messages():
                self.orb_dir.cleanup()
                return False
            try:
                if self.dev.info().server_id == f"zentu-tango/{self.instance}":
                    self.dev.set_timeout_millis(20000)
                    return True
            except tango.DevFailed:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop(check=False)
                raise RuntimeError("zentu-tango did not start: " + self.messages())
            time.sleep(0.1)

    def client(self):
        d = tango.DeviceProxy(self.url)
        d.set_timeout_millis(20000)
        return d

    def messages(self) -> str:
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def stop(self, sig=signal.SIGTERM, bound=10.0, check=True) -> float:
        """Seconds the server took to end after sig; it must end with status 0 (check)."""
        t0 = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(bound)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            self.orb_dir.cleanup()
            raise AssertionError(f"zentu-tango did not end within {bound} s of {sig!r}")
        took = time.monotonic() - t0
        self.orb_dir.cleanup()
        assert rc == 0 or not check, f"zentu-tango ended with status {rc}: {self.messages()}"
        return took


def servers(factory):
    """A fixture's maker of servers, each stopped at the end if it still runs."""
    started = []

    def make(*args, **kw):
        s = factory(*args, **kw)
        started.append(s)
        return s

    yield make
    for s in started:
        if s.proc.poll() is None:
            s.stop()


@pytest.fixture
def server():
    yield from servers(Server)


@pytest.fixture
def board():
    sims = []

    def make(**settings):
        sim = zentu.sim.Board(**settings)
        sims.append(sim)
        return sim.start()

    yield make
    for sim in sims:
        sim.stop()


# Subscriptions here last a few seconds: without a database TANGO 9.3's
# client misses the server's heartbeat, reports API_EventTimeout 10 s into a
# subscription and crashes (SIGSEGV) when it then unsubscribes.


def reason(excinfo) -> str:
    return excinfo.value.args[0].reason


def expected(tone, fclk, samples):
    ch, f, a, offset, _, phase = (*tone, 0, 0, 0.0)[:6]
    n = np.arange(samples, dtype=np.float64)
    return np.floor(offset + a * np.sin(2 * np.pi * f * n / float(fclk) + phase) + 0.5)


def test_setup_capture_waveforms_and_figures(board, server):
    path = board(tone=TONES)
    d = server(path).dev
    assert d.state() == tango.DevState.STANDBY
    with pytest.raises(tango.DevFailed) as e:
        d.Capture("{}")
    assert reason(e) == "NOT_SET_UP"
    answer = json.loads(d.Setup(json.dumps({"fout": 123456789, "ratio": 2})))
    fclk = zentu.plan(100e6, 123456789).fout / 2
    assert d.state() == tango.DevState.ON
    assert Fraction(d.SampleRateFraction) == fclk and answer["sample_rate"] == d.SampleRateFraction
    assert d.SampleRate == float(fclk)

    summary = json.loads(d.Capture(json.dumps({"channels": [3, 1, 2], "samples": 16384})))
    assert summary["capture"] == 1 and d.Captures == 1 and d.state() == tango.DevState.ON
    assert list(d.Channels) == [3, 1, 2] and d.Samples == 16384
    assert abs(d.LastCaptureTime - time.time()) < 60
    rows = {}
    for tone in TONES:
        ch = tone[0]
        x = d.read_attribute(f"Channel{ch}").value
        assert x.dtype == np.int16 and x.shape == (16384,)
        diff = np.abs(x - expected(tone, fclk, 16384))
        assert diff.max() <= 1, f"channel {ch}: off by {diff.max()} at {diff.argmax()}"
        rows[ch] = x
    assert d.read_attribute("Channel4").value is None or d.read_attribute("Channel4").value.size == 0

    # The figures are zentu.analyse's on the same samples.
    ref = zentu.analyse(np.stack([rows[3], rows[1], rows[2]]), fclk, [3, 1, 2])
    for attr, field in [("SNR", "snr_db"), ("SINAD", "sinad_db"), ("SFDR", "sfdr_db"), ("THD", "thd_db"),
                        ("ENOB", "enob"), ("Tone", "tone_hz"), ("ToneLevel", "dbfs")]:
        got = d.read_attribute(attr).value
        want = [math.nan if getattr(a, field) is None else getattr(a, field) for a in ref]
        np.testing.assert_array_equal(got, want, err_msg=attr)
    assert [c["snr_db"] for c in summary["channels"]] == [a.snr_db for a in ref]
    np.testing.assert_array_equal(d.read_attribute("Spectrum1").value, ref[1].spectrum_dbfs)
    assert ref[1].tone_hz == pytest.approx(5e6, abs=ref[1].bin_hz)
    assert list(d.Clipped) == [0, 0, 0]

    units = {a: d.get_attribute_config(a) for a in ("SampleRate", "SNR", "ENOB", "Channel1", "Spectrum1", "Tone")}
    assert [units[a].unit for a in units] == ["Hz", "dB", "bit", "counts", "dB", "Hz"]
    assert all(c.description and "No description" not in c.description for c in units.values())

    # Info is zentu-info's JSON of the same board, read under the server's lock.
    info = json.loads(d.Info())
    tool = subprocess.run([os.environ["ZENTU_INFO"], "--device", path, "--json", "--force"],
                          stdin=subprocess.DEVNULL, capture_output=True, check=True)
    assert info == json.loads(tool.stdout) and info["channels"] == 10

    # The settings stay: an empty Capture repeats the last one.
    assert json.loads(d.Capture(""))["channels"][0]["channel"] == 3 and d.Captures == 2


def test_a_change_event_per_capture_and_alarm_when_clipped(board, server):
    d = server(board(tone=[(1, 5e6, 40000)])).dev
    d.Setup("{}")
    seen, lock = [], threading.Lock()

    def on_event(ev):
        if not ev.err:
            with lock:
                seen.append(ev.attr_value.value)

    waves, statuses = [], []
    eids = [d.subscribe_event("Captures", tango.EventType.CHANGE_EVENT, on_event),
            d.subscribe_event("Status", tango.EventType.CHANGE_EVENT,
                              lambda ev: None if ev.err else statuses.append(ev.attr_value.value)),
            # Waveforms are pushed to their subscribers only: here is one.
            d.subscribe_event("Channel2", tango.EventType.CHANGE_EVENT,
                              lambda ev: None if ev.err else waves.append(ev.attr_value.value))]
    try:
        for _ in range(5):
            d.Capture(json.dumps({"channels": [1, 2], "samples": 4096}))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not (set(range(1, 6)) <= set(seen) and len(waves) >= 6):
            time.sleep(0.05)
    finally:
        for eid in eids:
            d.unsubscribe_event(eid)
    assert set(range(1, 6)) <= set(seen), seen
    # The value at subscription, then one per capture.
    assert len(waves) >= 6 and all(w.shape == (4096,) for w in waves[-5:])
    np.testing.assert_array_equal(waves[-1], d.read_attribute("Channel2").value)
    assert d.state() == tango.DevState.ALARM and "clipped on channels 1" in d.status()
    # Each Status event carries the status of its time, the last one today's.
    assert statuses[0].endswith("; set up, digitizer clock 250000000/1 Hz"), statuses
    # Read, TANGO adds a line for each attribute in alarm.
    assert d.status().startswith(statuses[-1] + "\n") and "capturing 2 x 4096 samples" in statuses[1]
    assert list(d.Clipped)[0] > 0 and list(d.Clipped)[1] == 0


def log_events(path) -> list[tuple[str, str]]:
    """(level, message) of each event in a file that a TANGO file logging target writes."""
    text = pathlib.Path(path).read_text() if os.path.exists(path) else ""
    return re.findall(r'<log4j:event [^>]*level="(\w+)"[^>]*>\s*<log4j:message><!\[CDATA\[(.*?)\]\]>', text, re.S)


def test_the_library_s_messages_go_to_the_device_s_log_streams(board, server):
    s = server(board())
    d = s.dev
    with tempfile.TemporaryDirectory(prefix="zentu-tango-test-") as folder:
        log = os.path.join(folder, "device.log")
        d.add_logging_target("file::" + log)
        d.set_logging_level(5)   # DEBUG: all of them
        d.Setup('{"fout": 125e6, "ratio": 2}')
        s.stop()
        events = log_events(log)
    # The lines the library writes on standard error, as warnings.
    assert [e for e in events if e[1].startswith(("Si5326", "AD9510", "Digitizer", "Max."))] == [
        ("WARN", "Si5326 clock in use:   125000000Hz"), ("WARN", "AD9510 divider ratio:          2"),
        ("WARN", "Digitizer clock:        62500000Hz"), ("WARN", "Max. digitizer clock:  250000000Hz")], events
    assert s.messages() == "zentu-tango: SIGTERM: stopping\n"


def test_failed_steps_give_dev_failed_and_fault(board, server):
    d = server(board()).dev
    for cmd, arg, why in [(d.Setup, "not json", "BAD_ARGUMENT"), (d.Setup, '{"fot": 1}', "BAD_ARGUMENT"),
                          (d.Setup, '{"ratio": 3}', "BAD_ARGUMENT"), (d.Capture, '{"samples": 17}', "BAD_ARGUMENT")]:
        with pytest.raises(tango.DevFailed) as e:
            cmd(arg)
        assert reason(e) == why
        # Nothing was asked of the board: no FAULT.
        assert d.state() == tango.DevState.STANDBY
    d.Setup("{}")
    # Refused before the board is asked: the last capture's settings stay.
    d.Capture(json.dumps({"channels": [2, 1], "samples": 1024}))
    # Channel lists are refused in the words of zentu.channel_list, the tools' own.
    channel_refusals = []
    for channels in ["1-", "-3", "1,1", "1-4,2", [5, 5], "0", "11", "", "1-1000000000", [True], 3, None]:
        with pytest.raises((TypeError, ValueError)) as e:
            zentu.channel_list(channels)
        channel_refusals.append((d.Capture, json.dumps({"channels": channels}), f"Capture: {e.value}"))
    assert channel_refusals[0][2] == "Capture: channels: not a channel list: 1- (try 1-4,7)"
    for cmd, arg, text in [
            *channel_refusals,
            (d.Capture, '{"timeout": 0}', "Capture: timeout: seconds, more than 0 and at most 3600, not 0"),
            (d.Capture, "[" * 100000, "Capture: not JSON this server reads: nested too deeply"),
            (d.Setup, '{"onboard": "yes"}', 'Setup: onboard: true or false, not "yes"'),
            (d.Setup, '{"exttrig": 1}', "Setup: exttrig: true or false, not 1"),
            (d.Setup, '{"fout": true}', "Setup: fout: a number, not true"),
            (d.Setup, '{"fout": "125e6"}', 'Setup: fout: a number, not "125e6"')]:
        with pytest.raises(tango.DevFailed) as e:
            cmd(arg)
        assert (reason(e), e.value.args[0].desc) == ("BAD_ARGUMENT", text)
        assert d.state() == tango.DevState.ON and d.status().endswith("; capture 1 done"), arg
    assert [c["channel"] for c in json.loads(d.Capture(""))["channels"]] == [2, 1]
    with pytest.raises(tango.DevFailed) as e:
        d.Setup('{"fout": 1}')
    assert reason(e) == "PLAN_FAILED"
    assert d.state() == tango.DevState.FAULT and d.status().startswith("PLAN_FAILED")
    d.Setup('{"fout": 125e6}')
    assert d.state() == tango.DevState.ON

    # A clock above the ADCs' maximum by a fraction of a hertz is the
    # library's refusal, with the exact clock named.
    with pytest.raises(tango.DevFailed) as e:
        d.Setup('{"fout": 250049600}')
    assert (reason(e), e.value.args[0].desc) == (
        "SETUP_FAILED", "the board's setup failed: [Errno 5] zentuSetup: the digitizer clock "
                        "250049599.987 Hz is above the board's maximum of 250000000 Hz")
    assert d.state() == tango.DevState.FAULT
    d.Setup('{"fout": 250e6}')
    assert d.state() == tango.DevState.ON

    bad = server(board(fail_register=0x41)).dev
    with pytest.raises(tango.DevFailed) as e:
        bad.Setup('{"fout": 125e6}')
    assert reason(e) == "SETUP_FAILED"
    assert bad.state() == tango.DevState.FAULT and "SETUP_FAILED" in bad.status()
    with pytest.raises(tango.DevFailed) as e:
        bad.Capture("{}")
    assert reason(e) == "NOT_SET_UP"


def test_two_clients_at_once_with_continuous_mode_toggled(board, server):
    # Requests wait on the board with the device's monitor given up, while
    # other requests and the continuous thread's pushes take it.
    s = server(board(tone=TONES))
    s.dev.Setup("{}")
    # What continuous mode repeats.
    s.dev.Capture(json.dumps({"channels": [1], "samples": 8192}))
    errors, done = [], []

    def client(channels):
        try:
            d = s.client()
            for _ in range(10):
                summary = json.loads(d.Capture(json.dumps({"channels": channels, "samples": 8192})))
                assert [c["channel"] for c in summary["channels"]] == channels
                assert d.read_attribute("Channel1").value.size in (0, 8192)
            done.append(channels)
        except Exception as e:  # noqa: B902  (reported by the test)
            errors.append(e)

    def toggler():
        try:
            d = s.client()
            for _ in range(12):
                d.Continuous = True
                time.sleep(0.05)
                assert d.state() in (tango.DevState.ON, tango.DevState.RUNNING)
                d.Continuous = False
            done.append("toggler")
        except Exception as e:  # noqa: B902  (reported by the test)
            errors.append(e)

    def watcher():
        # Keeps a request waiting on the monitor whenever another gives it up.
        try:
            d = s.client()
            while len(done) + len(errors) < 3:
                d.state()
        except Exception as e:  # noqa: B902  (reported by the test)
            errors.append(e)

    threads = [threading.Thread(target=client, args=(c,)) for c in ([1, 2], [3, 1, 4, 5])]
    threads += [threading.Thread(target=toggler), threading.Thread(target=watcher)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors and len(done) == 3, errors
    assert s.dev.Captures >= 21 and not s.dev.Continuous
    assert s.stop(signal.SIGTERM) < 5


def test_continuous_mode_off_leaves_another_clients_capture_alone(board, server):
    # Each read waits a second for its external trigger: client b turns
    # continuous mode off while a's capture is read or waits for the board.
    s = server(board(tone=TONES, external_trigger=1.0))
    a, b = s.dev, s.client()
    a.Setup('{"exttrig": true}')
    a.Capture(json.dumps({"channels": [1, 2], "samples": 1024}))
    for continuous in (False, True):
        if continuous:
            before = b.Captures
            b.Continuous = True
            deadline = time.monotonic() + 20
            while b.Captures == before and time.monotonic() < deadline:
                time.sleep(0.05)
            assert b.Captures > before and b.state() == tango.DevState.RUNNING
        reply = a.command_inout_asynch("Capture", '{"channels": [3, 1, 2]}')
        b.Continuous = False
        assert not b.Continuous
        summary = json.loads(a.command_inout_reply(reply, 20000))
        assert [c["channel"] for c in summary["channels"]] == [3, 1, 2], continuous
    assert b.state() == tango.DevState.ON and not b.Continuous


def test_continuous_mode_and_its_rate(board, server):
    s = server(board())
    d = s.dev
    d.Setup("{}")
    d.Capture(json.dumps({"channels": [1, 2, 3, 4], "samples": 16384}))
    seen = []
    eid = d.subscribe_event("Captures", tango.EventType.CHANGE_EVENT,
                            lambda ev: None if ev.err else seen.append((time.monotonic(), ev.attr_value.value)))
    try:
        d.Continuous = True
        time.sleep(3)
        rate, count = d.CaptureRate, d.Captures
        assert d.state() == tango.DevState.RUNNING and "continuous captures of 4 x 16384" in d.status()
        d.Continuous = False
        after = d.Captures
        time.sleep(0.5)
        assert d.Captures == after and not d.Continuous
    finally:
        d.unsubscribe_event(eid)
    assert count > 20, count
    events = [t for t, v in seen if v > 1]
    measured = (len(events) - 1) / (events[-1] - events[0])
    assert rate == pytest.approx(measured, rel=0.5)
    assert d.state() == tango.DevState.ON and f"stopped after capture {after}" in d.status()
    # Continuous mode gives way to shutdown too.
    d.Continuous = True
    time.sleep(0.2)
    assert s.stop(signal.SIGTERM) < 5


def test_a_board_gone_in_continuous_mode_is_a_fault(server):
    sim = zentu.sim.Board()
    try:
        s = server(sim.start())
        d = s.dev
        d.Setup("{}")
        d.Capture(json.dumps({"channels": [1, 2], "samples": 4096}))
        d.Continuous = True
        time.sleep(0.3)
        before = d.Captures
        # The board's server goes away: every later read fails.
        sim.stop(report=False)
        deadline = time.monotonic() + 10
        while d.Continuous and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not d.Continuous and d.Captures >= before
        assert d.state() == tango.DevState.FAULT and d.status().startswith("CAPTURE_FAILED: the capture failed")
        assert s.stop(signal.SIGTERM) < 5
    finally:
        sim.stop(report=False)


def device_free(path) -> bool:
    fd = os.open(path, os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def test_sigterm_with_a_capture_running(board, server):
    # The read in flight ends at the board's read-wait limit: the exit waits for it.
    path = board(external_trigger="never", read_wait_limit=2)
    s = server(path)
    assert not device_free(path)
    s.dev.Setup('{"exttrig": true}')

    def start_capture():
        reply = s.dev.command_inout_asynch("Capture", json.dumps({"channels": [1], "samples": 1024, "timeout": 60}))
        deadline = time.monotonic() + 10
        while s.dev.state() != tango.DevState.RUNNING and time.monotonic() < deadline:
            time.sleep(0.05)
        assert s.dev.state() == tango.DevState.RUNNING
        return reply

    reply = start_capture()
    t0 = time.monotonic()
    # As an abort: whichever client asked for the capture.
    s.client().Stop()
    with pytest.raises(tango.DevFailed) as e:
        s.dev.command_inout_reply(reply, 5000)
    assert reason(e) == "CAPTURE_STOPPED" and time.monotonic() - t0 < 2
    assert s.dev.state() == tango.DevState.ON and s.dev.status().endswith("; capture stopped")

    reply = start_capture()
    assert s.stop(signal.SIGTERM) < 5
    with pytest.raises(tango.DevFailed):
        s.dev.command_inout_reply(reply, 5000)
    assert device_free(path)


@pytest.fixture
def never_triggered_sim():
    """A zentu-sim whose external trigger never comes, for the embedded board."""
    with tempfile.TemporaryDirectory(prefix="zentu-tango-test-") as folder:
        wrapper = pathlib.Path(folder) / "zentu-sim"
        wrapper.write_text(f'#!/bin/sh\nexec "{os.environ["ZENTU_SIM"]}" "$@" --external-trigger never\n')
        wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
        yield str(wrapper)


def test_the_embedded_board_ends_with_the_server(server, never_triggered_sim):
    s = server(env={"ZENTU_SIM": never_triggered_sim})
    status = s.dev.status()
    assert "simulated board" in status
    pid = int(status.split("zentu-sim pid ")[1].split(";")[0])
    folder = status.split("simulated board at ")[1].split(" ")[0].rsplit("/", 1)[0]
    assert mounts_under(folder)
    s.dev.Setup('{"exttrig": true}')
    reply = s.dev.command_inout_asynch("Capture", '{"channels": [1], "samples": 1024, "timeout": 60}')
    time.sleep(0.5)
    assert s.stop(signal.SIGINT) < 5
    with pytest.raises(tango.DevFailed):
        s.dev.command_inout_reply(reply, 5000)
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
    assert not mounts_under(folder) and not os.path.exists(folder)
