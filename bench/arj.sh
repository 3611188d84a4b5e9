#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
# Times tessick against 7-Zip on ARJ archives of every method.
#
#   bench/arj.sh [BUILD_DIR] [MEGABYTES]
#
# Builds (once, into BUILD_DIR/bench-arj) one archive per method 0 to 4 holding MEGABYTES
# (default 40) of mixed text-like and binary data, made by the test-side ARJ writer and
# encoders, then times `tessick t` against `7zz t` and `tessick x` against `7zz x` on each
# (best of RUNS, default 3) and prints the times and the ratio 7zz / tessick (above 1:
# tessick is faster). tessick runs without a shell channel, its lines go to /dev/null.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
megabytes="${2:-40}"
runs="${RUNS:-3}"
tessick="$build/tessick/tessick"
work="$build/bench-arj"
[[ -x "$tessick" ]] || { echo "no tessick at $tessick (build the tessick target first)" >&2; exit 1; }
command -v 7zz > /dev/null || { echo "7zz is not installed" >&2; exit 1; }
mkdir -p "$work"

# The archive maker: the fixture writer and encoders behind a three-line main.
maker="$work/make_arj_bench"
if [[ ! -x "$maker" || "$here/tools/fixtures/arj_encoder.cpp" -nt "$maker" || "$here/tools/fixtures/arj_writer.cpp" -nt "$maker" ]]; then
  cat > "$work/make_arj_bench.cpp" <<'EOF'
#include <cstdio>
#include <cstdlib>
#include "tools/fixtures/arj_writer.hpp"
int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const auto bytes = fixtures::make_arj_bench_archive(std::atoi(argv[1]), std::size_t(std::atol(argv[2])) << 20);
  std::FILE* f = std::fopen(argv[3], "wb");
  return f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fclose(f) == 0 ? 0 : 1;
}
EOF
  g++ -std=c++20 -O2 -I"$here" -o "$maker" "$work/make_arj_bench.cpp" \
    "$here/tools/fixtures/arj_writer.cpp" "$here/tools/fixtures/arj_encoder.cpp" \
    "$here/tools/fixtures/bit_writer.cpp" "$here/shared/crc32.cpp"
fi

for method in 0 1 2 3 4; do
  archive="$work/m${method}_${megabytes}mb.arj"
  [[ -s "$archive" ]] || { echo "making $archive" >&2; "$maker" "$method" "$megabytes" "$archive"; }
done

# Best wall-clock seconds of $runs runs of "$@" (run in a fresh empty folder each time).
best_of() {
  local best="" t
  for ((i = 0; i < runs; i++)); do
    rm -rf "$work/out" && mkdir -p "$work/out/bench"  # the members are stored as bench/partN.dat
    t=$( { cd "$work/out" && TIMEFORMAT=%R && time "$@" > /dev/null 2>&1; } 2>&1 )
    if [[ -z "$best" ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$t"; fi
  done
  echo "$best"
}

printf "%-7s %9s  %10s %10s %6s   %10s %10s %6s\n" method packed "tessick t" "7zz t" ratio "tessick x" "7zz x" ratio
for method in 0 1 2 3 4; do
  archive="$work/m${method}_${megabytes}mb.arj"
  size=$(stat -c %s "$archive")
  tt=$(best_of "$tessick" t "$archive" 0)
  zt=$(best_of 7zz t "$archive")
  tx=$(best_of "$tessick" x "$archive" 0)
  zx=$(best_of 7zz x -y "$archive")
  printf "%-7s %8.1fM  %9.3fs %9.3fs %6.2f   %9.3fs %9.3fs %6.2f\n" "$method" "$(echo "$size / 1048576" | bc -l)" \
    "$tt" "$zt" "$(echo "$zt / $tt" | bc -l)" "$tx" "$zx" "$(echo "$zx / $tx" | bc -l)"
done
