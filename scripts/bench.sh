#!/bin/sh
# Build the release preset and print the library's figures, each as a ratio
# to its reference measured side by side in the same run:
#   scripts/bench.sh [--quick]
# (--quick: fewer rounds, noisier medians).  The method is in docs/PERFORMANCE.md.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target ratios_bench
exec build/release/bench/ratios_bench "$@"
