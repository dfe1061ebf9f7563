"""One board per host under one TANGO database: hosts as network namespaces, shots gathered from a client host.

    db      scripts/tango_db.sh, listening on its bridge address
    b1..b3  zentu-tango, each with a simulated board of its own (its FUSE mount in the host's mount namespace)
    client  python3 -m zentu.tango.gather, and many_hosts_client.py

The client host reaches the others through the switch only.  The tests run
in order: the last one kills a server.
"""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
from fractions import Fraction

import h5py
import numpy as np
import pytest

import netns
import zentu
from conftest import mounts_under
from zentu.tango.server import orb_folder_fits

WHY = netns.refused()
pytestmark = pytest.mark.skipif(bool(WHY), reason=WHY)

HERE = pathlib.Path(__file__).resolve().parent
SCRIPT = HERE.parents[1] / "scripts" / "tango_db.sh"
CLIENT = HERE / "many_hosts_client.py"
DB_PORT = 10000  # the database host's own: no other program listens there
CAPTURE = {"channels": "1-4", "samples": 16384}
# host: (device, Setup's argument, the digitizer clock it gives)
BOARDS = {
    "b1": ("sis8300/mh/1", {"fout": 125e6}, zentu.plan(100e6, 125e6).fout),
    "b2": ("sis8300/mh/2", {"fout": 100e6, "ratio": 2}, zentu.plan(100e6, 100e6).fout / 2),
    "b3": ("sis8300/mh/3", {"onboard": True}, Fraction(zentu.ONBOARD_CLOCK_HZ)),
}
DEVICES = [b[0] for b in BOARDS.values()]
SETUPS = {device: setup for device, setup, _ in BOARDS.values()}
STOP_S = 20
RATE_SHOTS = 20


def dies_with_us():
    parent = os.getpid()
    return lambda: zentu.sim._child_setup(parent)


def mount_points(pid: int) -> list:
    return [line.split()[4] for line in pathlib.Path(f"/proc/{pid}/mountinfo").read_text().splitlines()]


class Site:
    def __init__(self):
        self.net = netns.Network(["db", "client", *BOARDS])
        self.folder = self.net.folder("files")
        self.db = None
        self.servers = {}    # host: (Popen, its folder, its stderr)
        self.killed = set()
        db_address = self.net.address["db"]
        self.tango_host = f"{db_address}:{DB_PORT}"
        self.env = {k: v for k, v in os.environ.items() if k not in ("ZENTU_DEVICE", "TANGO_HOST")}
        self.env["TANGO_HOST"] = self.tango_host

    def start_database(self):
        # The script makes its folder and removes it.
        folder = os.path.join(tempfile.gettempdir(), f"{self.net.tag}db")
        self.db_err = tempfile.TemporaryFile()
        self.db = subprocess.Popen(
            self.net.run_in("db", ["sh", str(SCRIPT), "run", folder]),
            env=dict(self.env, ZENTU_TANGO_DB_ADDRESS=self.net.address["db"], ZENTU_TANGO_DB_PORT=str(DB_PORT)),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.db_err, preexec_fn=dies_with_us())
        line = self.db.stdout.readline().decode()
        assert line == f"TANGO_HOST={self.tango_host}\n", self.messages(self.db_err)

    def start_server(self, host: str):
        instance = f"mh{host}"
        # Short enough for omniORB's socket in it (TANGO keeps its address in 80 bytes).
        sample = f"{netns.PREFIX}{os.getpid()}-{host}-12345678/o"
        base = next((b for b in (tempfile.gettempdir(), "/tmp") if orb_folder_fits(os.path.join(b, sample))), None)
        assert base, f"no folder short enough for omniORB's socket: {sample}"
        folder = self.net.folder(host, base)
        orb = os.path.join(folder, "o")
        os.mkdir(orb)
        err = tempfile.TemporaryFile()
        proc = subprocess.Popen(
            self.net.run_in(host, [os.environ["ZENTU_TANGO"], instance,
                                   "-ORBendPoint", f"giop:tcp:{self.net.address[host]}:",
                                   "-ORBunixTransportDirectory", orb]),
            env=dict(self.env, TMPDIR=folder), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
            preexec_fn=dies_with_us())
        self.servers[host] = (proc, folder, err)

    def client(self, *argv, timeout=120) -> subprocess.CompletedProcess:
        return subprocess.run(self.net.run_in("client", [sys.executable, "-B", *argv]), env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout,
                              preexec_fn=dies_with_us())

    def gather(self, path: str, *args) -> subprocess.CompletedProcess:
        return self.client("-m", "zentu.tango.gather", "-o", path, *args)

    @staticmethod
    def messages(f) -> str:
        f.seek(0)
        return f.read().decode(errors="replace")

    def stop(self) -> list:
        """Everything ended and removed: what went wrong on the way."""
        wrong = []
        for host, (proc, folder, err) in self.servers.items():
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            try:
                rc = proc.wait(STOP_S)
            except subprocess.TimeoutExpired:
                proc.kill()
                rc = proc.wait()
                wrong.append(f"{host}'s zentu-tango did not end within {STOP_S} s of SIGTERM")
            if rc not in (0, -signal.SIGKILL):
                wrong.append(f"{host}'s zentu-tango ended with status {rc}: {self.messages(err)}")
        if self.db is not None:
            self.db.stdin.close()
            try:
                rc = self.db.wait(60)
            except subprocess.TimeoutExpired:
                self.db.kill()
                rc = self.db.wait()
            if rc != 0:
                wrong.append(f"tango_db.sh ended with status {rc}: {self.messages(self.db_err)}")
        # All ended by themselves: nothing is left in the hosts.
        if running := self.net.running():
            wrong.append(f"still running in the namespaces: {running}")
        self.net.close()
        ours = [n for n in netns.ip("netns", "list").stdout.split() if n.startswith(self.net.tag)]
        if ours:
            wrong.append(f"namespaces left: {ours}")
        for host, (_, folder, _) in self.servers.items():
            # zentu-sim removes its mount and folder, also when its server was
            # killed; omniORB's socket then stays.
            left = [f for f in os.listdir(folder) if f != "o"]
            if host not in self.killed:
                left += os.listdir(os.path.join(folder, "o"))
            if left:
                wrong.append(f"{host} left {left} in {folder}")
            shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(self.folder, ignore_errors=True)
        return wrong


