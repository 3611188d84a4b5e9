#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
# Every-core benchmark: Corvune and Tessick at 1, 2, 4, 8 and all CPUs against 7-Zip,
# bsdtar and The Unarchiver on archives of many members, in one paired and interleaved
# run (see bench/every_core.py and bench/README.md).
#
#   bench/every_core.sh [--build DIR] [--rounds R] [--only tree,small,arj] [--baseline CORVUNE]
#                       [--work DIR]
#
#   --build DIR          build folder with corvune/corvune and tessick/tessick (default build-release)
#   --rounds R           timed rounds per case (default 7), after one warm-up round
#   --only LIST          tree, small, arj, legacy, large (comma-separated)
#   --baseline CORVUNE   an earlier corvune binary: its -t and this build's, both pinned to one
#                        CPU, on the tree and the small members
#   --work DIR           corpus folder, made once and reused (default build-bench/bench-single)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

build="$root/build-release"
work="$root/build-bench/bench-single"
py_args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --rounds|--only|--baseline) py_args+=("$1" "$2"); shift 2 ;;
    -h|--help) sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done

for tool in python3 taskset 7zz bsdtar lsar unar igzip libdeflate-gunzip "${CXX:-g++}"; do
  command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -d "$build" ]] || { echo "no build folder $build (run \`make release\` or pass --build)" >&2; exit 1; }
build="$(cd "$build" && pwd)"
mkdir -p "$work"
work="$(cd "$work" && pwd)"

# The archive maker (bench/corpus_maker.sh).
source "$here/corpus_maker.sh"

exec python3 "$here/every_core.py" --build "$build" --work "$work" --maker "$maker" "${py_args[@]}"
