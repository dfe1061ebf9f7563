"""The library's messages on TANGO's log streams.

zentu sends what the library writes to the logging logger "zentu", in the
thread of the call.  Here they go to the log streams of the device whose
call it was (a thread-local set while a device uses the board or the
planner), else to every device of the server; nothing reaches the server's
standard output or error.  Levels: DEBUG to debug_stream, INFO (the
library's standard output) to info_stream, WARNING (its standard error) to
warn_stream, ERROR and above to error_stream.
"""

from __future__ import annotations

import contextlib
import logging
import threading

LIBRARY_LOGGER = "zentu"


def _stream_of(device, level: int):
    if level >= logging.ERROR:
        return device.error_stream
    if level >= logging.WARNING:
        return device.warn_stream
    if level >= logging.INFO:
        return device.info_stream
    return device.debug_stream


class LibraryMessages(logging.Handler):
    """The handler of the logger "zentu" in a server: records to devices' log streams."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self._calling_device = threading.local()
        self._devices_lock = threading.Lock()
        self._devices: list = []

    def attach(self, device):
        with self._devices_lock:
            self._devices.append(device)

    def detach(self, device):
        with self._devices_lock:
            if device in self._devices:
                self._devices.remove(device)

    @contextlib.contextmanager
    def calls_of(self, device):
        """Messages of the library calls in this block are device's."""
        previous = getattr(self._calling_device, "device", None)
        self._calling_device.device = device
        try:
            yield
        finally:
            self._calling_device.device = previous

    def emit(self, record: logging.LogRecord):
        try:
            text = record.getMessage()
            device = getattr(self._calling_device, "device", None)
            if device is not None:
                targets = [device]
            else:
                with self._devices_lock:
                    targets = list(self._devices)
            for target in targets:
                # "%s": the streams format their first argument with the rest.
                _stream_of(target, record.levelno)("%s", text)
        except Exception:  # noqa: B902  (logging's own report of a failed handler)
            self.handleError(record)


_handler_lock = threading.Lock()
_handler = None


def library_messages() -> LibraryMessages:
    """This process's handler, installed on the logger "zentu" at the first call."""
    global _handler
    with _handler_lock:
        if _handler is None:
            _handler = LibraryMessages()
            logger = logging.getLogger(LIBRARY_LOGGER)
            logger.addHandler(_handler)
            logger.setLevel(logging.DEBUG)
            # Not on to the root logger, whose last resort is standard error.
            logger.propagate = False
        return _handler
