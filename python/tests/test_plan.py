"""zentu.plan against the C planner as zentu-plan --json reports it."""

import json
import logging
import os
import subprocess
import threading
from fractions import Fraction

import pytest

import zentu

ZENTU_PLAN = os.environ["ZENTU_PLAN"]


def zentu_plan(fin, fout, bw, wideband):
    args = [ZENTU_PLAN, "--fin", str(fin), "--fout", str(fout), "--bw", str(bw), "--json"]
    r = subprocess.run(args + (["--wideband"] if wideband else []), capture_output=True, text=True)
    return r.returncode, (json.loads(r.stdout) if r.returncode == 0 else None), r.stderr


@pytest.mark.parametrize("fin, fout, bw, wideband", [
    (100_000_000, 125_000_000, 0, False),
    (100_000_000, 250_000_000, 200, False),
    (100_000_000, 123_456_789, 0, False),    # an inexact output
    (100_000_000, 97_654_321, 500, False),
    (250_000_000, 61_440_000, 0, False),
    (19_440_000, 155_520_000, 400_000, True),
    (100_000_000, 311_040_000, 500_000, True),  # inexact
])
def test_plan_matches_the_c_planner(fin, fout, bw, wideband):
    rc, want, _ = zentu_plan(fin, fout, bw, wideband)
    assert rc == 0
    p = zentu.plan(float(fin), float(fout), bw=bw, wideband=wideband)
    got = {k: getattr(p, k) for k in ("fin", "n3", "n2h", "n2l", "n1h", "nc", "bwsel", "bw")}
    assert got == {k: want[k] for k in got}
    assert p.wideband is wideband and p.fout_wanted == fout
    assert p.fout == Fraction(want["fout_num"], want["fout_den"])
    assert p.error_hz == pytest.approx(want["error_hz"], abs=1e-6)
    assert p.error_ppb == pytest.approx(want["error_ppb"], abs=1e-6)


@pytest.mark.parametrize("fin, fout, message", [
    (100_000_000, 1 << 40, "si53xx_calcParms -- NOTE: case of odd N1 not implemented"),
    (1, 125_000_000, "si53xx_calcParms -- ratapp_estimate_terms failed"),
])
def test_no_plan_raises_with_the_planners_messages(fin, fout, message, capfd, caplog):
    rc, _, c_stderr = zentu_plan(fin, fout, 0, False)
    assert rc == 1 and message in c_stderr.splitlines()
    with pytest.raises(zentu.PlanError) as e:
        zentu.plan(fin, fout)
    assert isinstance(e.value, ValueError)
    assert e.value.messages == [message]
    assert str(e.value) == f"no Si5326 plan for {fout} Hz from {fin} Hz: {message}"
    # The library's line, from its standard error, is logged, not printed.
    assert caplog.record_tuples == [("zentu", logging.WARNING, message)]
    assert capfd.readouterr() == ("", "")


def test_no_plan_without_messages():
    with pytest.raises(zentu.PlanError, match="no candidate accepted") as e:
        zentu.plan(100e6, 1)
    assert e.value.messages == []


def test_concurrent_plans_keep_their_own_messages():
    cases = {(100_000_000, 1 << 40): "si53xx_calcParms -- NOTE: case of odd N1 not implemented",
             (1, 125_000_000): "si53xx_calcParms -- ratapp_estimate_terms failed"}
    wrong = []

    def run(fin, fout, message):
        for _ in range(200):
            try:
                zentu.plan(fin, fout)
                wrong.append("a plan")
            except zentu.PlanError as e:
                if e.messages != [message]:
                    wrong.append(e.messages)

    threads = [threading.Thread(target=run, args=(*k, m)) for k, m in cases.items() for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


@pytest.mark.parametrize("args, error", [
    ((100e6, 125e6 + 0.5), ValueError),
    ((0, 125e6), ValueError),
    ((1 << 32, 125e6), ValueError),
    ((100e6, 0), ValueError),
    ((100e6, -5), ValueError),
    ((100e6, 125e6, -1), ValueError),
    ((100e6, float("nan")), ValueError),
    ((100e6, float("inf")), ValueError),
    (("100M", 125e6), TypeError),
    ((100e6, True), TypeError),
])
def test_bad_arguments(args, error):
    with pytest.raises(error):
        zentu.plan(*args)


def test_plan_is_frozen():
    p = zentu.plan(100e6, 125e6)
    with pytest.raises(AttributeError):
        p.n3 = 1


@pytest.mark.parametrize("dividers, ratio, expected", [
    (None, 1, (250_000_000, 1)),
    (None, 8, (31_250_000, 1)),
    # 100 MHz through N3 4, N2 10 x 500, N1 5 x 100: 250 MHz, then / 2.
    ((100_000_000, 4, 10, 500, 5, 100), 2, (125_000_000, 1)),
    ((100_000_000, 3, 10, 500, 5, 100), 1, (1_000_000_000, 3)),
])
def test_clock_fractions_are_the_librarys(dividers, expected, ratio):
    assert zentu._zentu.clock_fraction(dividers, ratio) == expected


def test_a_plans_clock_is_the_librarys_fraction():
    p = zentu.plan(100_000_000, 125_000_000)
    got = zentu._zentu.clock_fraction((p.fin, p.n3, p.n2h, p.n2l, p.n1h, p.nc), 1)
    assert p.fout == Fraction(*got) and Fraction(*got).denominator == got[1]


@pytest.mark.parametrize("dividers, ratio", [(None, 0), (None, 33), ((100_000_000, 0, 10, 500, 5, 16), 1)])
def test_clock_fraction_refuses_what_the_library_refuses(dividers, ratio):
    with pytest.raises(OSError) as e:
        zentu._zentu.clock_fraction(dividers, ratio)
    assert e.value.errno == 22  # EINVAL
