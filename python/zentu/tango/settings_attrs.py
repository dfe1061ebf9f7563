"""The settings as writable, memorized attributes: what an empty Setup and Capture use.

TANGO memorizes what a client writes; the server restores the settings
itself (restore.py), so the attributes are not hardware-memorized: TANGO
would call the write methods while the device starts.
"""

from __future__ import annotations

import tango
from tango import AttrWriteType
from tango.server import Device, DeviceMeta, attribute

import zentu

from .settings import MAX_SAMPLES, Settings, check_clock_source, check_samples, check_timeout, refused


def _plan_argument(key: str):
    def check(v: float) -> float:
        zentu.plan_argument(key, v)
        return v
    return check


def _channel_list(v: str) -> str:
    zentu.channel_list(v)
    return v


# (attribute, Settings field, type, label, unit, format, description, check)
SETTING_ATTRIBUTES = [
    ("ClockSource", "clock_source", str, "Clock source", "", "%s",
     'The digitizer clock\'s source: "onboard" (the 250 MHz oscillator) or "si5326" (a plan from Fin to Fout)',
     check_clock_source),
    ("Fout", "fout", float, "Si5326 output", "Hz", "%.0f", "The Si5326's output wanted (ClockSource si5326)",
     _plan_argument("fout")),
    ("Fin", "fin", float, "Si5326 reference", "Hz", "%.0f", "The Si5326's reference frequency",
     _plan_argument("fin")),
    ("Bandwidth", "bandwidth", float, "Si5326 loop bandwidth", "Hz", "%.0f",
     "The Si5326's loop bandwidth wanted (0: the planner's choice, the narrowest)", _plan_argument("bw")),
    ("Wideband", "wideband", bool, "Wideband loop", "", "%d", "Plan for the wideband (Si5325) loop", bool),
    ("Ratio", "ratio", int, "AD9510 ratio", "", "%d", "The AD9510's division of the clock: 1 or even 2 to 32",
     zentu.check_ratio),
    ("ExternalTrigger", "external_trigger", bool, "External trigger", "", "%d",
     "Captures wait for the external trigger", bool),
    ("ChannelList", "channel_list", str, "Channels to capture", "", "%s",
     'The channels of a capture, as the tools read them ("1-4,7")', _channel_list),
    ("SampleCount", "sample_count", int, "Samples per channel", "", "%d",
     f"Samples per channel of a capture: a multiple of 16 from 16 to {MAX_SAMPLES}", check_samples),
    ("Timeout", "timeout", float, "Capture timeout", "s", "%.1f", "How long a capture waits for its samples",
     check_timeout),
]
SETUP_ATTRIBUTES = ("ClockSource", "Fout", "Fin", "Bandwidth", "Wideband", "Ratio", "ExternalTrigger")
FIELD_OF_SETTING = {row[0]: row[1] for row in SETTING_ATTRIBUTES}
TYPE_OF_SETTING = {row[0]: row[2] for row in SETTING_ATTRIBUTES}


def _methods(name: str, field: str, check):
    def read(self):
        return getattr(self.settings, field)

    def write(self, value):
        try:
            value = check(value)
        except (TypeError, ValueError) as e:
            f = refused(f"{name}: {e}")
            tango.Except.throw_exception(f.reason, f.text, f"ZentuDigitizer.{name}")
        setattr(self.settings, field, value)

    read.__name__, write.__name__ = f"read_{name}", f"write_{name}"
    return read, write


def _namespace() -> dict:
    ns = {"__doc__": "The settings attributes of ZentuDigitizer.", "__module__": __name__}
    for name, field, dtype, label, unit, fmt, doc, check in SETTING_ATTRIBUTES:
        read, write = _methods(name, field, check)
        ns[read.__name__], ns[write.__name__] = read, write
        ns[name] = attribute(name=name, dtype=dtype, access=AttrWriteType.READ_WRITE, memorized=True,
                             hw_memorized=False, label=label, unit=unit, format=fmt, doc=doc, fget=read, fset=write)
    return ns


SettingsDevice = DeviceMeta("SettingsDevice", (Device,), _namespace())


def show_settings(device, settings: Settings, names=None):
    """The settings as the attributes' set points (monitor held)."""
    for name in names or FIELD_OF_SETTING:
        device.get_device_attr().get_w_attr_by_name(name).set_write_value(getattr(settings, FIELD_OF_SETTING[name]))
