#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
# A long fuzzing run of one target, building it first when needed:
#
#   fuzz/run-long.sh TARGET MINUTES [BUILD_DIR]
#
# BUILD_DIR (default build-fuzz beside this folder's parent) is configured with clang++
# if it is not yet. The corpus grows in BUILD_DIR/fuzz-long/TARGET/corpus and is kept
# from run to run; the log and any crash input (crash-*, leak-*, timeout-*, oom-*) go
# beside it. WORKERS=N runs N processes in libFuzzer's fork mode; NO_BUILD=1 skips the
# build (for several runs started at once on a built tree). Ends with the number of
# executions and the exit status of the fuzzer (0: nothing found).
set -uo pipefail

# The whole script is one function, read in full before it runs.
main() {
  target=${1:?usage: run-long.sh TARGET MINUTES [BUILD_DIR]}
  minutes=${2:?usage: run-long.sh TARGET MINUTES [BUILD_DIR]}
  source_dir=$(cd "$(dirname "$0")/.." && pwd)
  build=${3:-$source_dir/build-fuzz}

  if [ -z "${NO_BUILD:-}" ]; then
    if [ ! -f "$build/CMakeCache.txt" ]; then
      cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DPELMORA_FUZZ=ON || exit 1
    fi
    cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "fuzz_$target" fuzz_seeds || exit 1
  fi

  dir=$build/fuzz-long/$target
  mkdir -p "$dir/corpus" "$dir/artifacts"
  log=$dir/log-$(date +%Y%m%d-%H%M%S)
  started=$dir/.started
  touch "$started"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
  extra=()
  if [ -n "${WORKERS:-}" ]; then extra+=(-fork="$WORKERS"); fi
  dict=$source_dir/fuzz/dictionaries/$target.dict
  if [ -f "$dict" ]; then extra+=(-dict="$dict"); fi

  echo "run-long: fuzz_$target for $minutes minutes; log $log"
  "$build/fuzz/fuzz_$target" -max_total_time=$((minutes * 60)) -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "${extra[@]}" \
    "$dir/corpus" "$build/fuzz/corpus/$target" > "$log" 2>&1
  status=$?
  echo "executions: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)" \
    "corpus: $(find "$dir/corpus" -type f | wc -l) inputs; fuzzer exit status $status"
  find "$dir/artifacts" -type f -newer "$started" -print 2>/dev/null | sed 's/^/found: /'
  exit $status
}

main "$@"
