"""zentu-tango under a TANGO database of the tests' own (scripts/tango_db.sh), and where it finds its board."""

import fcntl
import glob
import json
import os
import pathlib
import secrets
import signal
import socket
import subprocess
import tempfile
import time
from fractions import Fraction

import pytest
import tango

import zentu
from conftest import mounts_under
from test_tango import board, device_free, server, servers  # noqa: F401  (fixtures)

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "tango_db.sh"
START_S = 30
# A device restores its stored settings in a thread of its own after it answers.
RESTORED_S = 30
PORT_IN_USE = 3


class Database:
    """scripts/tango_db.sh run: MariaDB and DataBaseds (and servers) until its standard input ends."""

    def __init__(self, port: int, servers=None, starter=False, env=None):
        # The script makes the folder and removes it, also when this process is killed.
        self.folder = os.path.join(tempfile.gettempdir(), f"zentu-tango-db-{os.getpid()}-{secrets.token_hex(4)}")
        self.err = tempfile.TemporaryFile()
        env = dict(os.environ, **(env or {}), ZENTU_TANGO_DB_PORT=str(port))
        # The script and so its daemons end with this process, even when it is killed.
        parent = os.getpid()
        self.proc = subprocess.Popen(["sh", str(SCRIPT), "run", self.folder, *server_options(servers, starter)],
                                     env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                                     preexec_fn=lambda: zentu.sim._child_setup(parent))
        line = self.proc.stdout.readline().decode()
        if not line.startswith("TANGO_HOST="):
            self.status = self.proc.wait()
            return
        self.status = None
        self.host = line.strip().split("=", 1)[1]
        self.db = tango.Database(*self.host.split(":"))
        # Then a line per device of its servers.
        self.devices = [self.proc.stdout.readline().decode() for devices in (servers or {}).values()
                        for _ in devices]

    def messages(self) -> str:
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def stop(self):
        self.proc.stdin.close()
        rc = self.proc.wait(60)
        assert rc == 0, f"tango_db.sh ended with status {rc}: {self.messages()}"


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_options(servers, starter=False) -> list[str]:
    """The script's options for servers {INSTANCE: ["DEVICE[:PATH|:simulated]", ...]}."""
    options = [a for instance, devices in (servers or {}).items()
               for a in ("--server", f"{instance}={','.join(devices)}")]
    return options + ["--starter"] if starter else options


def start_database(servers=None, starter=False, env=None) -> Database:
    """A database of the script's: on the setting's port, else on a free one (another program may
    take it before DataBaseds does, so that one is tried again)."""
    fixed = os.environ.get("ZENTU_TANGO_DB_PORT")
    for _ in range(1 if fixed else 5):
        db = Database(int(fixed) if fixed else _free_port(), servers, starter, env)
        if db.status != PORT_IN_USE:
            break
    if db.status is not None:
        raise RuntimeError(f"no TANGO database (status {db.status}): {db.messages()}")
    return db


def ended(pid: int) -> bool:
    """Whether process pid ended (a zombie until init reaps it)."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] == "Z"
    except FileNotFoundError:
        return True


@pytest.fixture(scope="module")
def database():
    db = start_database()
    yield db
    db.stop()
    assert not os.path.exists(db.folder)


def test_a_database_on_a_port_in_use_is_refused(database):
    # The running one would answer the new one's ping: the port must be the new one's own.
    port = int(database.host.split(":")[1])
    other = Database(port)
    assert other.status == PORT_IN_USE
    assert other.messages() == f"zentu-tango-db: port {port} is in use (ZENTU_TANGO_DB_PORT)\n"
    # Its MariaDB stopped, its folder removed.
    assert not os.path.exists(other.folder)
    database.db.get_server_list("*")


def sim_of(status: str) -> tuple[int, str]:
    """The embedded zentu-sim's pid and mount folder that a device's Status names."""
    pid = int(status.split("zentu-sim pid ")[1].split(";")[0])
    return pid, status.split("simulated board at ")[1].split(" ")[0].rsplit("/", 1)[0]


def settled(d) -> tango.DevState:
    """The device's state once it has restored its stored settings (INIT until then)."""
    deadline = time.monotonic() + RESTORED_S
    while d.state() == tango.DevState.INIT and time.monotonic() < deadline:
        time.sleep(0.1)
    return d.state()


