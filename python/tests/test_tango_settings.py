"""zentu-tango's settings attributes, per-channel scalars, axes, attribute properties and events, without a database."""

import json
import threading
import time
from fractions import Fraction

import numpy as np
import pytest
import tango

import zentu
from test_tango import TONES, board, reason, server, servers  # noqa: F401  (fixtures)

Q = tango.AttrQuality

DEFAULTS = {"ClockSource": "onboard", "Fout": 125e6, "Fin": 100e6, "Bandwidth": 0.0, "Wideband": False, "Ratio": 1,
            "ExternalTrigger": False, "ChannelList": "1-10", "SampleCount": 16384, "Timeout": 10.0}


def settings(d) -> dict:
    """Each setting's read value, checked equal to its set point."""
    out = {}
    for name in DEFAULTS:
        a = d.read_attribute(name)
        assert a.value == a.w_value, name
        out[name] = a.value
    return out


def test_settings_read_write_and_refusals(board, server):
    # A 25 MHz reference, which the settings must name for the Si5326 to lock.
    d = server(board(fin=25e6)).dev
    assert settings(d) == DEFAULTS
    written = {"ClockSource": "si5326", "Fout": 250e6, "Fin": 25e6, "Bandwidth": 0.0, "Wideband": False, "Ratio": 2,
               "ExternalTrigger": False, "ChannelList": "2-3,1", "SampleCount": 4096, "Timeout": 5.0}
    for name, value in written.items():
        d.write_attribute(name, value)
    assert settings(d) == written
    for name, value, text in [
            ("ClockSource", "pll", 'ClockSource: clock source: "onboard" or "si5326", not "pll"'),
            ("Fout", 1.5e6 + 0.5, "Fout: fout must be a whole number of hertz, not 1500000.5"),
            ("Fout", 0.0, "Fout: fout must be at least 1 Hz and below 2**64, not 0"),
            ("Fin", 5e9, "Fin: fin must be from 1 to 4294967295 Hz, not 5000000000"),
            ("Bandwidth", -1.0, "Bandwidth: bw must be from 0 to 4294967295 Hz, not -1"),
            ("Ratio", 3, "Ratio: ratio must be 1 or even from 2 to 32, not 3"),
            ("Ratio", 34, "Ratio: ratio must be 1 or even from 2 to 32, not 34"),
            ("ChannelList", "1-", "ChannelList: channels: not a channel list: 1- (try 1-4,7)"),
            ("ChannelList", "11", None),
            ("SampleCount", 17, "SampleCount: samples: a multiple of 16 from 16 to 524288, not 17"),
            ("SampleCount", 1 << 20, "SampleCount: samples: a multiple of 16 from 16 to 524288, not 1048576"),
            ("Timeout", 0.0, "Timeout: timeout: seconds, more than 0 and at most 3600, not 0.0")]:
        with pytest.raises(tango.DevFailed) as e:
            d.write_attribute(name, value)
        if text is None:
            # The tools' own words for a channel list.
            with pytest.raises(ValueError) as want:
                zentu.channel_list(value)
            text = f"ChannelList: {want.value}"
        assert (reason(e), e.value.args[0].desc) == ("BAD_ARGUMENT", text)
        # Refused: the setting, its set point and the state stay.
        assert d.state() == tango.DevState.STANDBY
    assert settings(d) == written

    # Empty Setup and Capture use the settings.
    answer = json.loads(d.Setup(""))
    fclk = zentu.plan(25e6, 250e6).fout / 2
    assert Fraction(answer["sample_rate"]) == fclk and d.state() == tango.DevState.ON
    summary = json.loads(d.Capture("{}"))
    assert [c["channel"] for c in summary["channels"]] == [2, 3, 1] and summary["samples"] == 4096

    # The JSON forms' values become the settings; keys not given are the defaults (Setup) or the settings (Capture).
    d.Setup(json.dumps({"onboard": True, "ratio": 4}))
    d.Capture(json.dumps({"channels": [5, 4], "samples": 1024}))
    assert settings(d) == {**DEFAULTS, "Fout": 250e6, "Ratio": 4, "ChannelList": "5,4", "SampleCount": 1024,
                           "Timeout": 5.0}
    d.Setup(json.dumps({"fout": 125e6, "fin": 25e6}))
    d.Capture(json.dumps({"channels": "1-2,7", "timeout": 2}))
    assert settings(d) == {**DEFAULTS, "ClockSource": "si5326", "Fin": 25e6,
                           "ChannelList": "1-2,7", "SampleCount": 1024, "Timeout": 2.0}
    # A refused JSON form changes no setting.
    for cmd, arg in [(d.Setup, '{"ratio": 3}'), (d.Capture, '{"channels": [1], "samples": 17}')]:
        with pytest.raises(tango.DevFailed):
            cmd(arg)
    assert settings(d)["Ratio"] == 1 and settings(d)["ChannelList"] == "1-2,7"

    # Init without a database: nothing was stored, the defaults and STANDBY come back.
    d.Init()
    assert d.state() == tango.DevState.STANDBY and d.status().endswith("; not set up (run Setup)")
    assert settings(d) == DEFAULTS


