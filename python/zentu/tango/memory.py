"""The settings TANGO memorized in the database: each attribute's property __value, as TANGO writes it."""

from __future__ import annotations

from typing import Optional

import tango

from .settings import Settings
from .settings_attrs import FIELD_OF_SETTING, SETTING_ATTRIBUTES, TYPE_OF_SETTING

MEMORIZED = "__value"


def _text(value) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    return repr(value) if isinstance(value, float) else str(value)


def _value(dtype, text: str):
    if dtype is bool:
        if text.strip().lower() not in ("true", "false", "1", "0"):
            raise ValueError(f"not true or false: {text!r}")
        return text.strip().lower() in ("true", "1")
    return dtype(text)


def database() -> Optional[tango.Database]:
    return tango.Util.instance().get_database() if tango.Util._UseDb else None


def stored_settings(device_name: str) -> dict:
    """The memorized settings as {attribute: value}; ValueError naming one that does not read."""
    db = database()
    if db is None:
        return {}
    props = db.get_device_attribute_property(device_name, [row[0] for row in SETTING_ATTRIBUTES])
    out = {}
    for name, p in props.items():
        texts = p.get(MEMORIZED)
        if texts:
            try:
                out[name] = _value(TYPE_OF_SETTING[name], texts[0])
            except ValueError as e:
                raise ValueError(f"{name}'s memorized value: {e}")
    return out


def store_settings(device_name: str, settings: Settings, names) -> None:
    """The settings named memorized, as a client's write would leave them."""
    db = database()
    if db is not None:
        db.put_device_attribute_property(
            device_name, {n: {MEMORIZED: [_text(getattr(settings, FIELD_OF_SETTING[n]))]} for n in names})
