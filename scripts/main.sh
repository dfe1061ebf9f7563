#!/bin/sh
# Build zentu and run a short session on the simulated board.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec build/default/tools/zentu-demo "$@"
