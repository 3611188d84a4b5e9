#!/bin/sh
# Each manual page formats without a single groff warning (all warnings enabled).
# Exits 77 (skipped) where groff is not installed.
# Usage: check_manpages.sh PAGE...
command -v groff >/dev/null 2>&1 || { echo "groff not installed"; exit 77; }
status=0
for page in "$@"; do
  warnings="$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)"
  if [ -n "$warnings" ]; then
    echo "$page:"
    echo "$warnings"
    status=1
  fi
done
exit $status
