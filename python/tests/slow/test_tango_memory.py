"""zentu-tango keeps no memory per Capture command served."""

import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from test_tango import board, server  # noqa: E402,F401  (the fixtures)


def vm_rss_kib(pid: int) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise LookupError(f"no VmRSS for process {pid}")


def test_capture_commands_do_not_grow_the_server(board, server):
    s = server(board())
    d = s.dev
    d.Setup("{}")
    # Each Capture changes State and Status twice (RUNNING, then ON with the
    # capture's number): the events of both go out every time.
    arg = json.dumps({"channels": [1, 2], "samples": 64})
    for _ in range(2000):  # the server's threads, pools and caches settle
        d.Capture(arg)
    before = vm_rss_kib(s.proc.pid)
    for _ in range(20000):
        d.Capture(arg)
    after = vm_rss_kib(s.proc.pid)
    # The leak this bounds kept both Status texts of each command, about
    # 0.65 kB: some 13 MB here.
    assert after - before < 1024, f"VmRSS {before} kB before, {after} kB after"
