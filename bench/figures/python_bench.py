"""The Python side of ratios_bench's python figure: one line per request on stdin.

    python_bench.py DEVICE FIN FOUT...
    stdin "capture N"  ->  stdout: ns for N captures of 4 x 16384 samples into one array
    stdin "plan N"     ->  stdout: ns for N rounds of zentu.plan over the FOUT list
"""

import sys
import time

import numpy as np

import zentu


def main():
    device, fin, fouts = sys.argv[1], int(sys.argv[2]), [int(f) for f in sys.argv[3:]]
    with zentu.Board(device) as b:
        b.setup()
        channels = [1, 2, 3, 4]
        out = np.empty((4, 16384), np.int16)
        b.capture(channels, 16384, out=out)
        print("ready", flush=True)
        for line in sys.stdin:
            what, n = line.split()
            n = int(n)
            t0 = time.perf_counter_ns()
            if what == "capture":
                for _ in range(n):
                    b.capture(channels, 16384, out=out)
            else:
                for _ in range(n):
                    for fout in fouts:
                        zentu.plan(fin, fout)
            print(time.perf_counter_ns() - t0, flush=True)


main()
