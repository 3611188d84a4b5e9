#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
# Single-core benchmark: Corvune and Tessick against igzip, libdeflate-gunzip and 7-Zip,
# every program pinned to the same CPU, in one paired and interleaved run (see
# bench/single_core.py and bench/README.md).
#
#   bench/single_core.sh [--build DIR] [--cpu N] [--rounds R] [--callgrind] [--only GROUP[,GROUP]]
#                        [--work DIR] [--jobs J]
#
#   --build DIR   build folder with corvune/corvune and tessick/tessick (default build-release)
#   --cpu N       the CPU to run on (default the last one this shell may use)
#   --rounds R    timed rounds per case (default 11), after one warm-up round
#   --callgrind   instructions per output byte instead of times, on 8 MiB inputs
#   --only G      deflate, tree, legacy, arj (or 1, 2, 3, 4); comma-separated
#   --work DIR    corpus folder, made once and reused (default build-bench/bench-single)
#   --jobs J      callgrind runs side by side (default half the CPUs, at most 8)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

build="$root/build-release"
work="$root/build-bench/bench-single"
cpu=""
py_args=()
callgrind=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --cpu) cpu="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --rounds|--only|--jobs) py_args+=("$1" "$2"); shift 2 ;;
    --callgrind) callgrind=1; py_args+=("$1"); shift ;;
    -h|--help) sed -n '2,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done

needed=(python3 taskset 7zz igzip libdeflate-gunzip "${CXX:-g++}")
[[ $callgrind == 1 ]] && needed+=(valgrind)
for tool in "${needed[@]}"; do
  command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -d "$build" ]] || { echo "no build folder $build (run \`make release\` or pass --build)" >&2; exit 1; }
build="$(cd "$build" && pwd)"
mkdir -p "$work"
work="$(cd "$work" && pwd)"

# The archive maker: the test-side encoders and writers behind bench_corpus.cpp, built
# into the work folder when missing or older than its sources (bench/corpus_maker.sh).
source "$here/corpus_maker.sh"

helper=(python3 "$here/single_core.py" --build "$build" --work "$work" --maker "$maker")
if [[ $callgrind == 1 ]]; then
  exec "${helper[@]}" "${py_args[@]}"
fi
if [[ -z "$cpu" ]]; then
  cpu="$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')"
fi
# The helper and everything it starts share this one CPU.
exec taskset -c "$cpu" "${helper[@]}" --cpu "$cpu" "${py_args[@]}"
