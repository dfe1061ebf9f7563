"""Each channel's figures of the last capture as scalars (SNR3, ToneLevel3, ...), for forms and archiving.

A channel that was not in the last capture, or a figure the analysis
claims none of, reads NaN (Clipped: 0) of INVALID quality; a channel that
clipped reads ALARM.  ToneLevelN's and ClippedN's max_alarm let TANGO's
own check raise ALARM too (at -0.1 dBFS and above; at 1 clipped sample).
"""

from __future__ import annotations

import math
from typing import Optional

import tango
from tango import AttrQuality, AttrWriteType

from .properties import attribute_properties
from .results import Result
from .settings import CHANNELS

# (prefix, ChannelAnalysis field, TANGO type, unit, label, format, description, max_alarm)
SCALARS = [
    ("SNR", "snr_db", tango.DevDouble, "dB", "Ch {n} SNR", "%.2f",
     "Signal-to-noise ratio of channel {n}'s strongest tone", ""),
    ("ENOB", "enob", tango.DevDouble, "bit", "Ch {n} ENOB", "%.2f",
     "Effective number of bits of channel {n}, from SINAD", ""),
    ("Tone", "tone_hz", tango.DevDouble, "Hz", "Ch {n} tone", "%.2f",
     "Frequency of channel {n}'s strongest tone", ""),
    ("ToneLevel", "dbfs", tango.DevDouble, "dB", "Ch {n} tone level (dBFS)", "%.2f",
     "Level of channel {n}'s strongest tone, in dB of full scale", "-0.1"),
    ("Clipped", "clipped", tango.DevLong, "", "Ch {n} clipped samples", "%d",
     "Samples of channel {n} at -32768 or 32767", "1"),
]
FIELD_OF_PREFIX = {row[0]: row[1] for row in SCALARS}
NAMES = [f"{row[0]}{n}" for row in SCALARS for n in range(1, CHANNELS + 1)]


def split_name(name: str) -> tuple[str, int]:
    prefix = name.rstrip("0123456789")
    return prefix, int(name[len(prefix):])


def add_channel_scalars(device, read_method):
    for prefix, _, dtype, unit, label, fmt, doc, max_alarm in SCALARS:
        for n in range(1, CHANNELS + 1):
            a = tango.Attr(f"{prefix}{n}", dtype, AttrWriteType.READ)
            a.set_default_properties(attribute_properties(
                label.format(n=n), unit, doc.format(n=n) + " in the last capture (INVALID when it was not in it)",
                fmt, max_alarm))
            device.add_attribute(a, r_meth=read_method)


def channel_scalar(r: Optional[Result], name: str) -> tuple[float, AttrQuality]:
    """The value and quality of a per-channel scalar in r."""
    prefix, n = split_name(name)
    clipped = prefix == "Clipped"
    if r is None or n not in r.row_of_channel:
        return (0 if clipped else math.nan), AttrQuality.ATTR_INVALID
    a = r.analyses[r.row_of_channel[n]]
    value = getattr(a, FIELD_OF_PREFIX[prefix])
    if value is None:
        return math.nan, AttrQuality.ATTR_INVALID
    return value, (AttrQuality.ATTR_ALARM if a.clipped else AttrQuality.ATTR_VALID)