def test_start_registers_and_starts_servers_then_stop_ends_all(board):
    path = board()
    with tempfile.TemporaryDirectory(prefix="zentu-tango-db-test-") as gone:
        missing = gone + "/sis8300-0"
    folder = os.path.join(tempfile.gettempdir(), f"zentu-tango-db-{os.getpid()}-{secrets.token_hex(4)}")
    servers = {"two": ["sis8300/two/sim:simulated", f"sis8300/two/gone:{missing}"], "one": [f"sis8300/one/1:{path}"]}
    for _ in range(5):
        port = _free_port()
        start = subprocess.run(["sh", str(SCRIPT), "start", folder, *server_options(servers)],
                               stdin=subprocess.DEVNULL, capture_output=True,
                               env=dict(os.environ, ZENTU_TANGO_DB_PORT=str(port)), timeout=120)
        if start.returncode != PORT_IN_USE:
            break
    try:
        assert (start.returncode, start.stdout.decode(), start.stderr) == (0, (
            f"TANGO_HOST=127.0.0.1:{port}\nDEVICE=sis8300/two/sim\nDEVICE=sis8300/two/gone\nDEVICE=sis8300/one/1\n"),
            b"")
        pids = [int(pathlib.Path(folder, f).read_text())
                for f in ("server-two.pid", "server-one.pid", "databaseds.pid", "mariadbd.pid")]
        db = tango.Database("127.0.0.1", port)
        assert set(db.get_server_list("zentu-tango/*")) == {"zentu-tango/one", "zentu-tango/two"}
        devices = {n: tango.DeviceProxy(f"tango://127.0.0.1:{port}/{n}") for n in ("two/sim", "two/gone", "one/1")
                   for n in [f"sis8300/{n}"]}
        got = {n: (settled(d), d.status()) for n, d in devices.items()}
        sim = got["sis8300/two/sim"][1]
        assert got == {
            "sis8300/two/sim": (tango.DevState.STANDBY, sim),
            # A board that is not there: FAULT, naming its device file.
            "sis8300/two/gone": (tango.DevState.FAULT,
                                 f"OPEN_FAILED: cannot open {missing}: No such file or directory"),
            "sis8300/one/1": (tango.DevState.STANDBY, f"Using the board at {path}; not set up (run Setup)"),
        }
        assert sim.startswith("Using the simulated board at ")
        assert sim.endswith("; Simulated = true); not set up (run Setup)")
        sim_pid, mount = sim_of(sim)
        assert mounts_under(mount) and not device_free(path)
        # Each server published the database's address (its -ORBendPoint).
        for instance in ("one", "two"):
            ior = db.get_device_info(f"dserver/zentu-tango/{instance}").ior
            assert b"\x00127.0.0.1\x00" in bytes.fromhex(ior[4:]), instance
    finally:
        stop = subprocess.run(["sh", str(SCRIPT), "stop", folder], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120)
    assert (stop.returncode, stop.stdout, stop.stderr) == (0, b"", b"")
    assert not os.path.exists(folder)
    assert [pid for pid in [*pids, sim_pid] if not ended(pid)] == []
    assert not mounts_under(mount) and device_free(path)


