#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
# Inflate benchmark: builds Corvune (Release) unless CORVUNE names a binary, then runs
# bench/inflate_bench.py, which makes the corpus in a temporary folder and prints the
# times of Corvune, 7-Zip, bsdtar and libdeflate-gunzip with their ratios.
#
#   bench/inflate.sh [--runs N] [--keep DIR]
#   CORVUNE=path/to/corvune bench/inflate.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
for tool in 7zz bsdtar libdeflate-gunzip python3; do
  command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 1; }
done
if [[ -z "${CORVUNE:-}" ]]; then
  build="${BUILD_DIR:-$root/build-release}"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$build" --target corvune -j "$(nproc)" > /dev/null
  CORVUNE="$build/corvune/corvune"
fi
exec python3 "$here/inflate_bench.py" --corvune "$CORVUNE" "$@"
