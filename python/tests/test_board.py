"""zentu.Board on simulated boards: captures, setup, registers, info, errors."""

import errno
import json
import math
import os
import subprocess
import threading
import time
import tracemalloc
from fractions import Fraction

import numpy as np
import pytest

import zentu

TONES = [(1, 5e6, 10000, 0, 0, 0.0), (3, 7.25e6, 3000, -250, 0, 1.0), (2, 1e6, 20000, 100, 0, -0.5)]


def expected(tone, fclk, samples):
    _, f, a, offset, _, phase = tone
    n = np.arange(samples, dtype=np.float64)
    return np.floor(offset + a * np.sin(2 * np.pi * f * n / float(fclk) + phase) + 0.5)


@pytest.mark.parametrize("fout, ratio", [(125e6, 1), (None, 2), (123_456_789, 4), (97_654_321, 2)])
def test_capture_matches_the_tones_at_the_exact_clock(sim_board, fout, ratio):
    b = sim_board(tone=TONES)
    assert b.sample_rate is None
    p = zentu.plan(100e6, fout) if fout else None
    b.setup(p, ratio=ratio)
    fclk = (p.fout if p else Fraction(250_000_000)) / ratio
    assert b.sample_rate == fclk and isinstance(b.sample_rate, Fraction)
    order = [3, 1, 2]  # rows in memory order, not channel order
    data = b.capture(order, 16384)
    assert data.dtype == np.int16 and data.shape == (3, 16384) and data.flags.c_contiguous
    tones = {t[0]: t for t in TONES}
    for row, ch in zip(data, order):
        diff = np.abs(row.astype(np.float64) - expected(tones[ch], fclk, 16384))
        assert diff.max() <= 1, f"channel {ch}: off by {diff.max()} at sample {diff.argmax()}"


def test_capture_into_out_allocates_nothing(sim_board):
    b = sim_board()
    b.setup()
    channels = [1, 2, 3, 4]
    out = np.zeros((4, 16384), np.int16)
    reference = b.capture(channels, 16384)
    tracemalloc.start()
    try:
        for _ in range(3):
            assert b.capture(channels, 16384, out=out) is out
        base = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        for _ in range(20):
            b.capture(channels, 16384, out=out)
        current, peak = tracemalloc.get_traced_memory()
        assert current - base <= 0 and peak - base < 1024
        # Without out, each capture makes its array: the measure sees it.
        tracemalloc.reset_peak()
        b.capture(channels, 16384)
        assert tracemalloc.get_traced_memory()[1] - base >= out.nbytes
    finally:
        tracemalloc.stop()
    assert np.array_equal(out, reference)


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(channels=[], samples=16), ValueError, "^channels: not a channel list: no channels"),
    (dict(channels=[1, 1], samples=16), ValueError, "^channels: channel 1 is named twice: 1,1$"),
    (dict(channels=[11], samples=16), ValueError, "^channels: channel 11 is outside 1 to 10: 11$"),
    (dict(channels=[0], samples=16), ValueError, "^channels: channel 0 is outside 1 to 10: 0$"),
    (dict(channels=[-1], samples=16), ValueError, "^channels: channel -1 is outside 1 to 10: -1$"),
    (dict(channels=[2, 1, 2], samples=16), ValueError, "channel 2 is named twice"),
    (dict(channels=[True], samples=16), TypeError, "ints, not bool$"),
    (dict(channels="12", samples=16), ValueError, "^channels: channel 12 is outside 1 to 10: 12$"),
    (dict(channels=[1.0], samples=16), TypeError, "ints, not float$"),
    (dict(channels=5, samples=16), TypeError, "sequence"),
    (dict(channels=[1], samples=24), ValueError, "multiple of 16"),
    (dict(channels=[1], samples=0), ValueError, "at least 16"),
    (dict(channels=[1], samples=16.0), TypeError, "must be an int"),
    (dict(channels=[1], samples=16, timeout=-1), ValueError, "timeout"),
    (dict(channels=[1], samples=16, timeout="1"), TypeError, "timeout"),
    (dict(channels=[1], samples=16, timeout=10**400), ValueError, "timeout must be from 0 to 1e9"),
    # NumPy's integers and floats are numbers like any other.
    (dict(channels=[np.int64(1), np.uint8(2)], samples=np.uint32(16), timeout=np.int64(1)), None, None),
    (dict(channels=np.array([3, 1]), samples=np.int16(16), timeout=np.float32(0.5)), None, None),
    (dict(channels="3-1", samples=16), None, None),
    (dict(channels=[1], samples=16, out=bytearray(32)), TypeError, "numpy.ndarray"),
    (dict(channels=[1], samples=16, out=np.zeros((1, 16), np.int32)), TypeError, "int16"),
    (dict(channels=[1], samples=16, out=np.zeros((1, 16), ">i2")), TypeError, "int16"),
    (dict(channels=[1, 2], samples=16, out=np.zeros((1, 32), np.int16)), ValueError, r"shape \(2, 16\)"),
    (dict(channels=[1], samples=16, out=np.zeros(16, np.int16)), ValueError, "shape"),
    (dict(channels=[1, 2], samples=16, out=np.zeros((16, 2), np.int16).T), ValueError, "C-contiguous"),
    (dict(channels=[1], samples=16, out=np.zeros((1, 16), np.int16)[:, :].view()), None, None),
])
def test_bad_capture_arguments_never_reach_the_board(sim_board, kwargs, error, text):
    # Every request of this board fails: an OSError would mean it was asked.
    b = sim_board(fail_kind=["read", "write", "arm"])
    if error is None:
        with pytest.raises(OSError, match="zentuSetCount|zentuArm"):
            b.capture(**kwargs)
        return
    with pytest.raises(error, match=text):
        b.capture(**kwargs)


