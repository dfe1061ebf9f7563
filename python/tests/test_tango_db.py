"""zentu-tango under a TANGO database of the tests' own (scripts/tango_db.sh), and where it finds its board."""

import contextlib
import fcntl
import json
import os
import pathlib
import secrets
import signal
import socket
import subprocess
import tempfile
import time

import pytest
import tango

import zentu
from conftest import mounts_under
from test_tango import board, device_free, server, servers  # noqa: F401  (fixtures)

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "tango_db.sh"
START_S = 30
PORT_IN_USE = 3


class Database:
    """scripts/tango_db.sh run: MariaDB and DataBaseds until its standard input ends."""

    def __init__(self, port: int):
        # The script makes the folder and removes it, also when this process is killed.
        self.folder = os.path.join(tempfile.gettempdir(), f"zentu-tango-db-{os.getpid()}-{secrets.token_hex(4)}")
        self.err = tempfile.TemporaryFile()
        env = dict(os.environ, ZENTU_TANGO_DB_PORT=str(port))
        # The script and so its daemons end with this process, even when it is killed.
        parent = os.getpid()
        self.proc = subprocess.Popen(["sh", str(SCRIPT), "run", self.folder], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                                     preexec_fn=lambda: zentu.sim._child_setup(parent))
        line = self.proc.stdout.readline().decode()
        if not line.startswith("TANGO_HOST="):
            self.status = self.proc.wait()
            return
        self.status = None
        self.host = line.strip().split("=", 1)[1]
        self.db = tango.Database(*self.host.split(":"))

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


@pytest.fixture(scope="module")
def database():
    # The port is the setting's, else a free one: another program may take
    # it before DataBaseds does, so that one is tried again.
    fixed = os.environ.get("ZENTU_TANGO_DB_PORT")
    for _ in range(1 if fixed else 5):
        db = Database(int(fixed) if fixed else _free_port())
        if db.status != PORT_IN_USE:
            break
    if db.status is not None:
        raise RuntimeError(f"no TANGO database (status {db.status}): {db.messages()}")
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


def test_start_then_stop_leaves_nothing_running():
    folder = os.path.join(tempfile.gettempdir(), f"zentu-tango-db-{os.getpid()}-{secrets.token_hex(4)}")
    for _ in range(5):
        port = _free_port()
        start = subprocess.run(["sh", str(SCRIPT), "start", folder], stdin=subprocess.DEVNULL, capture_output=True,
                               env=dict(os.environ, ZENTU_TANGO_DB_PORT=str(port)), timeout=120)
        if start.returncode != PORT_IN_USE:
            break
    try:
        assert (start.returncode, start.stdout, start.stderr) == (0, f"TANGO_HOST=127.0.0.1:{port}\n".encode(), b"")
        pids = [int(pathlib.Path(folder, f).read_text()) for f in ("databaseds.pid", "mariadbd.pid")]
        assert "sys/database/2" in tango.Database("127.0.0.1", port).get_device_exported("sys/database/*")
    finally:
        stop = subprocess.run(["sh", str(SCRIPT), "stop", folder], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120)
    assert (stop.returncode, stop.stdout, stop.stderr) == (0, b"", b"")
    assert not os.path.exists(folder)
    for pid in pids:
        # Ended; a zombie until init reaps it.
        with contextlib.suppress(FileNotFoundError):
            assert pathlib.Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] == "Z"


class DbServer:
    """A zentu-tango instance registered in the database, with devices of their own properties."""

    def __init__(self, database, instance: str, devices: dict, env=None):
        self.host = database.host
        registered = f"zentu-tango/{instance}"
        assert registered not in database.db.get_server_list(registered)  # registering resets its exports
        infos = []
        for name in devices:
            info = tango.DbDevInfo()
            info.name, info._class, info.server = name, "ZentuDigitizer", registered
            infos.append(info)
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
        assert d.state() == tango.DevState.STANDBY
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
            assert d.state() == state, (name, d.status())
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
