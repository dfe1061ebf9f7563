#!/bin/sh
# The installed man pages: cmake --install of the man pages into a scratch
# prefix, then man finds and renders each from that prefix alone.
#   man_install_check.sh BUILD_DIR MANDIR   (MANDIR relative to the prefix)
set -eu
build=$1 mandir=$2
if ! command -v man >/dev/null 2>&1; then
    echo "no man here (man-db): not checked" >&2
    exit 77
fi
prefix=$(mktemp -d "${TMPDIR:-/tmp}/zentu-man-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT INT TERM
cmake --install "$build" --prefix "$prefix" --component man >/dev/null
[ -f "$prefix/$mandir/man1/zentu-acq.1" ] || { echo "no zentu-acq.1 in $prefix/$mandir/man1" >&2; exit 1; }
for page in "$prefix/$mandir"/man1/*.1; do
    tool=$(basename "$page" .1)
    found=$(MANPATH="$prefix/$mandir" man -w "$tool")
    if [ "$found" != "$page" ]; then
        echo "man -w $tool: $found, not $page" >&2
        exit 1
    fi
    MANPATH="$prefix/$mandir" MANPAGER=cat MANWIDTH=80 man "$tool" 2>"$prefix/err" >"$prefix/out"
    if [ -s "$prefix/err" ] || ! grep -q "^NAME" "$prefix/out" || ! grep -q "^ *$tool - " "$prefix/out"; then
        echo "man $tool:" >&2
        cat "$prefix/err" >&2
        head -5 "$prefix/out" >&2
        exit 1
    fi
done