def test_per_channel_scalars_axes_and_alarms(board, server):
    # Channel 4 at full scale clips.
    d = server(board(tone=[*TONES, (4, 3e6, 40000)])).dev
    assert d.read_attribute("SNR1").quality == Q.ATTR_INVALID and d.SNR1 is None
    assert d.read_attribute("Time").value is None and d.read_attribute("Frequency").value is None
    d.Setup(json.dumps({"fout": 123456789}))
    summary = json.loads(d.Capture(json.dumps({"channels": [3, 1, 4], "samples": 2048})))
    by_channel = {c["channel"]: c for c in summary["channels"]}
    for n in range(1, 11):
        for name, key in [("SNR", "snr_db"), ("ENOB", "enob"), ("Tone", "tone_hz"), ("ToneLevel", "dbfs"),
                          ("Clipped", "clipped")]:
            a = d.read_attribute(f"{name}{n}")
            if n not in by_channel:
                assert a.quality == Q.ATTR_INVALID, a.name
                continue
            assert a.value == by_channel[n][key], a.name
            assert a.quality == (Q.ATTR_ALARM if n == 4 else Q.ATTR_VALID), a.name
    assert d.Clipped4 > 0 and d.Clipped1 == 0
    for name in ("Clipped", "ToneLevel", "Clipped4", "ToneLevel4", "SNR4"):
        assert d.read_attribute(name).quality == Q.ATTR_ALARM, name
    assert d.read_attribute("SNR").quality == Q.ATTR_VALID
    assert d.state() == tango.DevState.ALARM

    rate = Fraction(d.SampleRateFraction)
    t, f = d.read_attribute("Time").value, d.read_attribute("Frequency").value
    assert t.shape == (2048,) and f.shape == (1025,) and d.read_attribute("Spectrum1").value.shape == (1025,)
    np.testing.assert_array_equal(t, [float(k / rate) for k in range(2048)])
    np.testing.assert_array_equal(f, [float(k * rate / 2048) for k in range(1025)])


def test_attribute_properties(board, server):
    d = server(board()).dev
    want = {
        "SampleRate": ("Sample rate", "Hz", "%.0f"), "Channel3": ("Ch 3", "counts", "%d"),
        "Spectrum3": ("Ch 3 spectrum (dBFS)", "dB", "%.2f"), "SNR3": ("Ch 3 SNR", "dB", "%.2f"),
        "ENOB3": ("Ch 3 ENOB", "bit", "%.2f"), "Tone3": ("Ch 3 tone", "Hz", "%.2f"),
        "ToneLevel3": ("Ch 3 tone level (dBFS)", "dB", "%.2f"), "Clipped3": ("Ch 3 clipped samples", "", "%d"),
        "ToneLevel": ("Tone level (dBFS)", "dB", "%.2f"), "SNR": ("SNR", "dB", "%.2f"),
        "Time": ("Time", "s", "%.9f"), "Frequency": ("Frequency", "Hz", "%.0f"),
        "Fout": ("Si5326 output", "Hz", "%.0f"), "Timeout": ("Capture timeout", "s", "%.1f"),
        "ChannelList": ("Channels to capture", "", "%s")}
    for name, props in want.items():
        c = d.get_attribute_config(name)
        assert (c.label, c.unit, c.format) == props, name
    assert d.get_attribute_config("ToneLevel7").alarms.max_alarm == "-0.1"
    assert d.get_attribute_config("Clipped7").alarms.max_alarm == "1"
    # Every attribute has a label of its own, a description, and no unit Taurus cannot read.
    for c in d.attribute_list_query():
        if c.name in ("State", "Status"):
            continue
        assert c.label != c.name or c.name in ("Time", "Frequency", "Captures", "SNR", "ENOB", "SFDR", "THD",
                                                "SINAD", "Tone"), c.name
        assert c.description and "No description" not in c.description, c.name
        assert c.unit in ("", "Hz", "s", "dB", "bit", "counts"), (c.name, c.unit)
        assert c.format != "Not specified", c.name


def test_archive_events_and_continuous_set_point(board, server):
    d = server(board(tone=TONES)).dev
    assert d.read_attribute("Continuous").w_value is False and not d.Continuous
    d.Setup("{}")
    d.write_attribute("ChannelList", "1,2")
    d.write_attribute("SampleCount", 1024)
    got, lock = {}, threading.Lock()

    def on_event(ev):
        if not ev.err:
            with lock:
                got.setdefault(ev.attr_value.name.lower(), []).append((ev.attr_value.value, ev.attr_value.quality))

    names = ("SNR1", "Captures", "Continuous", "Clipped")
    eids = [d.subscribe_event(n, tango.EventType.ARCHIVE_EVENT, on_event) for n in names]
    try:
        d.Capture("")
        d.Capture("")
        d.Continuous = True
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and d.Captures < 5:
            time.sleep(0.05)
        d.Stop()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and [v for v, _ in got.get("continuous", [])][-1:] != [False]:
            time.sleep(0.05)
    finally:
        for eid in eids:
            d.unsubscribe_event(eid)
    # The value at subscription, then one per capture.
    assert [v for v, _ in got["captures"][:3]] == [0, 1, 2], got["captures"]
    assert got["snr1"][0][0] is None and got["snr1"][0][1] == Q.ATTR_INVALID
    assert len(got["snr1"]) >= 3 and got["snr1"][-1] == (d.SNR1, Q.ATTR_VALID)
    assert [v for v, _ in got["continuous"]][-1] is False
    # Ended by Stop: the read value and the set point are False.
    a = d.read_attribute("Continuous")
    assert (a.value, a.w_value) == (False, False) and d.state() == tango.DevState.ON
