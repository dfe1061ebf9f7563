#!/bin/sh
# Build the release preset and print the library's figures, each as a ratio
# to its reference measured side by side in the same run:
#   scripts/bench.sh [--quick] [--only FIGURE] [--markdown FILE]
# (--quick: fewer rounds, noisier medians; --markdown: the tables also to
# FILE, after the machine's facts).  The method is in docs/PERFORMANCE.md.
# Standard output is the tables alone: installing and building report on
# standard error.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh >&2
cmake --preset release >/dev/null
cmake --build --preset release --target ratios_bench >&2
exec build/release/bench/ratios_bench "$@"
