#!/usr/bin/python3
"""The TANGO database's side of tango_db.sh's servers: their entries, properties and the Starter.

    tango_servers.py check SERVER=DEVICE[:PATH|:simulated][,DEVICE...] ...
        the servers' instance and devices, one line each: INSTANCE DEVICE...
    tango_servers.py register SERVER=... ...     (TANGO_HOST set)
        register what is missing, then put each device's board properties
    tango_servers.py starter HOST FOLDER LOGS MINUTES
        the Starter tango/admin/HOST: registered when missing, its properties
    tango_servers.py control HOST INSTANCE...
        the servers under the Starter's control on HOST (startup level 1)
    tango_servers.py devstart HOST INSTANCE | devstop HOST INSTANCE
        the Starter starts (when not running) or stops zentu-tango/INSTANCE
    tango_servers.py pid INSTANCE
        the process id the database holds for zentu-tango/INSTANCE

Status 2: a bad argument; 1: the database refused or failed.
"""

from __future__ import annotations

import re
import sys

EXECUTABLE = "zentu-tango"
DEVICE_CLASS = "ZentuDigitizer"
INSTANCE = re.compile(r"[A-Za-z0-9_.-]+")
# domain/family/member; no ':' or ',' (they part the option's fields).
DEVICE = re.compile(r"[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+")
# What the Starter asks of a server under its control: start at its own
# start-up (level 1), shown as controlled in Astor (mode 1).
CONTROLLED, LEVEL = 1, 1


class Refused(Exception):
    pass


def parse(option: str) -> tuple[str, list[tuple[str, dict]]]:
    """INSTANCE=DEVICE[:PATH|:simulated][,...] as (instance, [(device, properties)])."""
    instance, sep, devices = option.partition("=")
    if not sep or not INSTANCE.fullmatch(instance):
        raise Refused(f"--server {option}: INSTANCE=DEVICE[:PATH|:simulated][,DEVICE...] wanted")
    out = []
    for item in devices.split(","):
        name, sep, board = item.partition(":")
        if not DEVICE.fullmatch(name):
            raise Refused(f"--server {option}: '{name}' is not a device name (domain/family/member)")
        if name.lower() in (d.lower() for d, _ in out):
            raise Refused(f"--server {option}: {name} is named twice")
        if not sep:
            props = {}
        elif board == "simulated":
            props = {"Simulated": ["true"], "DevicePath": None}
        elif board.startswith("/"):
            props = {"DevicePath": [board], "Simulated": None}
        else:
            raise Refused(f"--server {option}: {name}: the board is an absolute device file or 'simulated', "
                          f"not '{board}'")
        out.append((name, props))
    return instance, out


def parse_all(options: list[str]) -> list[tuple[str, list[tuple[str, dict]]]]:
    servers = [parse(s) for s in options]
    instances = [i for i, _ in servers]
    devices = [d.lower() for _, ds in servers for d, _ in ds]
    for seen in (instances, devices):
        twice = sorted({x for x in seen if seen.count(x) > 1})
        if twice:
            raise Refused(f"--server: {twice[0]} is given twice")
    return servers


def add_missing(db, server: str, cls: str, devices: list[str]):
    """Only what is missing: add_server on a registered server resets its export records
    (clients then get API_DeviceNotExported from a server that runs)."""
    import tango

    registered = {d.lower() for d in db.get_device_class_list(server).value_string[::2]}
    for name in devices:
        if name.lower() in registered:
            continue
        try:
            owner = db.get_device_info(name).ds_full_name
        except tango.DevFailed:  # DB_DeviceNotDefined
            owner = None
        if owner is not None:
            raise Refused(f"{name} belongs to the server {owner}")
        info = tango.DbDevInfo()
        info.name, info._class, info.server = name, cls, server
        if registered:
            db.add_device(info)
        else:
            db.add_server(server, [info])
            registered = {name.lower()}


def register(options: list[str]):
    import tango

    db = tango.Database()
    for instance, devices in parse_all(options):
        add_missing(db, f"{EXECUTABLE}/{instance}", DEVICE_CLASS, [d for d, _ in devices])
        for name, props in devices:
            put = {k: v for k, v in props.items() if v is not None}
            gone = [k for k, v in props.items() if v is None]
            if put:
                db.put_device_property(name, put)
            if gone:
                db.delete_device_property(name, gone)


def starter(host: str, folder: str, logs: str, minutes: str):
    import tango

    db = tango.Database()
    add_missing(db, f"Starter/{host}", "Starter", [f"tango/admin/{host}"])
    db.put_device_property(f"tango/admin/{host}", {"StartDsPath": [folder], "LogFileHome": [logs],
                                                   "AutoRestartDuration": [minutes]})


def control(host: str, instances: list[str]):
    import tango

    db = tango.Database()
    for instance in instances:
        info = tango.DbServerInfo()
        info.name, info.host, info.mode, info.level = f"{EXECUTABLE}/{instance}", host, CONTROLLED, LEVEL
        db.put_server_info(info)


def devstart(host: str, instance: str):
    import tango

    starter = tango.DeviceProxy(f"tango/admin/{host}")
    server = f"{EXECUTABLE}/{instance}"
    if server not in starter.DevGetRunningServers(True):
        starter.DevStart(server)


def devstop(host: str, instance: str):
    import tango

    tango.DeviceProxy(f"tango/admin/{host}").DevStop(f"{EXECUTABLE}/{instance}")


def pid(instance: str):
    import tango

    info = tango.Database().get_device_info(f"dserver/{EXECUTABLE}/{instance}")
    if info.exported and info.pid > 0:
        print(info.pid)


COMMANDS = {
    "check": (lambda *options: [print(i, *[d for d, _ in ds]) for i, ds in parse_all(list(options))], 1, None),
    "register": (lambda *options: register(list(options)), 1, None),
    "starter": (starter, 4, 4),
    "control": (lambda host, *instances: control(host, list(instances)), 1, None),
    "devstart": (devstart, 2, 2),
    "devstop": (devstop, 2, 2),
    "pid": (pid, 1, 1),
}


def main(args: list[str]) -> int:
    me = "zentu-tango-db"
    if not args or args[0] not in COMMANDS:
        sys.stderr.write(__doc__)
        return 2
    run, least, most = COMMANDS[args[0]]
    if len(args) - 1 < least or (most is not None and len(args) - 1 > most):
        sys.stderr.write(__doc__)
        return 2
    try:
        run(*args[1:])
    except Refused as e:
        sys.stderr.write(f"{me}: {e}\n")
        return 2
    except Exception as e:  # noqa: B902  (DevFailed and the like: a line for the script's log)
        import tango

        if isinstance(e, tango.DevFailed):
            e = f"{e.args[0].reason}: {e.args[0].desc.strip()}"
        sys.stderr.write(f"{me}: {args[0]}: {e}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
