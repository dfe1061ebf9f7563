"""zentu-acq's HDF5 files as NeXus files: what silx, nxsummary and h5py read of them."""

import math
import os
import shutil
import subprocess

import h5py
import numpy as np
import pytest

ACQ = os.environ.get("ZENTU_ACQ", "")

RUN = ["-f", "125M", "-c", "1,2", "-s", "4096", "--sim-noise", "0"]


def acq(*args):
    """zentu-acq on its own simulated board; its exit status and streams."""
    if not ACQ:
        pytest.skip("ZENTU_ACQ is not set: zentu-acq is not built here")
    return subprocess.run([ACQ, *args], capture_output=True, text=True, timeout=60, check=False)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A run of three captures analysed (with every spectrum), one not, and a single .npy capture."""
    d = tmp_path_factory.mktemp("nexus")
    runs = {
        "run.h5": [*RUN, "-n", "3", "--spectra", "all", "--summary", "json"],
        "plain.h5": [*RUN, "-n", "2", "--summary", "none"],
        "one.npy": [*RUN, "--summary", "none"],
    }
    for name, args in runs.items():
        r = acq(*args, "-q", "-o", str(d / name))
        assert r.returncode == 0, r.stderr
    return d


def test_silx_plots_the_samples_by_default(files):
    nxdata = pytest.importorskip("silx.io.nxdata", reason="silx is not installed")
    with h5py.File(files / "run.h5", "r") as f:
        d = nxdata.get_default(f)
        assert d is not None and d.is_valid, nxdata.get_default(f)
        # silx names a signal by its long_name.
        assert d.signal.name == "/entry/data/samples" and d.signal_name == "ADC code"
        assert d.signal.shape == (3, 2, 4096)
        assert [a.name for a in d.axes] == ["/entry/data/" + n for n in ("capture_time", "channel", "time")]
        assert [a.attrs.get("units") for a in d.axes] == ["s", None, "s"]
        assert d.interpretation == "spectrum"
        s = nxdata.NXdata(f["entry/analysis/spectrum"])
        assert s.is_valid and s.signal.name == "/entry/analysis/spectrum/dbfs" and s.signal.shape == (2, 2049)
        assert [a.name.split("/")[-1] for a in s.axes] == ["channel", "frequency"]
        assert s.axes[1].attrs["units"] == "Hz"
        # The tones of channels 1 and 2: 1 and 2 MHz, at their bins of 125 MHz / 4096.
        peaks = [float(s.axes[1][int(np.argmax(row))]) for row in s.signal[()]]
        assert [round(p / 1e6, 1) for p in peaks] == [1.0, 2.0]


def test_nxsummary_lists_the_title_and_times(files):
    if shutil.which("nxsummary") is None:
        pytest.skip("nxsummary (nexus-tools) is not installed")
    r = subprocess.run(["nxsummary", str(files / "run.h5")], capture_output=True, text=True, timeout=60,
                       check=False)
    assert r.returncode == 0, r.stderr
    with h5py.File(files / "run.h5", "r") as f:
        times = [t.decode() for t in f["time_utc"][()]]
    lines = [line.rstrip() for line in r.stdout.splitlines()]
    assert lines[:3] == ["TITLE:zentu-acq capture: 2 x 4096 samples at 125 MHz",
                         "START TIME:" + times[0], "END TIME:" + times[-1]], r.stdout


def test_h5py_reads_the_samples_and_the_metadata(files):
    with h5py.File(files / "run.h5", "r") as f:
        s = f["entry/data/samples"]
        assert s.dtype == np.int16 and s.shape == (3, 2, 4096) and s.maxshape == (None, 2, 4096)
        assert f["samples"].id == s.id
        # Capture 0 of a run starts the simulated tones where a single capture does.
        assert (s[0] == np.load(files / "one.npy")).all()
        t = f["entry/data/time"][()]
        assert t[1] == 8e-9 and t[4095] == 4095 / 125e6
        ct = f["entry/data/capture_time"][()]
        assert ct.shape == (3,) and ct[0] == 0 and (np.diff(ct) >= 0).all()
        assert list(f["entry/data/channel"]) == [1, 2]
        g = f["entry/instrument/digitizer"]
        assert (g["sample_rate_numerator"][()], g["sample_rate_denominator"][()]) == (125000000, 1)
        assert g["sample_rate"][()] == 125e6 and g["clock_source"][()] == b"si5326"
        p = g["si5326"]
        assert [int(p[n][()]) for n in ("n3", "n2h", "n2l", "n1h", "nc")] == [52, 11, 260, 11, 4]
        assert p["fin"].attrs["units"] == "Hz" and g["simulated"][()] == 1
        assert f.attrs["sample_rate_num"] == 125000000 and f.attrs["NX_class"] == "NXroot"
        assert list(f["entry/missing_captures"]) == [] and f["complete_captures"][()] == 3
        a = f["entry/analysis"]
        assert a["snr_db"].shape == (3, 2) and a["snr_db"].attrs["units"] == "dB"
        assert (a["snr_db"][()] > 80).all() and (a["clipped"][()] == 0).all()
        assert np.allclose(a["tone_hz"][()], [[1e6, 2e6]] * 3)
        assert a["tone_dbfs"].attrs["long_name"] == "tone level (dB relative to full scale)"
        assert a["spectra"].shape == (3, 2, 2049)
        assert (a["spectra"][2] == a["spectrum/dbfs"][()]).all()


def test_a_run_without_analysis_leaves_the_figures_nan(files):
    with h5py.File(files / "plain.h5", "r") as f:
        a = f["entry/analysis"]
        assert a["snr_db"].shape == (2, 2) and np.isnan(a["snr_db"][()]).all()
        assert (a["clipped"][()] == -1).all() and "spectra" not in a
        assert np.isnan(a["spectrum/dbfs"][()]).all()
        assert math.isnan(a["enob_bits"][1, 1])


def test_spectra_are_for_hdf5_files_only(tmp_path):
    r = acq("--spectra", "all", "-o", str(tmp_path / "c.npy"))
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr.startswith(
        "zentu-acq: --spectra: only an HDF5 file keeps spectra: " + str(tmp_path / "c.npy") + " (try -o FILE.h5)\n")
    assert list(tmp_path.iterdir()) == []
