#!/bin/sh
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
# The manual pages' samples render as the programs print them: at every page width no
# formatted line is wider than the terminal, and tessick's 79-column listing lines keep
# their blanks and stand at the samples' indent wherever the page has room for that
# (only as far left as they must be otherwise).
# Exits 77 (skipped) where groff is not installed.
# Usage: check_manpage_samples.sh DOCS_DIR
command -v groff >/dev/null 2>&1 || { echo "groff not installed"; exit 77; }
docs="$1"
status=0
fail() { echo "FAIL: $*"; status=1; }
# Formats PAGE for a terminal of COLUMNS columns, as man does (line length 2 less), in
# plain ASCII with tabs expanded (groff's warnings are check_manpages.sh's to report).
render() { LC_ALL=C groff -man -Tascii -rLL="$(($2 - 2))n" -P-cbou "$docs/$1" 2>/dev/null | expand; }

heading='Filename       Original Compressed Ratio DateTime modified CRC-32   Attr TPMGVX'
totals='     3 files    1510980     311608 0.206 25-04-15 17:32:00'
# Terminal columns, and the indent of the listing lines there: the samples' 7 where
# 7 + 79 columns fit in the line length, less where they do not.
for case in 80:0 86:5 90:7 120:7; do
  columns=${case%:*}
  indent=$(printf "%${case#*:}s" "")
  for page in corvune.1 tessick.1 refshell.1; do
    wide=$(render "$page" "$columns" | awk -v max="$columns" 'length($0) > max' | head -n 1)
    [ -z "$wide" ] && continue
    fail "$page at $columns columns: a line wider than the terminal: $wide"
  done
  text=$(render tessick.1 "$columns")
  # Under LISTING and in EXAMPLES.
  count=$(printf '%s\n' "$text" | grep -cxF "$indent$heading")
  [ "$count" = 2 ] || fail "tessick.1 at $columns columns: $count heading lines at indent ${#indent}, not 2"
  printf '%s\n' "$text" | grep -qxF "$indent$totals" ||
    fail "tessick.1 at $columns columns: no totals line at indent ${#indent}"
  printf '%s\n' "$text" | grep -qxF '       $ tessick t demo.arj 0' ||
    fail "tessick.1 at $columns columns: the test sample is not at indent 7"
done
exit $status
