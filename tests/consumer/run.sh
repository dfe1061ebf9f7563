#!/bin/sh
# Install the build tree BUILD into a scratch prefix under WORK and build a
# consumer of the installed library with CMake's find_package and with
# pkg-config, then run both.
set -eu
build=$1 work=$2 src=$3
cc=${CC:-cc} flags=${CFLAGS:-}   # the build's own compiler and flags (sanitizers)
rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="$flags" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64:${LD_LIBRARY_PATH:-}" "$work/cmake/consumer"
pcdir=$(dirname "$(find "$work/prefix" -name zentu.pc | head -n 1)")
# shellcheck disable=SC2086
PKG_CONFIG_PATH="$pcdir" "$cc" $flags -std=c99 -Wall -Werror -o "$work/consumer-pc" "$src/consumer.c" \
    $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs zentu)
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64:${LD_LIBRARY_PATH:-}" "$work/consumer-pc"
