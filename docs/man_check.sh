#!/bin/sh
# A man page against its tool: man_check.sh PAGE [TOOL]
# - the long options that PAGE's OPTIONS section describes are exactly those
#   that TOOL --help lists (and each subcommand's --help): a new option has
#   an entry, a dropped one does not live on in the page;
# - every subcommand that TOOL --help lists has an entry in PAGE;
# - PAGE renders with groff without a warning, where groff is installed.
# Without TOOL (not built here) only the rendering is checked.
set -eu
export LC_ALL=C
page=$1
tool=${2:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/zentu-man-check-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
status=0

# The page's source as plain text: \- is a dash, font changes go.
sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\&//g' "$page" >"$work/text"

# Long options of a help text; placeholders such as --ORB<option> are families, not options.
long_options() {
    grep -oE -- '--[A-Za-z][A-Za-z0-9_-]*<?' | grep -v '<$' || true
}

# The tags of the page's lists (the line after each .TP), with the section
# each stands in.
awk '/^\.SH/ { section = $2 } tag { print section, $0 } { tag = /^\.TP/ }' "$work/text" >"$work/tags"

if [ -n "$tool" ]; then
    if ! "$tool" --help >"$work/help" 2>&1; then
        echo "$tool --help failed:" >&2
        cat "$work/help" >&2
        exit 1
    fi
    # CLI11 lists subcommands under "Subcommands:", one per line; each has a
    # tag of its own in the page.
    awk '/^Subcommands:/ { on = 1; next } on && NF == 0 { on = 0 } on { print $1 }' "$work/help" >"$work/subcommands"
    while read -r sub; do
        if ! "$tool" "$sub" --help >>"$work/help" 2>&1; then
            echo "$tool $sub --help failed" >&2
            exit 1
        fi
        if ! awk -v name="$sub" '$2 == name || $3 == name { found = 1 } END { exit !found }' "$work/tags"; then
            echo "$page: no entry for the subcommand $sub, which $tool --help lists" >&2
            status=1
        fi
    done <"$work/subcommands"
    # Options are the lines that start with one (indented); an example line
    # may name another tool's options.
    grep -E '^[[:space:]]+-' "$work/help" | long_options | sort -u >"$work/listed"
    if ! grep -q -- '--help' "$work/listed"; then
        echo "$tool --help: no option lines found (has its layout changed?)" >&2
        exit 1
    fi
    grep '^OPTIONS ' "$work/tags" | long_options | sort -u >"$work/described"
    for opt in $(comm -23 "$work/listed" "$work/described"); do
        echo "$page: OPTIONS has no entry for $opt, which $tool --help lists" >&2
        status=1
    done
    for opt in $(comm -13 "$work/listed" "$work/described"); do
        echo "$page: OPTIONS describes $opt, which $tool --help does not list" >&2
        status=1
    done
fi

if command -v groff >/dev/null 2>&1; then
    if ! groff -man -ww -b -z -Tutf8 "$page" 2>"$work/warnings" || [ -s "$work/warnings" ]; then
        echo "$page: groff warns:" >&2
        cat "$work/warnings" >&2
        status=1
    fi
else
    echo "$page: no groff here: rendering not checked" >&2
fi
exit $status
