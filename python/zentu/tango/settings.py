"""The JSON arguments of Setup and Capture: read, checked, and the failures of a step."""

from __future__ import annotations

import json

import zentu

CHANNELS = 10
# Per channel: 2 MiB of int16, which omniORB's default message limit carries.
MAX_SAMPLES = 1 << 19
DEFAULT_SAMPLES = 16384
DEFAULT_TIMEOUT_S = 10.0
SETUP_KEYS = {"fout", "onboard", "fin", "bw", "wideband", "ratio", "exttrig"}
CAPTURE_KEYS = {"channels", "samples", "timeout"}
# The settings of a Setup that names none of them.
SETUP_DEFAULTS = {"fout": None, "onboard": False, "fin": 100e6, "bw": 0, "wideband": False, "ratio": 1,
                  "exttrig": False}


class StepFailed(Exception):
    """A failed step: reason (PLAN_FAILED, ...), text, and whether it puts the device in FAULT."""

    def __init__(self, reason: str, text: str, fault: bool = True):
        super().__init__(text)
        self.reason, self.text, self.fault = reason, text, fault


def refused(text: str) -> StepFailed:
    """An argument refused before the board is asked: no FAULT."""
    return StepFailed("BAD_ARGUMENT", text, fault=False)


def json_object(text: str, keys: set[str], what: str) -> dict:
    """The JSON object of a command's argument (blank: {}), naming only keys."""
    try:
        cfg = json.loads(text) if text.strip() else {}
    except ValueError as e:
        raise refused(f"{what}: not JSON: {e}")
    except RecursionError:
        raise refused(f"{what}: not JSON this server reads: nested too deeply")
    if not isinstance(cfg, dict):
        raise refused(f"{what}: a JSON object is wanted")
    unknown = set(cfg) - keys
    if unknown:
        raise refused(f"{what}: unknown keys {sorted(unknown)} (known: {sorted(keys)})")
    return cfg


def setup_settings(text: str) -> dict:
    """Setup's argument: the keys given, checked for their JSON types, and the defaults of the others."""
    out = dict(SETUP_DEFAULTS)
    for key, value in json_object(text, SETUP_KEYS, "Setup").items():
        flag = isinstance(out[key], bool)
        if (flag and not isinstance(value, bool)) or (not flag and (
                isinstance(value, bool) or not isinstance(value, (int, float)))):
            raise refused(f"Setup: {key}: {'true or false' if flag else 'a number'}, not {json.dumps(value)}")
        out[key] = value
    return out


def capture_settings(text: str, last: tuple[list[int], int, float]) -> tuple[list[int], int, float]:
    """Capture's argument as (channels, samples, timeout); a key not given keeps its last value."""
    cfg = json_object(text, CAPTURE_KEYS, "Capture")
    last_channels, last_samples, last_timeout = last
    try:
        # The tools' channel lists, with their words for a refusal.
        channels = zentu.channel_list(cfg.get("channels", last_channels))
        samples = cfg.get("samples", last_samples)
        timeout = cfg.get("timeout", last_timeout)
        if (isinstance(samples, bool) or not isinstance(samples, int) or not 16 <= samples <= MAX_SAMPLES
                or samples % 16):
            raise ValueError(f"samples: a multiple of 16 from 16 to {MAX_SAMPLES}, not {samples!r}")
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not 0 < timeout <= 3600:
            raise ValueError(f"timeout: seconds, more than 0 and at most 3600, not {timeout!r}")
    except (TypeError, ValueError) as e:
        raise refused(f"Capture: {e}")
    return channels, samples, float(timeout)
