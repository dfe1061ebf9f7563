"""The Python side of ratios_bench's analysis figure, pinned to one CPU.

    analysis_bench.py SAMPLES
    stdin "zentu N"  ->  stdout: ns for N zentu.analyse calls on a capture of 10 x SAMPLES
    stdin "numpy N"  ->  stdout: ns for N of its rows through numpy: window, rfft, powers
"""

import os
import sys
import time

import numpy as np

import zentu

# The analysis window, as zentu's (7-term Blackman-Harris).
BH7 = [0.27105140069342, 0.43329793923448, 0.21812299954311, 0.06592544638803,
       0.01081174209837, 0.00077658482522, 0.00001388721735]


def main():
    n = int(sys.argv[1])
    # One CPU of those allowed: both sides on one core.
    os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})
    rate = 125e6
    i = np.arange(n)
    rng = np.random.default_rng(20261224)
    rows = [0.891 * 32768 * np.sin(2 * np.pi * (1.1e6 + 4.3e6 * ch + 37.25) * i / rate) + rng.normal(0, 4, n)
            for ch in range(10)]
    data = np.round(np.array(rows)).astype(np.int16)
    channels = list(range(1, 11))
    w = sum((-1) ** k * a * np.cos(2 * np.pi * k * i / n) for k, a in enumerate(BH7))

    def numpy_side():
        for row in data:
            x = np.fft.rfft(row * w)
            p = x.real ** 2 + x.imag ** 2
        return p

    zentu.analyse(data, rate, channels)
    numpy_side()
    print("ready", flush=True)
    for line in sys.stdin:
        what, count = line.split()
        t0 = time.perf_counter_ns()
        for _ in range(int(count)):
            if what == "zentu":
                zentu.analyse(data, rate, channels)
            else:
                numpy_side()
        print(time.perf_counter_ns() - t0, flush=True)


main()