def test_a_signal_to_the_script_ends_its_servers_and_the_database():
    db = start_database({"term": ["sis8300/term/1:simulated"]})
    try:
        assert db.devices == ["DEVICE=sis8300/term/1\n"]
        d = tango.DeviceProxy(f"tango://{db.host}/sis8300/term/1")
        assert settled(d) == tango.DevState.STANDBY
        sim_pid, mount = sim_of(d.status())
        pids = [int(pathlib.Path(db.folder, f).read_text()) for f in ("server-term.pid", "databaseds.pid",
                                                                      "mariadbd.pid")]
        db.proc.send_signal(signal.SIGTERM)
        assert db.proc.wait(60) == 1
    finally:
        if db.proc.poll() is None:
            db.proc.kill()
            db.proc.wait()
    assert db.messages() == ""
    assert not os.path.exists(db.folder)
    assert [pid for pid in [*pids, sim_pid] if not ended(pid)] == []
    assert not mounts_under(mount)


class DbServer:
    """A zentu-tango instance registered in the database, with devices of their own properties."""

    def __init__(self, database, instance: str, devices: dict, env=None, register=True):
        self.host = database.host
        registered = f"zentu-tango/{instance}"
        # Registering resets its exports: a server started again is not registered again.
        assert (registered in database.db.get_server_list(registered)) != register
        infos = [] if register else None
        for name in devices if register else ():
            info = tango.DbDevInfo()
            info.name, info._class, info.server = name, "ZentuDigitizer", registered
            infos.append(info)
        if register:
            database.db.add_server(registered, infos)
        for name, props in devices.items():
            if props:
                database.db.put_device_property(name, props)
        self.err = tempfile.TemporaryFile()
        self.env = {k: v for k, v in os.environ.items() if k not in ("ZENTU_DEVICE", "TMPDIR")}
        self.env.update(env or {}, TANGO_HOST=self.host)
        parent = os.getpid()
        self.proc = subprocess.Popen([os.environ["ZENTU_TANGO"], instance, "-ORBendPoint", "giop:tcp:127.0.0.1:"],
                                     env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.err, preexec_fn=lambda: zentu.sim._child_setup(parent))

    def device(self, name: str):
        deadline = time.monotonic() + START_S
        while True:
            try:
                d = tango.DeviceProxy(f"tango://{self.host}/{name}")
                d.set_timeout_millis(20000)
                d.ping()
                return d
            except tango.DevFailed:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.proc.kill()
                    self.proc.wait()
                    raise RuntimeError(f"zentu-tango did not start (status {self.proc.returncode}): "
                                       + self.messages())
                time.sleep(0.1)

    def messages(self) -> str:
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("zentu-tango did not end within 10 s of SIGTERM")
        assert rc == 0, f"zentu-tango ended with status {rc}: {self.messages()}"


@pytest.fixture
def db_server(database):
    yield from servers(lambda *args, **kw: DbServer(database, *args, **kw))


def long_folder(base: str, length: int = 40) -> str:
    """A folder below base whose path has at least length characters."""
    path = os.path.join(base, "t" * max(1, length - len(base) - 1))
    os.mkdir(path)
    return path


def test_a_long_tmpdir_under_a_database(board, db_server):
    # A client on this host reaches the server through omniORB's local
    # socket, whose path TANGO copies into 80 bytes; with the socket in a
    # long TMPDIR the server aborted on its first request.
    with tempfile.TemporaryDirectory(prefix="zentu-tango-db-test-") as base:
        tmpdir = long_folder(base)
        s = db_server("longtmp", {"sis8300/longtmp/1": {"DevicePath": [board(tone=[(1, 5e6, 2000)])]}},
                      env={"TMPDIR": tmpdir})
        d = s.device("sis8300/longtmp/1")
        assert settled(d) == tango.DevState.STANDBY
        d.Setup("{}")
        summary = json.loads(d.Capture(json.dumps({"channels": [1], "samples": 4096})))
        assert summary["capture"] == 1 and d.Channel1.size == 4096
        s.stop()
        assert os.listdir(tmpdir) == []

        # A folder given for the socket that is too long is refused at once.
        run = subprocess.run([os.environ["ZENTU_TANGO"], "longtmp", "-ORBunixTransportDirectory", tmpdir],
                             env=s.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=START_S)
        assert (run.returncode, run.stdout) == (2, b"")
        assert run.stderr.decode() == (f"zentu-tango: -ORBunixTransportDirectory {tmpdir}: too long a folder "
                                       "(a local client's address \"giop:unix:FOLDER/PID-TIME N\" must fit "
                                       "in 79 bytes)\n")


