#!/bin/sh
# The installed package: cmake --install into a scratch prefix, then import
# it from there and capture on a simulated board that zentu.sim finds in
# the prefix's bin/.   install_check.sh BUILD_DIR PYTHON
set -eu
build=$1 python=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/zentu-py-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT INT TERM
cmake --install "$build" --prefix "$prefix" >/dev/null
cd "$prefix"
env -u ZENTU_SIM PYTHONPATH="$prefix/lib/python3/dist-packages" PATH=/usr/bin:/bin "$python" -B -c '
import sys, zentu
prefix = sys.argv[1]
assert zentu.__file__ == prefix + "/lib/python3/dist-packages/zentu/__init__.py", zentu.__file__
assert zentu.sim.find_zentu_sim() == prefix + "/bin/zentu-sim", zentu.sim.find_zentu_sim()
with zentu.sim.Board() as path, zentu.Board(path) as b:
    b.setup(zentu.plan(100e6, 125e6))
    assert b.capture([1, 2], 64).shape == (2, 64)
' "$prefix" 2>/dev/null
# The server's launcher finds the package of its own prefix.
env -u PYTHONPATH PATH=/usr/bin:/bin "$prefix/bin/zentu-tango" -h >/dev/null
env -u PYTHONPATH PATH=/usr/bin:/bin "$python" -B -c '
import runpy, sys
sys.argv = [sys.argv[1], "-h"]
try:
    runpy.run_path(sys.argv[0])
except SystemExit as e:
    assert e.code == 0, e.code
assert sys.modules["zentu"].__file__.startswith(sys.argv[0].rsplit("/bin/", 1)[0] + "/"), sys.modules["zentu"].__file__
' "$prefix/bin/zentu-tango" >/dev/null
