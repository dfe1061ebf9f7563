"""zentu.tango: the board as a TANGO device of class ZentuDigitizer (PyTango).

    zentu-tango INSTANCE [TANGO options]
    zentu-tango test -nodb -port 10000 -dlist sis8300/digitizer/1

Under a TANGO database the device property DevicePath names the board's
device file, or Simulated = true asks for an embedded simulated board
(zentu.sim.Board); with neither the device is in FAULT.  Without a database
the board is $ZENTU_DEVICE, else the first ${ZENTU_DEVICE_DIR:-/dev}/sis8300-N
there is, else a simulated board; Status says which.  Commands: Setup (JSON),
Capture (JSON), Info, Stop.  Every capture is analysed with zentu.analyse
and pushes change events.  docs/tango.md has
the rest.

    device    the device class: its attributes and commands
    pipeline  the board's users: Capture's reads, continuous mode, Stop, shutdown
    settings  Setup's and Capture's JSON arguments
    settings_attrs, memory, restore
              the settings as memorized attributes, as the database keeps
              them, and restored at start and Init
    channel_attrs, properties
              each channel's figures as scalars; labels, units, alarms
    results   a capture and its analysis as attributes and replies
    board     the board served: found, opened, or simulated
    info      Info's facts of the board
    logs      the library's messages on the devices' TANGO log streams
    server    the process: omniORB's socket folder and TANGO's loop
    gather    a client's shots of many devices at once into one NeXus file (shot_file)
"""

__all__ = ["ZentuDigitizer", "main"]


# The server's modules only when asked for: a client of zentu.tango.gather
# needs PyTango and h5py, not the server.
def __getattr__(name):
    if name == "ZentuDigitizer":
        from .device import ZentuDigitizer
        return ZentuDigitizer
    if name == "main":
        from .server import main
        return main
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