def test_under_a_database_the_device_properties_decide(board, db_server):
    path, elsewhere, locked = board(), board(), board()
    # What the environment names is not looked at under a database.
    folder = tempfile.TemporaryDirectory(prefix="zentu-tango-db-test-")
    os.symlink(elsewhere, folder.name + "/sis8300-0")
    holder = os.open(locked, os.O_RDWR)
    fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
    cases = {
        "sis8300/props/path": ({"DevicePath": [path]}, tango.DevState.STANDBY,
                               f"Using the board at {path}; not set up (run Setup)"),
        "sis8300/props/none": ({}, tango.DevState.FAULT,
                               "NO_BOARD: no DevicePath property: set it to the board's device file "
                               "(or Simulated = true for a simulated board)"),
        "sis8300/props/blank": ({"DevicePath": ["  "]}, tango.DevState.FAULT,
                                "BAD_PROPERTY: the DevicePath property is blank"),
        "sis8300/props/both": ({"DevicePath": [elsewhere], "Simulated": ["true"]}, tango.DevState.FAULT,
                               "BAD_PROPERTY: DevicePath and Simulated = true exclude each other"),
        "sis8300/props/notsim": ({"Simulated": ["false"]}, tango.DevState.FAULT,
                                 "NO_BOARD: no DevicePath property: set it to the board's device file "
                                 "(or Simulated = true for a simulated board)"),
        # Locked by another program: an error, never another board.
        "sis8300/props/busy": ({"DevicePath": [locked]}, tango.DevState.FAULT,
                               f"BOARD_BUSY: {locked} is in use by another program (it holds the board's lock)"),
        "sis8300/props/sim": ({"Simulated": ["true"]}, tango.DevState.STANDBY, None),
    }
    try:
        s = db_server("props", {name: case[0] for name, case in cases.items()},
                      env={"ZENTU_DEVICE": elsewhere, "ZENTU_DEVICE_DIR": folder.name})
        devices = {name: s.device(name) for name in cases}
        for name, (_, state, status) in cases.items():
            d = devices[name]
            assert settled(d) == state, (name, d.status())
            if status is not None:
                assert d.status() == status, name
        sim = devices["sis8300/props/sim"].status()
        assert sim.startswith("Using the simulated board at ") and sim.endswith(
            "; Simulated = true); not set up (run Setup)"), sim
        pid = int(sim.split("zentu-sim pid ")[1].split(";")[0])
        mount = sim.split("simulated board at ")[1].split(" ")[0].rsplit("/", 1)[0]

        with pytest.raises(tango.DevFailed) as e:
            devices["sis8300/props/none"].Setup("{}")
        assert e.value.args[0].reason == "NO_BOARD"
        for name in ("sis8300/props/path", "sis8300/props/sim"):
            devices[name].Setup("{}")
            assert json.loads(devices[name].Capture('{"channels": [2], "samples": 1024}'))["capture"] == 1
        assert not device_free(path) and device_free(elsewhere)
        s.stop()
        assert device_free(path)
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)
        assert not mounts_under(mount)
    finally:
        os.close(holder)
        folder.cleanup()