def test_read_only_out_is_refused(sim_board):
    b = sim_board(fail_kind=["read", "write", "arm"])
    out = np.zeros((1, 16), np.int16)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        b.capture([1], 16, out=out)


@pytest.mark.parametrize("settings, call, err, text", [
    (dict(fail_register="0x41:ENODEV"), lambda b: b.read_reg(0x41), errno.ENODEV,
     "zentuReadReg 0x41: No such device"),
    (dict(fail_register=0x12B), lambda b: b.write_reg(0x12B, 1), errno.EIO,
     "zentuWriteReg 0x12B: Input/output error"),
    (dict(fin="none"), lambda b: b.setup(zentu.plan(100e6, 125e6)), errno.EIO,
     "zentuSetup: Input/output error"),
    (dict(fail_kind="arm:EBUSY"), lambda b: (b.setup(), b.capture([1], 16)), errno.EBUSY,
     "zentuArm: Device or resource busy"),
    (dict(external_trigger="never", read_wait_limit=0.2),
     lambda b: (b.setup(exttrig=True), b.capture([1], 16, timeout=5)), errno.EIO,
     "capture: reading the samples: Input/output error"),
])
def test_failed_board_calls_raise_oserror_naming_them(sim_board, settings, call, err, text):
    b = sim_board(**settings)
    with pytest.raises(OSError) as e:
        call(b)
    assert e.value.errno == err and e.value.strerror == text


def test_failed_setup_forgets_the_clock(sim_board):
    b = sim_board(fin="none")
    b.setup(ratio=2)
    assert b.sample_rate == 125_000_000
    with pytest.raises(OSError):
        b.setup(zentu.plan(100e6, 125e6))
    assert b.sample_rate is None


@pytest.mark.parametrize("fout, ratio, refused", [
    (250_000_000, 1, False),   # exactly the maximum
    (250_000_300, 1, True),    # 250000300.012 Hz
    (250_049_600, 1, True),    # 250049599.987 Hz: below the maximum if rounded the chip's way
    (250_049_600, 2, False),
])
def test_setup_refuses_a_clock_above_the_maximum(sim_board, capfd, caplog, fout, ratio, refused):
    b = sim_board()
    p = zentu.plan(100e6, fout)
    assert (p.fout / ratio > 250_000_000) == refused
    if refused:
        with pytest.raises(OSError) as e:
            b.setup(p, ratio=ratio)
        assert e.value.strerror == (f"zentuSetup: the digitizer clock {float(p.fout):.3f} Hz is above "
                                    "the board's maximum of 250000000 Hz")
        assert b.sample_rate is None
    else:
        b.setup(p, ratio=ratio)
        assert b.sample_rate == p.fout / ratio
    lines = [m for name, _, m in caplog.record_tuples if name == "zentu"]
    assert f"Digitizer clock:       {int(p.fout / ratio):9d}Hz" in lines
    assert ("Selected clock frequency too high!" in lines) == refused
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("ratio, error", [(0, ValueError), (3, ValueError), (34, ValueError), (-2, ValueError),
                                          (2.0, TypeError), (True, TypeError)])
def test_bad_ratio_never_reaches_the_board(sim_board, ratio, error):
    b = sim_board(fail_kind=["read", "write"])
    with pytest.raises(error, match="ratio"):
        b.setup(ratio=ratio)


def test_setup_refuses_what_is_not_a_plan(sim_board):
    b = sim_board(fail_kind=["read", "write"])
    with pytest.raises(TypeError, match="zentu.Plan"):
        b.setup((100000000, 52, 11, 260, 11, 4, 111, 10, False))


def test_channels_the_firmware_lacks_are_refused_by_the_board(sim_board, capfd):
    b = sim_board(firmware_version=0x2402)
    b.setup()
    with pytest.raises(ValueError) as e:
        b.capture("1,9", 16)
    assert str(e.value) == ("zentuSetCount: the board refuses this channel list: "
                            "channel # 9 in selector pos 1 too big (1..8)")
    assert capfd.readouterr() == ("", "")
    assert b.capture([8], 16).shape == (1, 16)