def interrupted(signo, frame):
    raise KeyboardInterrupt(f"signal {signo}")


@pytest.fixture(scope="module")
def site():
    # SIGTERM (a CI job cancelled) as SIGINT: the finaliser runs.
    before = signal.signal(signal.SIGTERM, interrupted)
    try:
        s = Site()
        try:
            s.start_database()
            run = s.client(str(CLIENT), "register", *[f"mh{host}={b[0]}" for host, b in BOARDS.items()])
            assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
            for host in BOARDS:
                s.start_server(host)
            run = s.client(str(CLIENT), "wait", *DEVICES)
            assert run.returncode == 0, run.stderr + "".join(s.messages(e) for _, _, e in s.servers.values())
            s.statuses = json.loads(run.stdout)
            yield s
        finally:
            wrong = s.stop()
    finally:
        signal.signal(signal.SIGTERM, before)
    assert not wrong, wrong


def test_each_host_s_board_is_mounted_in_its_own_namespace_only(site):
    for host, (device, _, _) in BOARDS.items():
        proc, folder, _ = site.servers[host]
        status = site.statuses[device]
        assert status.startswith(f"Using the simulated board at {folder}/"), status
        assert status.endswith("; Simulated = true); not set up (run Setup)"), status
        mount = status.split("simulated board at ")[1].split(" ")[0].rsplit("/", 1)[0]
        assert mount in mount_points(proc.pid)
        assert not mounts_under(mount)


def entries_of(f: h5py.File, device: str) -> list:
    return sorted(k for k in f if f[k].attrs.get("NX_class") == "NXentry" and f[k]["device"][()].decode() == device)


def check_entry(e, device: str, setup: dict, clock: Fraction, shot: int):
    assert e.attrs["NX_class"] == "NXentry" and e.attrs["default"] == "data"
    assert e["title"][()].decode() == f"{device} shot {shot}: 4 x 16384 samples at {float(clock) / 1e6:g} MHz"
    assert e["program_name"][()] == b"zentu.tango.gather" and e["shot"][()] == shot
    assert e["start_time"][()].decode() <= e["end_time"][()].decode()
    dig = e["instrument/digitizer"]
    assert Fraction(int(dig["sample_rate_numerator"][()]), int(dig["sample_rate_denominator"][()])) == clock
    assert dig["sample_rate"][()] == float(clock) and dig["sample_rate"].attrs["units"] == "Hz"
    assert dig["sample_rate_fraction"][()].decode() == f"{clock.numerator}/{clock.denominator}"
    assert json.loads(dig["setup"][()]) == setup and json.loads(dig["capture"][()]) == CAPTURE
    assert dig["clock_source"][()] == (b"onboard" if setup.get("onboard") else b"si5326")
    assert json.loads(dig["info_json"][()])["channels"] == 10
    assert ("si5326" in dig) == ("fout" in setup)
    if "fout" in setup:
        assert Fraction(dig["si5326/fout"][()].decode()) == zentu.plan(100e6, setup["fout"]).fout
    d = e["data"]
    assert d.attrs["signal"] == "samples" and list(d.attrs["axes"]) == ["channel", "time"]
    x = d["samples"][()]
    assert x.dtype == np.int16 and x.shape == (4, 16384) and d["samples"].attrs["units"] == "counts"
    assert list(d["channel"][()]) == [1, 2, 3, 4]
    t = d["time"][()]
    assert t[1] == float(1 / clock) and t[-1] == float(16383 / clock) and d["time"].attrs["units"] == "s"
    # The figures are those of these samples.
    a = e["analysis"]
    assert list(a["min"][()]) == list(x.min(axis=1)) and list(a["max"][()]) == list(x.max(axis=1))
    assert list(a["clipped"][()]) == list(((x == -32768) | (x == 32767)).sum(axis=1))
    assert np.allclose(a["rms"][()], np.sqrt((x.astype(np.float64) ** 2).mean(axis=1)))
    assert a["snr_db"].shape == (4,) and a["snr_db"].attrs["units"] == "dB"


