# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
# Sourced by the benchmark scripts: builds the archive maker (bench_corpus.cpp with the
# test-side encoders and writers) into $work when it is missing or older than its
# sources, and sets $maker to it. Needs $here (bench/), $root and $work.
maker="$work/bench_corpus"
sources=("$here/bench_corpus.cpp" "$root"/tools/fixtures/{zip_writer,shrink_encoder,reduce_encoder,implode_encoder,arj_writer,arj_encoder,bit_writer}.cpp
         "$root/shared/crc32.cpp")
stale=0
[[ -x "$maker" ]] || stale=1
for s in "${sources[@]}" "$root"/tools/fixtures/*.hpp; do [[ "$s" -nt "$maker" ]] && stale=1; done
if [[ $stale == 1 ]]; then
  echo "building $maker" >&2
  "${CXX:-g++}" -std=c++20 -O2 -I"$root" -o "$maker.part" "${sources[@]}"
  mv "$maker.part" "$maker"
fi
