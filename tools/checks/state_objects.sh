#!/bin/sh
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
# state_objects.sh NM LIBRARY EXPECTED [LIBRARY EXPECTED ...]
#
# The objects of each LIBRARY that live as long as the process and can change must be
# exactly EXPECTED (mangled names, blank-separated; "" for none): none in a decoders'
# library (a decoder's state is its caller's), and in a run's library the run's state
# alone. Any other such object would carry something from one run in a process into the
# next. Read-only data (.rodata, .data.rel.ro) and what the compiler and the sanitizers
# keep for themselves are not counted.
set -eu
nm=$1
shift

writable_objects() {
  "$nm" --format=sysv --defined-only "$1" | awk -F'|' '
    NF >= 7 {
      name = $1; section = $7
      gsub(/[ \t]/, "", name); gsub(/[ \t]/, "", section)
      if (section !~ /^\.(data|bss|tdata|tbss)/ || section ~ /^\.data\.rel\.ro/) next
      if (name ~ /^(DW\.ref\.|__asan|___asan|__odr_asan|__sancov|__llvm|__tsan|__ubsan)/) next
      print name
    }' | sort -u
}

check() {
  library=$1
  expected=$2
  found=$(writable_objects "$library" | tr '\n' ' ' | sed 's/ $//')
  if [ "$found" != "$expected" ]; then
    echo "$library: writable objects [$found], expected [$expected]" >&2
    if command -v c++filt > /dev/null; then
      for name in $found; do echo "  $name: $(echo "$name" | c++filt)" >&2; done
    fi
    return 1
  fi
  echo "$library: [$found]"
}

status=0
while [ $# -ge 2 ]; do
  check "$1" "$2" || status=1
  shift 2
done
exit $status
