"""Hosts as network namespaces, joined by a bridge in a namespace of its own (the switch).

Nothing is added to the initial namespace's network: each host's end of its
veth pair is made in the switch and moved straight into the host.  The
names (and those of the run's folders) carry this process's id, so that
parallel runs do not collide and a later run can remove what a killed one
left.
"""

import atexit
import os
import re
import secrets
import shutil
import signal
import subprocess
import tempfile
import time

PREFIX = "zentu-mh-"
SUBNET = "10.231.0"
GIVE_WAY_S = 10


def ip(*args, check=True) -> subprocess.CompletedProcess:
    run = subprocess.run(["ip", *args], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    if check and run.returncode != 0:
        raise OSError(f"ip {' '.join(args)}: {run.stderr.strip()}")
    return run


def refused() -> str:
    """Why namespaces cannot be made here, or "" when they can."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    probe = f"{PREFIX}{os.getpid()}-probe-{secrets.token_hex(3)}"
    run = ip("netns", "add", probe, check=False)
    if run.returncode != 0:
        return f"ip netns add is refused: {run.stderr.strip()}"
    ip("netns", "del", probe, check=False)
    return ""


def pids_in(namespace: str) -> list:
    run = ip("netns", "pids", namespace, check=False)
    return [int(p) for p in run.stdout.split()] if run.returncode == 0 else []


def remove(namespace: str) -> list:
    """Kill what still runs in namespace, then remove it: the pids that had to be killed."""
    killed = pids_in(namespace)
    for pid in killed:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + GIVE_WAY_S
    while pids_in(namespace) and time.monotonic() < deadline:
        time.sleep(0.05)
    ip("netns", "del", namespace, check=False)
    return killed


def stale(name: str) -> bool:
    """Whether name is one of an earlier run whose process is gone (killed before its finaliser ran)."""
    m = re.match(re.escape(PREFIX) + r"(\d+)-", name)
    return bool(m) and not os.path.exists(f"/proc/{m.group(1)}")


def remove_stale():
    """The namespaces and folders of earlier runs whose process is gone."""
    run = ip("netns", "list", check=False)
    for line in run.stdout.splitlines():
        if line.split() and stale(line.split()[0]):
            remove(line.split()[0])
    # Their mounts went with their mount namespaces.
    for base in {tempfile.gettempdir(), "/tmp"}:
        for name in os.listdir(base):
            if stale(name):
                shutil.rmtree(os.path.join(base, name), ignore_errors=True)


class Network:
    """Hosts on one bridge: host k (from 1) at SUBNET.k/24 on its eth0, loopback up in each."""

    def __init__(self, hosts: list):
        remove_stale()
        self.tag = f"{PREFIX}{os.getpid()}-{secrets.token_hex(3)}-"
        self.namespaces = []
        self.address = {}
        atexit.register(self.close)
        try:
            self.switch = self._namespace("switch")
            ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
            ip("-n", self.switch, "link", "set", "br0", "up")
            for k, host in enumerate(hosts, 1):
                ns = self._namespace(host)
                ip("-n", self.switch, "link", "add", f"p{k}", "type", "veth", "peer", "name", "eth0", "netns", ns)
                ip("-n", self.switch, "link", "set", f"p{k}", "master", "br0", "up")
                self.address[host] = f"{SUBNET}.{k}"
                ip("-n", ns, "addr", "add", f"{SUBNET}.{k}/24", "dev", "eth0")
                ip("-n", ns, "link", "set", "eth0", "up")
        except BaseException:
            self.close()
            raise

    def _namespace(self, name: str) -> str:
        ns = self.tag + name
        ip("netns", "add", ns)
        self.namespaces.append(ns)
        ip("-n", ns, "link", "set", "lo", "up")
        return ns

    def folder(self, name: str, base: str = "") -> str:
        """A folder of this run's (in base, else TMPDIR), named so that a later run removes it if left."""
        # Without the tag's random part: omniORB's socket folder must be short.
        return tempfile.mkdtemp(prefix=f"{PREFIX}{os.getpid()}-{name}-", dir=base or None)

    def namespace(self, host: str) -> str:
        return self.tag + host

    def run_in(self, host: str, argv: list) -> list:
        """argv in host's namespace (and a mount namespace of its own, as ip netns exec gives)."""
        return ["ip", "netns", "exec", self.namespace(host), *argv]

    def running(self) -> dict:
        """The processes still in each namespace."""
        return {ns: p for ns in self.namespaces if (p := pids_in(ns))}

    def close(self) -> dict:
        """Remove every namespace, killing what runs there: {namespace: pids killed}."""
        killed = {}
        while self.namespaces:
            ns = self.namespaces.pop()
            if pids := remove(ns):
                killed[ns] = pids
        atexit.unregister(self.close)
        return killed
