#!/bin/sh
# Build zentu and run its whole test suite: scripts/test.sh [PRESET]
# PRESET is a CMake preset of CMakePresets.json (default: "default";
# "asan" runs the suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# "tsan" under ThreadSanitizer).
set -eu
cd "$(dirname "$0")/.."
preset=${1:-default}
sh scripts/deps.sh "$preset"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
jobs=$(nproc)
[ "$jobs" -lt 8 ] && jobs=8   # most slow tests sleep; run them side by side
ctest --preset "$preset" -j "$jobs"
