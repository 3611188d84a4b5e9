#!/bin/sh
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
# Each manual page formats without a single groff warning (all warnings enabled), and
# holds no control byte but tab and line feed (a "\f" that became a form feed formats
# without a warning for a terminal, and shows as stray letters).
# Exits 77 (skipped) where groff is not installed.
# Usage: check_manpages.sh PAGE...
command -v groff >/dev/null 2>&1 || { echo "groff not installed"; exit 77; }
status=0
for page in "$@"; do
  warnings="$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)"
  controls="$(LC_ALL=C grep -n "$(printf '[\001-\010\013-\037\177]')" "$page")"
  if [ -n "$controls" ]; then
    echo "$page: control bytes on these lines:"
    echo "$controls" | cut -d: -f1
    status=1
  fi
  if [ -n "$warnings" ]; then
    echo "$page:"
    echo "$warnings"
    status=1
  fi
done
exit $status
