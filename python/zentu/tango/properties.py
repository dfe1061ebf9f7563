"""The default properties of the device's dynamic attributes (a site may override them in the database)."""

from __future__ import annotations

import tango


def attribute_properties(label: str, unit: str, description: str, fmt: str = "", max_alarm: str = "",
                         display_unit: str = "") -> tango.UserDefaultAttrProp:
    p = tango.UserDefaultAttrProp()
    p.set_label(label)
    p.set_unit(unit)
    p.set_description(description)
    if fmt:
        p.set_format(fmt)
    if max_alarm:
        p.set_max_alarm(max_alarm)
    if display_unit:
        p.set_display_unit(display_unit)
    return p
