#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
# Short fuzzing runs: every fuzz program of a build, SECONDS each (default 60), several at
# once (default: one per processor), starting from the seed corpus of the build. Prints a
# line per target (executions, new inputs, outcome) and fails when any target found a
# crash, a leak, a timeout or a broken property.
#
#   fuzz/run-smoke.sh BUILD_DIR [SECONDS] [PARALLEL]
#
# The build dir must have been configured with clang++ (see docs/fuzzing.md); `make
# fuzz-smoke` does that and then runs this script. Logs, the inputs found and the crash
# inputs go to BUILD_DIR/fuzz-smoke/<target>/.
set -uo pipefail

# The whole script is one function, read in full before it runs.
main() {
  here=$(cd "$(dirname "$0")" && pwd)
  build=$(cd "${1:?usage: run-smoke.sh BUILD_DIR [SECONDS] [PARALLEL]}" && pwd)
  seconds=${2:-60}
  parallel=${3:-$(nproc 2>/dev/null || echo 2)}
  fuzz_dir=$build/fuzz
  made=$fuzz_dir/corpus/.made
  if [ ! -f "$made" ]; then
    echo "run-smoke: no fuzz programs in $build (configure it with clang++ and build the target fuzz)" >&2
    exit 1
  fi
  targets=$(tr ',' ' ' < "$made")
  work=$build/fuzz-smoke
  rm -rf "$work"
  mkdir -p "$work"

  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

  run_one() {
    local target=$1 seconds=$2 fuzz_dir=$3 work=$4
    local dir=$work/$target dict=$5/dictionaries/$target.dict
    local extra=()
    [ -f "$dict" ] && extra+=(-dict="$dict")
    mkdir -p "$dir/corpus" "$dir/artifacts"
    "$fuzz_dir/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "${extra[@]}" \
      "$dir/corpus" "$fuzz_dir/corpus/$target" > "$dir/log" 2>&1
    echo $? > "$dir/rc"
  }
  export -f run_one

  echo "fuzz-smoke: $(echo $targets | wc -w) targets, ${seconds}s each, $parallel at a time"
  printf '%s\n' $targets | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$fuzz_dir" "$work" "$here"

  passed=0
  failed=0
  printf '%-12s %12s %10s %9s  %s\n' target executions exec/s new-inputs outcome
  for target in $targets; do
    dir=$work/$target
    rc=$(cat "$dir/rc" 2>/dev/null || echo 99)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
    found=$(find "$dir/corpus" -type f | wc -l)
    artifacts=$(find "$dir/artifacts" -type f | wc -l)
    if [ "$rc" = 0 ] && [ "$artifacts" = 0 ]; then
      outcome=ok
      passed=$((passed + 1))
    else
      outcome="FAILED (exit $rc): $(grep -m1 -E 'ERROR:|fuzz property failed|SUMMARY' "$dir/log" | cut -c1-150)"
      for a in "$dir"/artifacts/*; do [ -f "$a" ] && outcome="$outcome; input $a"; done
      failed=$((failed + 1))
    fi
    printf '%-12s %12s %10s %9s  %s\n' "$target" "${execs:-?}" "${speed:-?}" "$found" "$outcome"
  done
  echo "fuzz: $passed passed, $failed failed"
  [ "$failed" = 0 ]
}

main "$@"
