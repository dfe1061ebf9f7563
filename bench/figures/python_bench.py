"""The Python side of ratios_bench's python, acq and loops figures: one line per request on stdin.

    python_bench.py DEVICE FIN FOUT...
    stdout "ready" once set up ("unavailable: WHY" without numpy); then one answer per request:
    stdin "capture N"  ->  stdout: ns for N captures of 4 x 16384 samples into one array
    stdin "plan N"     ->  stdout: ns for N rounds of zentu.plan over the FOUT list
    stdin "wide N"     ->  stdout: ns for N captures of 10 x 1 Mi samples into one array
                           (the reference of the acq figure)
"""

import sys
import time

try:
    import numpy as np
except ImportError:
    print("unavailable: numpy is not installed (python3-numpy)", flush=True)
    sys.exit(0)

import zentu


def main():
    device, fin, fouts = sys.argv[1], int(sys.argv[2]), [int(f) for f in sys.argv[3:]]
    with zentu.Board(device) as b:
        b.setup()
        channels = [1, 2, 3, 4]
        out = np.empty((4, 16384), np.int16)
        wide_channels, wide = list(range(1, 11)), None
        b.capture(channels, 16384, out=out)
        print("ready", flush=True)
        for line in sys.stdin:
            what, n = line.split()
            n = int(n)
            if what == "wide" and wide is None:
                wide = np.empty((10, 1 << 20), np.int16)
            t0 = time.perf_counter_ns()
            if what == "capture":
                for _ in range(n):
                    b.capture(channels, 16384, out=out)
            elif what == "wide":
                for _ in range(n):
                    b.capture(wide_channels, 1 << 20, out=wide)
            else:
                for _ in range(n):
                    for fout in fouts:
                        zentu.plan(fin, fout)
            print(time.perf_counter_ns() - t0, flush=True)


main()
