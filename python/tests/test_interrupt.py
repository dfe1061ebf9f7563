"""Board.interrupt: another thread ends a capture that waits for the board."""

import threading
import time

import pytest


def test_interrupt_ends_a_waiting_capture_and_the_board_stays_usable(sim_board):
    b = sim_board(external_trigger="never")
    b.setup(exttrig=True)
    errors = []

    def capture():
        try:
            b.capture([1], 1024, timeout=30)
        except BaseException as e:  # noqa: B902  (the test looks at it)
            errors.append((e, time.monotonic()))

    t = threading.Thread(target=capture)
    t.start()
    time.sleep(0.3)
    assert t.is_alive()
    asked = time.monotonic()
    b.interrupt()
    t.join(10)
    assert not t.is_alive()
    (e, when), = errors
    assert isinstance(e, InterruptedError) and "interrupted" in str(e)
    assert when - asked < 1.0
    # While on, a capture ends before it touches the board.
    assert b.interrupting
    with pytest.raises(InterruptedError):
        b.capture([1], 16)
    b.interrupt(False)
    b.setup()
    assert b.capture([1], 1024).shape == (1, 1024)
