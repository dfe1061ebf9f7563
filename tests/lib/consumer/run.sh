#!/bin/sh
# Install the build tree BUILD into a scratch prefix under WORK, then build
# and run the consumers of the installed libraries: C through find_package,
# C++ through find_package at the compiler's default standard, and C through
# pkg-config, and C++ on libzentukit.  The installed tools must run from the
# prefix as they are.
set -eu
build=$1 work=$2 src=$3
cc=${CC:-cc} cxx=${CXX:-c++} flags=${CFLAGS:-} cxxflags=${CXXFLAGS:-}   # the build's own (sanitizers)
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
prefix=$work/prefix

# No LD_LIBRARY_PATH: the install RPATH must find the library.
for tool in "$prefix"/bin/*; do
    [ -x "$tool" ] || continue
    "$tool" --help >/dev/null || { echo "run.sh: installed $tool does not run" >&2; exit 1; }
done

cmake -S "$src" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$cxxflags" >/dev/null
cmake --build "$work/cmake" >/dev/null
libpath="$prefix/lib:$prefix/lib64:$prefix/lib/i386-linux-gnu:${LD_LIBRARY_PATH:-}"
LD_LIBRARY_PATH=$libpath "$work/cmake/consumer"
LD_LIBRARY_PATH=$libpath "$work/cmake/consumer_cxx"
"$work/cmake/consumer_kit"   # its RUNPATH finds both libraries

pcdir=$(dirname "$(find "$prefix" -name zentu.pc | head -n 1)")
# shellcheck disable=SC2086
"$cc" $flags -std=c99 -Wall -Werror -o "$work/consumer-pc" "$src/consumer.c" \
    $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs zentu)
LD_LIBRARY_PATH=$libpath "$work/consumer-pc"

# An absolute library folder (as some distributions configure it) must give
# a .pc file that names it as it is.
top=$(cd "$src/../../.." && pwd)
cmake -S "$top" -B "$work/abs" -G Ninja -DCMAKE_INSTALL_PREFIX=/opt/zentu -DCMAKE_INSTALL_LIBDIR=/usr/lib/zentu-abs \
    -DZENTU_BUILD_SIM=OFF -DZENTU_BUILD_TOOLS=OFF -DZENTU_BUILD_TESTS=OFF -DZENTU_BUILD_PYTHON=OFF \
    -DZENTU_WITH_FFTW=OFF -DZENTU_WITH_HDF5=OFF >/dev/null
pc=$work/abs/src/zentu.pc
got=$(PKG_CONFIG_PATH="$work/abs/src" pkg-config --variable=libdir zentu)
[ "$got" = /usr/lib/zentu-abs ] || { echo "run.sh: absolute libdir gives libdir=$got in $pc" >&2; exit 1; }
got=$(PKG_CONFIG_PATH="$work/abs/src" pkg-config --variable=includedir zentu)
[ "$got" = /opt/zentu/include ] || { echo "run.sh: absolute libdir gives includedir=$got in $pc" >&2; exit 1; }
