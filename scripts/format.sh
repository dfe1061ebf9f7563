#!/bin/sh
# The C and C++ sources in .clang-format's layout: scripts/format.sh [--check]
# --check changes nothing and fails, naming the files, where one differs.
set -eu
cd "$(dirname "$0")/.."
format=clang-format-14
command -v "$format" >/dev/null || { echo "format.sh: no $format (scripts/deps.sh installs it)" >&2; exit 1; }
files=$(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
if [ "${1:-}" = --check ]; then
    # shellcheck disable=SC2086
    if ! "$format" --dry-run --Werror $files; then
        echo "format.sh: the files above differ from .clang-format; run scripts/format.sh" >&2
        exit 1
    fi
else
    # shellcheck disable=SC2086
    "$format" -i $files
fi
