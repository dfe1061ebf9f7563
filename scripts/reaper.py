#!/usr/bin/python3
"""reaper.py COMMAND [ARG...]: COMMAND as a child, and what it leaves behind ended with it.

TANGO's Starter starts its servers as processes of their own, which
outlive it: killed, it leaves them running.  This process is their
subreaper, so that the Starter's servers become its children when the
Starter ends.  When it is told to end (SIGTERM, SIGINT, SIGHUP, or the
death signal of the script that started it) or COMMAND ends, it ends
COMMAND, then every process left to it: SIGTERM, then SIGKILL after
ZENTU_REAP_GRACE_S seconds (default 10).  Status: 0, or 1 when it could
not start.
"""

from __future__ import annotations

import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
ENDS = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}


def children(me: int) -> list[int]:
    """The processes whose parent is me (zombies included: they are reaped by the caller)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The name in parentheses may hold spaces: the fields after it.
        fields = stat.rsplit(")", 1)[1].split()
        if int(fields[1]) == me:
            out.append(int(entry))
    return out


def reap_finished():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end_all(grace_s: float):
    """SIGTERM to each child, once; SIGKILL to those left after grace_s; until none is left."""
    me = os.getpid()
    deadline = time.monotonic() + grace_s
    told: dict[int, int] = {}
    while True:
        reap_finished()
        left = children(me)
        if not left:
            return
        sig = signal.SIGKILL if time.monotonic() > deadline else signal.SIGTERM
        for pid in left:
            if told.get(pid) != sig:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
                told[pid] = sig
        time.sleep(0.05)


def main(args: list[str]) -> int:
    if not args:
        sys.stderr.write(__doc__)
        return 2
    try:
        grace_s = float(os.environ.get("ZENTU_REAP_GRACE_S", "10"))
    except ValueError:
        sys.stderr.write(f"reaper.py: ZENTU_REAP_GRACE_S: seconds, not {os.environ['ZENTU_REAP_GRACE_S']!r}\n")
        return 2
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.stderr.write(f"reaper.py: prctl(PR_SET_CHILD_SUBREAPER): {os.strerror(ctypes.get_errno())}\n")
        return 1
    # Blocked here and waited for below, so that none comes unseen; the
    # child starts with them unblocked.
    signal.pthread_sigmask(signal.SIG_BLOCK, ENDS)
    try:
        child = subprocess.Popen(args, preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDS))
    except OSError as e:
        sys.stderr.write(f"reaper.py: {args[0]}: {e.strerror}\n")
        return 1
    while child.poll() is None and signal.sigtimedwait(ENDS, 0.2) is None:
        pass
    end_all(grace_s)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
