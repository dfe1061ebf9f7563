"""zentu.channel_list: the command line's channel lists, from Python, and Board.capture's."""

import numpy as np
import pytest

import zentu


@pytest.mark.parametrize("value, channels", [
    ("1-4,7", [1, 2, 3, 4, 7]),
    ("4-1", [4, 3, 2, 1]),
    ("10", [10]),
    ("7,1-3", [7, 1, 2, 3]),
    ([2, 1], [2, 1]),
    ((10, 9, 1), [10, 9, 1]),
    (range(1, 4), [1, 2, 3]),
    ([np.int64(3), np.uint8(1)], [3, 1]),
    (np.array([5, 6], np.int16), [5, 6]),
])
def test_lists_taken(value, channels):
    got = zentu.channel_list(value)
    assert got == channels and all(type(c) is int for c in got)


# The kit's words, as zentu-acq prints them after "--channels: ".
@pytest.mark.parametrize("value, message", [
    ("1-", "not a channel list: 1- (try 1-4,7)"),
    ("1,", "not a channel list: 1, (try 1-4,7)"),
    ("1,1", "channel 1 is named twice: 1,1"),
    ("1-4,3", "channel 3 is named twice: 1-4,3"),
    ("0", "channel 0 is outside 1 to 10: 0"),
    ("11", "channel 11 is outside 1 to 10: 11"),
    ("9-11", "channel 11 is outside 1 to 10: 9-11"),
    ("", "not a channel list:  (try 1-4,7)"),
    (" 1", "not a channel list:  1 (try 1-4,7)"),
    ([], "not a channel list: no channels (try 1-4,7)"),
    ([2, 1, 2], "channel 2 is named twice: 2,1,2"),
    ([0], "channel 0 is outside 1 to 10: 0"),
    ([-1], "channel -1 is outside 1 to 10: -1"),
    ([np.int64(11)], "channel 11 is outside 1 to 10: 11"),
    ([1, 2**70], f"a channel is outside 1 to 10: 1,{2**70}"),
])
def test_lists_refused_in_the_kits_words(value, message):
    with pytest.raises(ValueError) as e:
        zentu.channel_list(value)
    assert str(e.value) == "channels: " + message


@pytest.mark.parametrize("value, message", [
    ([True], "channels: channel numbers are ints, not bool"),
    ([1, 2.0], "channels: channel numbers are ints, not float"),
    ([1, "2"], "channels: channel numbers are ints, not str"),
    (5, 'channels must be a channel list such as "1-4,7" or a sequence of channel numbers, not int'),
    (b"1-4", 'channels must be a channel list such as "1-4,7" or a sequence of channel numbers, not bytes'),
    ({1, 2}, 'channels must be a channel list such as "1-4,7" or a sequence of channel numbers, not set'),
    (None, 'channels must be a channel list such as "1-4,7" or a sequence of channel numbers, not NoneType'),
])
def test_what_is_no_list_is_a_type_error(value, message):
    with pytest.raises(TypeError) as e:
        zentu.channel_list(value)
    assert str(e.value) == message


def test_capture_takes_the_same_lists(sim_board):
    b = sim_board(tone=[(1, 5e6, 10000), (2, 1e6, 20000), (3, 7e6, 3000)])
    b.setup()
    by_numbers = b.capture([3, 2, 1], 1024)
    assert np.array_equal(b.capture("3-1", 1024), by_numbers)
    assert np.array_equal(b.capture("1,3", 1024), by_numbers[[2, 0]])


@pytest.mark.parametrize("value", ["1-", "1,1", "0", "11", "", [], [4, 4]])
def test_capture_refuses_the_same_lists_before_the_board(sim_board, value):
    # Every request of this board fails: an OSError would mean it was asked.
    b = sim_board(fail_kind=["read", "write", "arm"])
    with pytest.raises(ValueError) as refused:
        zentu.channel_list(value)
    with pytest.raises(ValueError) as e:
        b.capture(value, 16)
    assert str(e.value) == str(refused.value)
