"""Taurus's widgets on zentu-tango's attributes: a form of the per-channel scalars, a plot of Channel1 against Time."""

import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from test_tango import NAME, TONES, board, server, servers  # noqa: F401  (fixtures)

# Runs under Xvfb: reads the widgets once their values came, prints them as JSON.
WIDGETS = r"""
import json, sys, time
from taurus.external.qt import Qt
from taurus.qt.qtgui.application import TaurusApplication
from taurus.qt.qtgui.panel import TaurusForm
from taurus_pyqtgraph import TaurusPlot

app = TaurusApplication(sys.argv[:1], cmd_line_parser=None)
base, names = sys.argv[1], sys.argv[2:]
form = TaurusForm()
form.setModel([f"{base}/{n}" for n in names])
plot = TaurusPlot()
plot.setModel([(f"{base}/Time", f"{base}/Channel1")])
form.show()
plot.show()


def shown():
    texts = [(form[k].labelWidget().text(), form[k].readWidget().text() if form[k].readWidget() else "",
              form[k].unitsWidget().text() if form[k].unitsWidget() else "") for k in range(len(form))]
    curves = [c.getData() for c in plot.getPlotItem().listDataItems()]
    return texts, curves


deadline = time.monotonic() + 20
while True:
    app.processEvents()
    texts, curves = shown()
    if (all(t[1] for t in texts) and curves and curves[0][0] is not None) or time.monotonic() > deadline:
        break
    time.sleep(0.05)
print(json.dumps({"form": texts, "curves": [[c[0].tolist(), c[1].tolist()] for c in curves]}))
"""


def have_taurus() -> str:
    if not shutil.which("xvfb-run"):
        return "no xvfb-run (Debian's xvfb)"
    probe = subprocess.run(["/usr/bin/python3", "-c", "import taurus, taurus_pyqtgraph"], capture_output=True)
    return "" if probe.returncode == 0 else "no Taurus with taurus_pyqtgraph (python3-taurus-pyqtgraph)"


@pytest.mark.skipif(bool(have_taurus()), reason=have_taurus() or "-")
def test_a_form_and_a_plot_show_the_device_s_values(board, server, tmp_path):
    s = server(board(tone=TONES))
    s.dev.Setup("{}")
    summary = json.loads(s.dev.Capture(json.dumps({"channels": [1, 3], "samples": 1024})))
    figures = {c["channel"]: c for c in summary["channels"]}
    names = ["SNR1", "ToneLevel1", "Tone3", "Clipped3"]
    # Taurus's name of a device without a database.
    base = f"tango-nodb://127.0.0.1:{s.port}/{NAME}"
    env = dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path), HOME=str(tmp_path))
    run = subprocess.run(["xvfb-run", "-a", sys.executable, "-c", WIDGETS, base, *names], env=env,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=90)
    assert run.returncode == 0, run.stderr[-3000:]
    shown = json.loads(run.stdout)
    assert shown["form"] == [
        ["Ch 1 SNR", f"{figures[1]['snr_db']:.2f}", "dB"],
        ["Ch 1 tone level (dBFS)", f"{figures[1]['dbfs']:.2f}", "dB"],
        ["Ch 3 tone", f"{figures[3]['tone_hz']:.2f}", "Hz"],
        ["Ch 3 clipped samples", "0", ""]]
    [(x, y)] = shown["curves"]
    np.testing.assert_array_equal(x, s.dev.read_attribute("Time").value)
    np.testing.assert_array_equal(y, s.dev.read_attribute("Channel1").value)
