"""The library's lines go to the logger "zentu" once each call returns; nothing is printed."""

import logging
import subprocess
import sys
import textwrap
import threading

import pytest

import zentu

SETUP_REPORT = ["Si5326 clock in use:   125000000Hz", "AD9510 divider ratio:          1",
                "Digitizer clock:       125000000Hz", "Max. digitizer clock:  250000000Hz"]

CHILD = textwrap.dedent("""
    import logging, sys, zentu
    if sys.argv[1] == "configured":
        logging.basicConfig(stream=sys.stdout, format="%(levelname)s %(name)s %(message)s")
    with zentu.sim.Board(firmware_version=0x2402) as path, zentu.Board(path) as b:
        b.setup(zentu.plan(100e6, 125e6))
        b.capture("1-4", 64)
        for call in (lambda: zentu.plan(1, 125e6), lambda: b.capture([1, 9], 16)):
            try:
                call()
            except ValueError:
                pass
""")


@pytest.mark.parametrize("logging_set_up, stdout", [
    ("not", ""),
    ("configured", "".join(f"WARNING zentu {line}\n" for line in SETUP_REPORT)
     + "WARNING zentu si53xx_calcParms -- ratapp_estimate_terms failed\n"
     + "WARNING zentu channel # 9 in selector pos 1 too big (1..8)\n"),
])
def test_nothing_is_printed_but_what_logging_is_set_up_to_print(logging_set_up, stdout):
    r = subprocess.run([sys.executable, "-c", CHILD, logging_set_up], capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, stdout, "")


@pytest.mark.parametrize("settings, records", [
    (dict(), [("zentu", logging.WARNING, line) for line in SETUP_REPORT]),
    # The library's standard-output line, after the report, at INFO.
    (dict(frontend=True), [("zentu", logging.WARNING, line) for line in SETUP_REPORT]
     + [("zentu", logging.INFO, "VORN AFE Firmware found; enabling RTM Trigger")]),
])
def test_setup_logs_the_librarys_report(sim_board, caplog, capfd, settings, records):
    b = sim_board(**settings)
    caplog.set_level(logging.DEBUG, logger="zentu")
    b.setup(zentu.plan(100e6, 125e6))
    assert caplog.record_tuples == records
    assert capfd.readouterr() == ("", "")


def test_each_thread_logs_its_own_lines(sim_board):
    # The library's lines are collected per thread: one thread's setups and
    # another's failing plans, side by side, each log theirs only.
    boards = [sim_board(), sim_board()]
    seen = []

    class Keep(logging.Handler):
        def emit(self, record):
            seen.append((record.threadName, record.getMessage()))

    logger = logging.getLogger("zentu")
    handler = Keep()
    logger.addHandler(handler)
    old_level = logger.level
    logger.setLevel(logging.DEBUG)

    def set_up(b):
        for _ in range(5):
            b.setup(zentu.plan(100e6, 125e6))

    def plans():
        for _ in range(50):
            with pytest.raises(zentu.PlanError):
                zentu.plan(1, 125e6)

    threads = [threading.Thread(target=set_up, args=(b,), name=f"setup-{k}") for k, b in enumerate(boards)]
    threads.append(threading.Thread(target=plans, name="plans"))
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
    by_thread = {}
    for name, message in seen:
        by_thread.setdefault(name, []).append(message)
    assert by_thread == {"setup-0": SETUP_REPORT * 5, "setup-1": SETUP_REPORT * 5,
                         "plans": ["si53xx_calcParms -- ratapp_estimate_terms failed"] * 50}
