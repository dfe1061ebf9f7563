#!/bin/sh
# Build zentu and capture on the simulated board with a planned clock: the
# Si5326 planned for 125 MHz, four channels of 16384 samples, written to
# capture.h5 (HDF5, with its metadata) and drawn in capture.svg (in the
# repository's top folder).  Arguments are passed on to zentu-acq.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec build/default/tools/zentu-acq --fout 125M --channels 1-4 --samples 16384 \
    --out capture.h5 --plot capture.svg "$@"