def test_three_shots_of_three_boards_in_one_file(site):
    path = os.path.join(site.folder, "shots.h5")
    run = site.gather(path, "--setup", json.dumps(SETUPS), "--capture", json.dumps(CAPTURE), "--shots", "3",
                      *DEVICES)
    assert (run.returncode, run.stderr) == (0, "")
    names = {d: [f"board_{d.replace('/', '_')}_shot_{k:04d}" for k in (1, 2, 3)] for d in DEVICES}
    assert json.loads(run.stdout) == {
        "path": path, "failed": [],
        "entries": [[d, k, names[d][k - 1]] for k in (1, 2, 3) for d in DEVICES]}
    with h5py.File(path, "r") as f:
        assert f.attrs["NX_class"] == "NXroot" and f.attrs["default"] == names[DEVICES[0]][0]
        for device, setup, clock in BOARDS.values():
            assert entries_of(f, device) == names[device]
            for shot, name in enumerate(names[device], 1):
                check_entry(f[name], device, setup, clock, shot)
            numbers = [f[n]["instrument/digitizer/capture_number"][()] for n in names[device]]
            assert numbers == [1, 2, 3]
        assert f["failures/device"].shape == (0,)
    assert sorted(os.listdir(site.folder)) == ["shots.h5"]


def test_shots_per_second_for_one_two_and_three_boards(site, capsys):
    run = site.client(str(CLIENT), "rates", str(RATE_SHOTS), json.dumps(CAPTURE), *DEVICES)
    assert run.returncode == 0, run.stderr
    rates = json.loads(run.stdout)
    assert sorted(rates) == ["capture alone", "capture and reads", "gather 1", "gather 2", "gather 3"]
    with capsys.disabled():
        sys.stderr.write(f"\nshots per second, {RATE_SHOTS} shots of 4 x 16384 (Capture, reads, the file):\n")
        for label, rate in rates.items():
            sys.stderr.write(f"  {label:18} {rate:8.1f}\n")


def test_a_board_whose_server_is_gone_is_named_and_the_others_are_kept(site):
    before = os.path.join(site.folder, "before.h5")
    run = site.gather(before, "--capture", json.dumps(CAPTURE), DEVICES[0])
    assert run.returncode == 0, run.stderr
    kept = pathlib.Path(before).read_bytes()

    proc = site.servers["b2"][0]
    site.killed.add("b2")
    proc.kill()
    proc.wait()
    gone = DEVICES[1]
    line = (f"zentu.tango.gather: {gone}: before the first shot: connect: API_CorbaException: "
            "TRANSIENT CORBA system exception: TRANSIENT_ConnectFailed\n")

    path = os.path.join(site.folder, "partial.h5")
    run = site.gather(path, "--setup", json.dumps(SETUPS), "--capture", json.dumps(CAPTURE), "--shots", "2",
                      *DEVICES)
    assert (run.returncode, run.stderr) == (3, line)
    out = json.loads(run.stdout)
    assert out["failed"] == [gone] and [e[:2] for e in out["entries"]] == [
        [d, k] for k in (1, 2) for d in (DEVICES[0], DEVICES[2])]
    with h5py.File(path, "r") as f:
        assert entries_of(f, gone) == []
        for device, setup, clock in (BOARDS["b1"], BOARDS["b3"]):
            names = entries_of(f, device)
            assert len(names) == 2
            for shot, name in enumerate(names, 1):
                check_entry(f[name], device, setup, clock, shot)
        fail = f["failures"]
        assert [fail[k][()].tolist() for k in ("device", "shot", "step", "reason")] == [
            [gone.encode()], [0], [b"connect"], [b"API_CorbaException"]]

    # None left: an error, and the file there before is kept as it was.
    run = site.gather(before, "--capture", json.dumps(CAPTURE), gone)
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == line + "zentu.tango.gather: no device gave a shot\n"
    assert pathlib.Path(before).read_bytes() == kept
    assert sorted(os.listdir(site.folder)) == ["before.h5", "partial.h5", "shots.h5"]
