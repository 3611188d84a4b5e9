#!/bin/sh
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
# Line and branch coverage of the whole test suite with clang's source-based coverage.
# Configures BUILD_DIR with clang++ and PELMORA_COVERAGE, builds everything, runs every
# ctest test with each process (the test programs, the reference shell's children, forked
# children) writing its own raw profile, merges them and prints a table per folder of the
# program code. Per-file figures go to BUILD_DIR/coverage/files.txt, an HTML report to
# BUILD_DIR/coverage/index.html. Exits with ctest's status once the report is written.
# Usage: tools/coverage.sh [BUILD_DIR [JOBS]]
set -eu
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build-cov}"
jobs="${2:-$(nproc 2>/dev/null || echo 2)}"

tool() {
  for name in "$1" "$1-14"; do
    command -v "$name" >/dev/null 2>&1 && { echo "$name"; return; }
  done
  echo "coverage: $1 not found (Debian package llvm)" >&2
  exit 1
}
profdata="$(tool llvm-profdata)"
cov="$(tool llvm-cov)"

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DPELMORA_COVERAGE=ON -DPELMORA_FUZZ=OFF
build="$(cd "$build" && pwd)"
profiles="$build/profiles"
report="$build/coverage"
# The build runs the test programs to list their tests; those counters are not wanted.
LLVM_PROFILE_FILE="$build/profiles-build/%m.profraw" cmake --build "$build" -j "$jobs"

rm -rf "$profiles" "$report"
mkdir -p "$profiles" "$report"
chmod 1777 "$profiles"  # some tests run the programs as an unprivileged user
# Programs run under a file-size limit send their counters here (tools/coverage_exit.cpp).
socket="$build/coverage.sock"
rm -f "$socket"
python3 - "$socket" "$profiles" <<'PY' &
import os, socket, sys, threading
path, folder = sys.argv[1], sys.argv[2]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
os.chmod(path, 0o777)
server.listen(64)
count = 0
def receive(connection, name):
    with connection, open(name, "wb") as out:
        while chunk := connection.recv(1 << 16):
            out.write(chunk)
while True:
    connection, _ = server.accept()
    count += 1
    threading.Thread(target=receive, args=(connection, f"{folder}/limited-{count}.profraw")).start()
PY
collector=$!
trap 'kill "$collector" 2>/dev/null || true; rm -f "$socket"' EXIT
tries=0
until [ -S "$socket" ]; do
  tries=$((tries + 1))
  if [ "$tries" -ge 100 ] || ! kill -0 "$collector" 2>/dev/null; then
    echo "coverage: the collector did not start" >&2
    exit 1
  fi
  sleep 0.1
done
status=0
# %p: one file per process; %m: a process whose number was used before merges into
# that file instead of replacing it.
(cd "$build" && LLVM_PROFILE_FILE="$profiles/%p-%m.profraw" PELMORA_COVERAGE_SOCKET="$socket" \
  ctest --output-on-failure -j "$jobs") || status=$?
kill "$collector"
wait "$collector" 2>/dev/null || true
trap - EXIT
rm -f "$socket"

# A process that could not write its counters (killed by a signal, or under a file-size
# limit as an unprivileged user) leaves an empty or cut file: it is left out.
find "$profiles" -name '*.profraw' -size +0 >"$build/profiles.list"
"$profdata" merge -sparse --failure-mode=all -f "$build/profiles.list" -o "$build/coverage.profdata" \
  2>"$build/profiles-skipped.log"
skipped="$(grep -c '^warning' "$build/profiles-skipped.log" || true)"
echo "coverage: $(wc -l <"$build/profiles.list") profiles merged ($skipped unreadable, left out)"
rm -rf "$profiles" "$build/profiles-build"

# Every program the suite ran that holds program code: the two programs and the tests.
set -- "$build/corvune/corvune"
[ -x "$build/tessick/tessick" ] && set -- "$@" -object "$build/tessick/tessick"
for program in "$build"/tests/test_*; do
  [ -x "$program" ] && set -- "$@" -object "$program"
done
sources="$src/shared $src/platform $src/corvune $src/tessick"

# llvm-cov warns of the functions that only the compiler ran (constexpr, hash 0) as
# "mismatched"; its messages go to a log that is shown only when it fails.
llvm_cov() {
  # shellcheck disable=SC2086
  "$cov" "$@" $sources 2>>"$report/llvm-cov.log" || { cat "$report/llvm-cov.log" >&2; exit 1; }
}
llvm_cov export -summary-only -instr-profile="$build/coverage.profdata" "$@" >"$report/summary.json"
llvm_cov report -instr-profile="$build/coverage.profdata" "$@" >"$report/files.txt"
llvm_cov show -format=html -show-branches=count -output-dir="$report" -instr-profile="$build/coverage.profdata" "$@"

python3 - "$src" "$report/summary.json" <<'PY'
import json, sys
src, summary = sys.argv[1].rstrip("/") + "/", sys.argv[2]
folders = ["shared", "platform", "corvune/frontend", "corvune/archive", "corvune/extract",
           "corvune/decompress", "tessick/frontend", "tessick/decode"]
totals = {f: [0, 0, 0, 0] for f in folders + ["total"]}
for entry in json.load(open(summary))["data"][0]["files"]:
    name = entry["filename"]
    if not name.startswith(src):
        continue
    name = name[len(src):]
    parts = name.split("/")
    if parts[0] in ("shared", "platform"):
        folder = parts[0]
    elif len(parts) == 2:
        folder = parts[0] + "/frontend"  # a program's main.cpp counts with its frontend
    else:
        folder = "/".join(parts[:2])
    if folder not in totals:
        continue
    s = entry["summary"]
    for key in (folder, "total"):
        t = totals[key]
        t[0] += s["lines"]["covered"]; t[1] += s["lines"]["count"]
        t[2] += s["branches"]["covered"]; t[3] += s["branches"]["count"]
def pct(a, b):
    return f"{100.0 * a / b:6.2f}%" if b else "     -"
print(f"\n{'folder':<20} {'lines':>7} {'covered':>13} {'branches':>9} {'covered':>13}")
for key, (lc, ln, bc, bn) in totals.items():
    if key == "total":
        print("-" * 66)
    print(f"{key:<20} {pct(lc, ln):>7} {f'{lc}/{ln}':>13} {pct(bc, bn):>9} {f'{bc}/{bn}':>13}")
PY
echo "coverage: per-file figures in $report/files.txt, HTML report in $report/index.html"
exit "$status"