def test_timeout_then_the_board_is_usable_again(sim_board):
    b = sim_board(external_trigger=1.0)
    b.setup(exttrig=True)
    out = np.zeros((2, 1024), np.int16)
    t0 = time.monotonic()
    with pytest.raises(TimeoutError, match="timed out after 0 of 4096 bytes"):
        b.capture([1, 2], 1024, timeout=0.2, out=out)
    assert time.monotonic() - t0 < 0.9
    # The read given up on is still in flight into out; the next capture
    # arms again, which answers it, and fills out with its own data.
    assert b.capture([1, 2], 1024, timeout=5, out=out) is out
    b.setup()
    assert np.array_equal(out, b.capture([1, 2], 1024))


def test_registers_round_trip(sim_board):
    b = sim_board(firmware_version=0x1A07)
    assert b.read_reg(0) == 0x1A07
    b.write_reg(0x12B, 0xC0FFEE42)
    assert b.read_reg(0x12B) == 0xC0FFEE42
    for bad, error in [(-1, ValueError), (1 << 32, ValueError), (1.0, TypeError)]:
        with pytest.raises(error):
            b.read_reg(bad)
        with pytest.raises(error):
            b.write_reg(0x12B, bad)


@pytest.mark.parametrize("settings, want", [
    (dict(), dict(firmware_version=0x1A02, channels=10, adc_id=0x82, adc_grade=0, fclk_max=250_000_000)),
    (dict(firmware_version=0x2402, adc_grade=0x10),
     dict(firmware_version=0x2402, channels=8, adc_grade=1, fclk_max=210_000_000)),
    (dict(firmware_version=0x23FF, adc_id=0x32, adc_grade=0x30),
     dict(channels=10, adc_id=0x32, adc_grade=3, fclk_max=80_000_000)),
    (dict(adc_id=0x55), dict(adc_id=0x55, fclk_max=None)),
])
def test_info(sim_board, settings, want):
    info = sim_board(**settings).info()
    assert {k: getattr(info, k) for k in want} == want


def zentu_info_json(path, *args):
    # --force: no lock, beside the Board that holds it.
    r = subprocess.run([os.environ["ZENTU_INFO"], "--device", path, "--json", "--force", *args],
                       capture_output=True, text=True)
    assert (r.returncode, r.stderr) == (0, "")
    return json.loads(r.stdout)


@pytest.mark.parametrize("settings, plan, fin", [
    (dict(), None, 100_000_000),
    (dict(firmware_version=0x2402, adc_grade=0x10, frontend=True), None, 100_000_000),
    (dict(fin=19_440_000), (19_440_000, 155_520_000), 19_440_000),
    (dict(), (100_000_000, 125_000_000), 100e6),
    (dict(), (100_000_000, 125_000_000), 50_000_000),  # the output for a reference it is not fed
])
def test_info_is_zentu_infos_report(sim_board, settings, plan, fin):
    b = sim_board(**settings)
    if plan:
        b.setup(zentu.plan(*plan))
    info = b.info(fin=fin)
    assert info == zentu_info_json(b.path, "--fin", str(int(fin)))
    assert info.channels == info["channels"] and info.adc_grade == info["adcs"][0]["speed_grade"]


def test_info_failure_names_the_request(sim_board):
    b = sim_board(fail_register=0x42)
    with pytest.raises(OSError) as e:
        b.info()
    assert e.value.errno == errno.EIO
    assert e.value.strerror == "reading Si5326 register 0 failed: Input/output error"
    for fin, error in [(0, ValueError), (1 << 32, ValueError), (1.5e6 + 0.5, ValueError), ("100M", TypeError)]:
        with pytest.raises(error, match="fin"):
            b.info(fin=fin)


def test_info_status_after_setup(sim_board):
    b = sim_board()
    b.setup(zentu.plan(100e6, 125e6))
    assert b.info().si5326_status == 0  # reference present, locked


def test_closed_board_and_context(sim_board):
    b = sim_board()
    with b:
        assert not b.closed and b.fileno() >= 0
    assert b.closed
    b.close()
    for call in (lambda: b.read_reg(0), lambda: b.capture([1], 16), lambda: b.setup(), b.fileno):
        with pytest.raises(ValueError, match="closed"):
            call()
    with pytest.raises(FileNotFoundError):
        zentu.Board("/nonexistent/sis8300-0")


def test_another_thread_runs_during_a_capture(sim_board):
    b = sim_board(external_trigger=0.6)
    b.setup(exttrig=True)
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    t = threading.Thread(target=tick)
    t.start()
    try:
        t0 = time.monotonic()
        b.capture([1], 1024, timeout=5)
        t1 = time.monotonic()
    finally:
        done.set()
        t.join()
    assert t1 - t0 >= 0.5
    during = [x for x in ticks if t0 < x < t1]
    assert len(during) >= 10
