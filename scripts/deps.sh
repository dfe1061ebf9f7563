#!/bin/sh
# Install the Debian 12 packages that building and testing zentu need:
# scripts/deps.sh [m32]   (m32: also the 32-bit x86 libraries)
# The m32 build goes without HDF5: Debian's libhdf5-dev is not multi-arch, so
# its i386 variant cannot sit beside the native one.
# As root it installs what is missing; otherwise it prints the apt-get line
# to run and fails.
set -eu

PACKAGES="cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libfuse3-dev fuse3 \
libgtest-dev libgmock-dev googletest libcli11-dev python3 python3-numpy \
pybind11-dev python3-dev python3-pytest strace valgrind libfftw3-dev libhdf5-dev python3-h5py hdf5-tools librsvg2-bin \
python3-tango libtango-dev mariadb-server tango-db tango-starter tango-test groff-base man-db clang-format-14 \
python3-silx silx nexus-tools python3-taurus python3-taurus-pyqtgraph xvfb xauth iproute2"
if [ "${1:-}" = m32 ]; then
    PACKAGES="$PACKAGES g++-multilib libfuse3-dev:i386 libgtest-dev:i386 libfftw3-dev:i386"
fi

missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "zentu needs these packages; install them with:" >&2
    case "$missing" in *:i386*) echo "  sudo dpkg --add-architecture i386 && sudo apt-get update" >&2 ;; esac
    echo "  sudo apt-get install -y$missing" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# tango-db would make the site's database in the system's MariaDB, which
# must run for that; the tests' database (scripts/tango_db.sh) is made
# afresh in a folder of its own, from the schema the package ships.
case " $missing " in
*" tango-db "*) echo "tango-db tango-db/dbconfig-install boolean false" | debconf-set-selections ;;
esac
case "$missing" in
*:i386*) dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;;
esac
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing >/dev/null