def test_without_a_database_the_environment_then_the_driver_s_files_then_a_simulated_board(board, server):
    a, b, c = board(), board(), board()
    with tempfile.TemporaryDirectory(prefix="zentu-tango-db-test-") as found, \
            tempfile.TemporaryDirectory(prefix="zentu-tango-db-test-") as empty:
        # The first that exists, in the order of the numbers.
        os.symlink(c, found + "/sis8300-12")
        os.symlink(b, found + "/sis8300-3")
        cases = [
            ({"ZENTU_DEVICE_DIR": found}, None, tango.DevState.STANDBY, f"Using the board at {found}/sis8300-3"),
            ({"ZENTU_DEVICE_DIR": found}, a, tango.DevState.STANDBY, f"Using the board at {a}"),
            ({"ZENTU_DEVICE_DIR": found}, " ", tango.DevState.FAULT, "BAD_ENVIRONMENT: ZENTU_DEVICE is empty"),
            ({"ZENTU_DEVICE_DIR": empty}, None, tango.DevState.STANDBY, "Using the simulated board at "),
        ]
        for env, device, state, status in cases:
            s = server(device, env=env)
            got = (s.dev.state(), s.dev.status())
            s.stop()
            simulated = env["ZENTU_DEVICE_DIR"] == empty and device is None
            assert got[0] == state and got[1].startswith(status), (env, device, got)
            if simulated:
                assert got[1].endswith(f"; no ZENTU_DEVICE and no {empty}/sis8300-N); not set up (run Setup)")
            # A warning on standard error too.
            warned = f"zentu-tango: no ZENTU_DEVICE and no {empty}/sis8300-0 to -15: serving a simulated board\n"
            assert (warned in s.messages()) == simulated


# Settings of a setup from the Si5326 and of captures; a JSON Capture then
# changes the channels and the count.
SETTINGS = {"ClockSource": "si5326", "Fout": 125e6, "Fin": 100e6, "Bandwidth": 0.0, "Wideband": False, "Ratio": 2,
            "ExternalTrigger": False, "ChannelList": "1-3,7", "SampleCount": 4096, "Timeout": 5.0}


def set_up_by_settings(d) -> tuple[dict, str]:
    """Settings written, a Setup and a JSON Capture: the settings and the clock to come back after a restart."""
    for name, value in SETTINGS.items():
        d.write_attribute(name, value)
    d.Setup("")
    d.Capture(json.dumps({"channels": "2,4", "samples": 2048}))
    settings = {name: d.read_attribute(name).value for name in SETTINGS}
    assert zentu.channel_list(settings["ChannelList"]) == [2, 4] and settings["SampleCount"] == 2048
    assert Fraction(d.SampleRateFraction) == zentu.plan(100e6, 125e6).fout / 2
    return settings, d.SampleRateFraction


def check_restored(d, settings: dict, clock: str):
    """The device set up again by itself, from its memorized settings; an empty Capture uses them."""
    deadline = time.monotonic() + RESTORED_S
    while d.state() != tango.DevState.ON and time.monotonic() < deadline:
        time.sleep(0.1)
    assert d.state() == tango.DevState.ON, d.status()
    assert {name: d.read_attribute(name).value for name in SETTINGS} == settings
    assert d.SampleRateFraction == clock
    summary = json.loads(d.Capture(""))
    assert [c["channel"] for c in summary["channels"]] == [2, 4]
    assert list(d.Channels) == [2, 4] and d.Samples == 2048 and d.Channel2.size == 2048


def test_memorized_settings_survive_a_killed_server(board, db_server):
    path = board(tone=[(2, 3e6, 5000)])
    devices = {"sis8300/memo/1": {"DevicePath": [path]}}
    # A server killed leaves its omniORB socket folder behind: in a folder of the test's.
    with tempfile.TemporaryDirectory(prefix="zentu-tango-db-test-") as tmp:
        s = db_server("memo", devices, env={"TMPDIR": tmp})
        settings, clock = set_up_by_settings(s.device("sis8300/memo/1"))
        s.proc.send_signal(signal.SIGKILL)
        s.proc.wait()
        left = [p for place in (tmp, "/tmp") for p in glob.glob(f"{place}/zentu-tango-orb-{s.proc.pid}-*")]
        assert len(left) == 1, left
        again = db_server("memo", devices, env={"TMPDIR": tmp}, register=False)
        check_restored(again.device("sis8300/memo/1"), settings, clock)
        # The next server of the user removes what the killed one left.
        assert not os.path.exists(left[0])
        again.stop()
