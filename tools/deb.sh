#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
# Builds the Debian package (debian/) from a copy of the working tree, so that the tree
# itself stays as it is: the copy holds the tracked files and the new ones git does not
# ignore (uncommitted work included), and is built in OUT_DIR/src. The .deb, the -dbgsym
# .deb with its debug symbols, .buildinfo and .changes land in OUT_DIR. Then lintian checks them
# (an error or a warning fails) and hardening-check the programs in the .deb.
# Usage: tools/deb.sh [OUT_DIR [JOBS]]    (OUT_DIR is build-deb unless given)
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build-deb}"
jobs="${2:-auto}"
case "$out" in
  "" | . | .. | / | ./ | ../) echo "deb.sh: refusing to use '$out' as the output folder" >&2; exit 2 ;;
esac

rm -rf "$out"
mkdir -p "$out/src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Files deleted in the working tree are still listed by git; they are left out.
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do
      if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
    done |
    tar --null --no-recursion -T - -cf - | tar -xf - -C "$out/src"
else
  tar --exclude=./.git --exclude='./build*' --exclude=./demo --exclude="./$out" -cf - . |
    tar -xf - -C "$out/src"
fi

(cd "$out/src" && dpkg-buildpackage -us -uc -b -J"$jobs")

changes=$(ls "$out"/*.changes)
echo "== lintian"
lintian --fail-on error,warning --info "$changes"

echo "== hardening-check"
package=$(sed -n 's/^Package: *//p' debian/control)
dpkg-deb -x "$out/${package}_"*.deb "$out/root"
# Control flow protection is marked in a program only when every object linked into it
# is marked, the C library's start files too; where those are not (Debian 12), no program
# can show it, so hardening-check is told not to ask for it.
skip_cf=()
if ! readelf -n "$(${CXX:-c++} -print-file-name=Scrt1.o)" 2>/dev/null | grep -q 'x86 feature: IBT, SHSTK'; then
  skip_cf=(--nocfprotection)
fi
hardening-check "${skip_cf[@]}" "$out"/root/usr/bin/*

rm -rf "$out/src" "$out/root"
echo "== built:"
ls -l "$out"
