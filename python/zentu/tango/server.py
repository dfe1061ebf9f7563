"""zentu-tango's process: omniORB's local socket in a folder of its own, then TANGO's loop."""

from __future__ import annotations

import os
import re
import shutil
import sys
import tempfile
from typing import Optional

import tango
import tango.server

from .device import ZentuDigitizer, _tango_monitor

# TANGO 9.3 copies a client's address into 80 bytes (with strcpy, so that a
# longer one aborts the server).  A client on this host reaches the server
# through omniORB's local socket, and its address is
# "giop:unix:FOLDER/PID-TIME N": the socket's folder must leave room.
CLIENT_ADDRESS_MAX = 79
ORB_FOLDER_PREFIX = "zentu-tango-orb-"


def orb_folder_fits(folder: str) -> bool:
    """Whether a local client's address through a socket in folder fits TANGO's buffer."""
    return len(b"giop:unix:" + os.fsencode(folder) + b"/000000000-0000000000 00000000") <= CLIENT_ADDRESS_MAX


def orb_folder() -> tempfile.TemporaryDirectory:
    """A folder for omniORB's local socket: in TMPDIR where its address fits, else in /tmp."""
    prefix = f"{ORB_FOLDER_PREFIX}{os.getpid()}-"
    for place in (tempfile.gettempdir(), "/tmp"):
        # tempfile's names add 8 characters to the prefix.
        if orb_folder_fits(os.path.join(os.path.abspath(place), prefix + "12345678")):
            remove_orphaned_orb_folders(place)
            return tempfile.TemporaryDirectory(prefix=prefix, dir=place)
    raise OSError(f"no folder for omniORB's socket: {tempfile.gettempdir()} and /tmp are too long")


def remove_orphaned_orb_folders(place: str):
    """The folders of this user's servers that were killed (a kill leaves the folder): their pid is gone."""
    try:
        entries = list(os.scandir(place))
    except OSError:
        return
    for entry in entries:
        m = re.fullmatch(re.escape(ORB_FOLDER_PREFIX) + r"([0-9]+)-[A-Za-z0-9_]{8}", entry.name)
        try:
            if not m or not entry.is_dir(follow_symlinks=False):
                continue
            if entry.stat(follow_symlinks=False).st_uid != os.getuid():
                continue
            if process_ended(int(m.group(1))):
                shutil.rmtree(entry.path, ignore_errors=True)
        except OSError:  # the entry went meanwhile
            pass


def process_ended(pid: int) -> bool:
    """Whether process pid is gone or a zombie (killed, not yet reaped by its parent)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def orb_folder_given(args: list[str]) -> Optional[str]:
    for k, a in enumerate(args):
        if a == "-ORBunixTransportDirectory" and k + 1 < len(args):
            return args[k + 1]
    return None


def main(args=None) -> int:
    """zentu-tango INSTANCE [TANGO options]: serve ZentuDigitizer until SIGTERM or SIGINT."""
    args = list(sys.argv if args is None else args)
    args[0] = "zentu-tango"
    if _tango_monitor is None:
        sys.stderr.write("zentu-tango: this zentu was built without its TANGO monitor module "
                         "(zentu._tango_monitor; build with Debian's libtango-dev)\n")
        return 1
    # omniORB's local socket: in a folder of this run's, removed at its end,
    # rather than in a /tmp/omni-USER that outlives it.
    own_orb_folder = None
    given = orb_folder_given(args)
    # Without a database, clients come by TCP, to the port given.
    database = not any(a == "-nodb" or a.startswith("-file=") for a in args)
    if given is not None:
        if database and not orb_folder_fits(os.path.abspath(given)):
            sys.stderr.write(f"zentu-tango: -ORBunixTransportDirectory {given}: too long a folder "
                             f"(a local client's address \"giop:unix:FOLDER/PID-TIME N\" must fit in "
                             f"{CLIENT_ADDRESS_MAX} bytes)\n")
            return 2
    elif len(args) > 1:
        try:
            own_orb_folder = orb_folder()
        except OSError as e:
            sys.stderr.write(f"zentu-tango: {e}\n")
            return 1
        args += ["-ORBunixTransportDirectory", own_orb_folder.name]
    try:
        tango.server.run((ZentuDigitizer,), args=args, raises=True)
    except tango.DevFailed as e:
        sys.stderr.write(f"zentu-tango: {e.args[0].reason}: {e.args[0].desc}\n")
        return 1
    finally:
        if own_orb_folder:
            own_orb_folder.cleanup()
    return 0
