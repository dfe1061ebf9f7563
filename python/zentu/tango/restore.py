"""The settings restored at start and Init, and the setup they name applied, in a thread of the server's own.

Under a database the memorized settings are read; without one nothing is
stored and the device stays in STANDBY with the defaults, as after a start.
A setup is applied only when one was stored (a Setup, or a setup attribute
written), so that a new device does not touch its board until asked.
"""

from __future__ import annotations

import threading
import time

import tango
from tango import DevState

from .memory import stored_settings
from .settings import StepFailed
from .settings_attrs import FIELD_OF_SETTING, SETTING_ATTRIBUTES, SETUP_ATTRIBUTES, show_settings

CHECK_OF_SETTING = {row[0]: row[7] for row in SETTING_ATTRIBUTES}


def start_restoring(device, pipeline) -> threading.Thread:
    device.change_state(DevState.INIT, f"Using {device.where}; restoring the stored settings")
    thread = threading.Thread(target=_restore, args=(device, pipeline), name="stored settings", daemon=True)
    thread.start()
    return thread


def _restore(device, pipeline):
    with tango.EnsureOmniThread():
        # At start the device is TANGO's once the server has made them all.
        while tango.Util.instance().is_svr_starting() and device.restoring_for(pipeline):
            time.sleep(0.05)
        try:
            stored = stored_settings(device.get_name())
            for name, value in stored.items():
                try:
                    CHECK_OF_SETTING[name](value)
                except (TypeError, ValueError) as e:
                    raise StepFailed("BAD_SETTING", f"the memorized {name}: {e}")
        except (ValueError, tango.DevFailed, StepFailed) as e:
            failed = e if isinstance(e, StepFailed) else StepFailed(
                "BAD_SETTING", str(e) if isinstance(e, ValueError) else e.args[0].desc)
            with device.monitor_held():
                if device.restoring_for(pipeline):
                    device.change_state(DevState.FAULT, f"{failed.reason}: {failed.text}")
            return
        with device.monitor_held():
            if not device.restoring_for(pipeline):
                return
            for name, value in stored.items():
                setattr(device.settings, FIELD_OF_SETTING[name], value)
            show_settings(device, device.settings)
            if not any(name in stored for name in SETUP_ATTRIBUTES):
                device.change_state(DevState.STANDBY, f"Using {device.where}; not set up (run Setup)")
                return
            device.change_state(DevState.INIT, f"Using {device.where}; setting up as stored")
            try:
                device.setup(device.settings.setup())
            except StepFailed as e:
                if device.restoring_for(pipeline):
                    device.change_state(DevState.FAULT, f"{e.reason}: the stored setup: {e.text}")
