"""zentu.tango.gather as a Python call, against servers on loopback without a database."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time

import h5py
import numpy as np
import pytest
import silx.io.nxdata

import zentu
from test_tango import TONES, board, server  # noqa: F401  (fixtures)
from zentu.tango.gather import GatherError, gather, setups_of

CAPTURE = {"channels": [1, 2], "samples": 4096}
START_S = 30


def test_setups_of_one_for_all_or_one_per_device():
    a, b = "sis8300/a/1", "sis8300/b/1"
    cases = [
        (None, {a: None, b: None}),
        ({}, {a: {}, b: {}}),
        ({"fout": 125e6, "ratio": 2}, {a: {"fout": 125e6, "ratio": 2}, b: {"fout": 125e6, "ratio": 2}}),
        ({a: {"onboard": True}}, {a: {"onboard": True}, b: None}),
        ({a: None, b: {"fout": 1e8}}, {a: None, b: {"fout": 1e8}}),
    ]
    for setup, each in cases:
        assert setups_of([a, b], setup) == each, setup
    refused = [
        ({"sis8300/c/1": {"fout": 1e8}}, ValueError,
         "setup: 'sis8300/c/1' is neither one of the devices nor a setting"),
        ({a: 125e6}, TypeError, "setup of sis8300/a/1: a dict or None, not float"),
        ("{}", TypeError, "setup: None, a dict or a dict per device, not str"),
    ]
    for setup, kind, text in refused:
        with pytest.raises(kind) as e:
            setups_of([a, b], setup)
        assert str(e.value) == text


def entry(url: str, shot: int) -> str:
    port = url.split(":")[2].split("/")[0]
    return f"board_127_0_0_1_{port}_sis8300_digitizer_test_shot_{shot:04d}"


def test_two_boards_with_spectra_and_one_unreachable(board, server, capfd):
    first, second = server(board(tone=TONES)), server(board(tone=TONES))
    nowhere = f"tango://127.0.0.1:{first.port}/sis8300/nowhere/1#dbase=no"
    with tempfile.TemporaryDirectory(prefix="zentu-gather-test-") as folder:
        path = os.path.join(folder, "shots.h5")
        r = gather([first.url, nowhere, second.url], path, setup={first.url: {"fout": 125e6}, second.url: {}},
                   capture=CAPTURE, shots=2, spectra=True)
        assert capfd.readouterr().err == (f"zentu.tango.gather: {nowhere}: before the first shot: connect: "
                                          "API_CorbaException: OBJECT_NOT_EXIST CORBA system exception: "
                                          "OBJECT_NOT_EXIST_NoMatch\n")
        assert r.failed == [nowhere] and r.succeeded == [first.url, second.url]
        assert [(e.device, e.shot, e.name) for e in r.entries] == [
            (u, k, entry(u, k)) for k in (1, 2) for u in (first.url, second.url)]
        assert os.listdir(folder) == ["shots.h5"]
        with h5py.File(path, "r") as f:
            d = silx.io.nxdata.get_default(f)
            assert d.is_valid and d.signal.name == f"/{entry(first.url, 1)}/data/samples"
            assert d.signal.shape == (2, 4096) and [a.name.rsplit("/", 1)[1] for a in d.axes] == ["channel", "time"]
            assert d.axes[1].attrs["units"] == "s" and d.signal.attrs["units"] == "counts"
            for url, fs in ((first.url, 125e6), (second.url, float(zentu.ONBOARD_CLOCK_HZ))):
                e = f[entry(url, 2)]
                assert e["instrument/digitizer/sample_rate"][()] == fs
                s = silx.io.nxdata.NXdata(e["analysis/spectrum"])
                assert s.is_valid and s.signal.shape == (2, 2049)
                freq = e["analysis/spectrum/frequency"][()]
                assert freq[1] == fs / 4096 and e["analysis/spectrum/frequency"].attrs["units"] == "Hz"
                # The strongest bin of channel 1's spectrum is its tone, as Capture's figure says.
                assert abs(freq[np.argmax(s.signal[0])] - e["analysis/tone_hz"][0]) <= fs / 4096
            assert f["failures/step"][()].tolist() == [b"connect"]


def test_none_reachable_raises_and_keeps_the_file_there_before(capfd):
    with tempfile.TemporaryDirectory(prefix="zentu-gather-test-") as folder:
        path = os.path.join(folder, "shots.h5")
        with open(path, "wb") as f:
            f.write(b"before")
        with pytest.raises(GatherError) as e:
            gather(["tango://127.0.0.1:1/sis8300/nowhere/1#dbase=no"], path, errors=None)
        assert str(e.value) == "zentu.tango.gather: no device gave a shot"
        assert [(x.shot, x.step) for x in e.value.failures] == [(0, "connect")]
        assert capfd.readouterr().err == ""
        assert os.listdir(folder) == ["shots.h5"] and open(path, "rb").read() == b"before"


def test_a_client_killed_while_it_gathers_leaves_the_file_there_before(board, server):
    s = server(board())
    s.dev.Setup("{}")
    with tempfile.TemporaryDirectory(prefix="zentu-gather-test-") as folder:
        path = os.path.join(folder, "shots.h5")
        with open(path, "wb") as f:
            f.write(b"before")
        client = subprocess.Popen([sys.executable, "-B", "-m", "zentu.tango.gather", "-o", path, "--capture",
                                   json.dumps(CAPTURE), "--shots", "1000000", s.url],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            # Killed well into its shots: the file being written is sizeable by then.
            deadline = time.monotonic() + START_S
            while s.dev.Captures < 200:
                assert client.poll() is None and time.monotonic() < deadline, client.stderr.read()
                time.sleep(0.05)
        finally:
            client.send_signal(signal.SIGKILL)
            client.wait()
            client.stderr.close()
        assert os.listdir(folder) == ["shots.h5"] and open(path, "rb").read() == b"before"
