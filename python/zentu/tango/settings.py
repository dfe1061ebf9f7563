"""The JSON arguments of Setup and Capture: read, checked, and the failures of a step."""

from __future__ import annotations

import dataclasses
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


def check_setup(cfg: dict) -> dict:
    """A Setup's settings checked as the planner and the board check them, before either is asked."""
    try:
        for key in ("fin", "bw") + (("fout",) if cfg["fout"] is not None else ()):
            zentu.plan_argument(key, cfg[key])
        zentu.check_ratio(cfg["ratio"])
    except (TypeError, ValueError) as e:
        raise refused(f"Setup: {e}")
    if cfg["fout"] is not None and cfg["onboard"]:
        raise refused("Setup: fout and onboard exclude each other")
    return cfg


def setup_settings(text: str, settings: Settings) -> dict:
    """Setup's argument: the keys given, checked for their JSON types, and the defaults of the others;
    without keys, the settings'."""
    given = json_object(text, SETUP_KEYS, "Setup")
    out = dict(SETUP_DEFAULTS) if given else settings.setup()
    for key, value in given.items():
        flag = isinstance(out[key], bool)
        if (flag and not isinstance(value, bool)) or (not flag and (
                isinstance(value, bool) or not isinstance(value, (int, float)))):
            raise refused(f"Setup: {key}: {'true or false' if flag else 'a number'}, not {json.dumps(value)}")
        out[key] = value
    return check_setup(out)


def check_samples(samples) -> int:
    if isinstance(samples, bool) or not isinstance(samples, int) or not 16 <= samples <= MAX_SAMPLES or samples % 16:
        raise ValueError(f"samples: a multiple of 16 from 16 to {MAX_SAMPLES}, not {samples!r}")
    return samples


def check_timeout(timeout) -> float:
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not 0 < timeout <= 3600:
        raise ValueError(f"timeout: seconds, more than 0 and at most 3600, not {timeout!r}")
    return float(timeout)


def capture_settings(text: str, settings: Settings) -> tuple[str, list[int], int, float]:
    """Capture's argument as (channel string, channels, samples, timeout); a key not given is the settings'."""
    cfg = json_object(text, CAPTURE_KEYS, "Capture")
    given = cfg.get("channels", settings.channel_list)
    try:
        # The tools' channel lists, with their words for a refusal.
        channels = zentu.channel_list(given)
        samples = check_samples(cfg.get("samples", settings.sample_count))
        timeout = check_timeout(cfg.get("timeout", settings.timeout))
    except (TypeError, ValueError) as e:
        raise refused(f"Capture: {e}")
    return (given if isinstance(given, str) else ",".join(map(str, channels))), channels, samples, timeout


CLOCK_SOURCES = ("onboard", "si5326")
DEFAULT_FOUT_HZ = 125e6


def check_clock_source(source: str) -> str:
    if source not in CLOCK_SOURCES:
        raise ValueError(f"clock source: \"onboard\" or \"si5326\", not {json.dumps(source)}")
    return source


@dataclasses.dataclass
class Settings:
    """What an empty Setup and Capture use, and continuous mode repeats: the settings attributes."""

    clock_source: str = "onboard"
    fout: float = DEFAULT_FOUT_HZ
    fin: float = SETUP_DEFAULTS["fin"]
    bandwidth: float = 0.0
    wideband: bool = False
    ratio: int = 1
    external_trigger: bool = False
    channel_list: str = f"1-{CHANNELS}"
    sample_count: int = DEFAULT_SAMPLES
    timeout: float = DEFAULT_TIMEOUT_S

    def setup(self) -> dict:
        """As Setup's argument."""
        si5326 = self.clock_source == "si5326"
        return {"fout": self.fout if si5326 else None, "onboard": not si5326, "fin": self.fin, "bw": self.bandwidth,
                "wideband": self.wideband, "ratio": self.ratio, "exttrig": self.external_trigger}

    def take_setup(self, cfg: dict) -> None:
        """The settings of a Setup that went through; fout is kept for an on-board setup."""
        if cfg["fout"] is not None:
            self.clock_source, self.fout = "si5326", float(cfg["fout"])
        else:
            self.clock_source = "onboard"
        self.fin, self.bandwidth, self.wideband = float(cfg["fin"]), float(cfg["bw"]), bool(cfg["wideband"])
        self.ratio, self.external_trigger = int(cfg["ratio"]), bool(cfg["exttrig"])

    def capture(self) -> tuple[list[int], int, float]:
        return zentu.channel_list(self.channel_list), self.sample_count, self.timeout

    def take_capture(self, channel_list: str, samples: int, timeout: float) -> None:
        self.channel_list, self.sample_count, self.timeout = channel_list, samples, timeout
