#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
# Checks the Debian package that `make deb` built: installs it with apt-get, runs both
# installed programs (and refshell) on the demo files that the package ships as examples,
# checks that man finds the pages and that every path of the package named in its pages
# and documents exists, then purges the package and checks that nothing of it is left.
# Needs root; a copy of the package that was installed before is replaced, and purged at
# the end too.
# Usage: tools/deb-check.sh [DEB_DIR]    (DEB_DIR is build-deb unless given)
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build-deb}"
package=$(sed -n 's/^Package: *//p' debian/control)
programs=(corvune tessick refshell)
fail() { echo "deb-check: FAIL: $*" >&2; exit 1; }

debs=("$out/${package}_"*.deb)
[ -f "${debs[0]}" ] || fail "no ${package}_*.deb in $out (run make deb)"
[ "${#debs[@]}" = 1 ] || fail "more than one ${package}_*.deb in $out"
deb="${debs[0]}"
case "$deb" in /*) ;; *) deb="./$deb" ;; esac   # apt-get takes a file for a path only
[ "$(id -u)" = 0 ] || fail "needs root (apt-get install and remove)"
for p in "${programs[@]}"; do
  if [ -e "/usr/bin/$p" ] && ! dpkg -S "/usr/bin/$p" >/dev/null 2>&1; then
    fail "/usr/bin/$p exists and belongs to no package; remove it first"
  fi
done

tools/ensure-packages.sh man-db
work="$out/check"
rm -rf "$work" && mkdir -p "$work/demo" "$work/zip-out" "$work/arj-out/docs" "$work/deb"
# Minimal images may tell dpkg to leave manual pages or documents out (path-exclude in
# dpkg.cfg.d); what is left out is then read from the .deb itself.
excluded() { grep -hqs "^path-exclude=$1" /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; }
dpkg-deb -x "$deb" "$work/deb"
doc="/usr/share/doc/$package"
doc_files="$doc"
excluded /usr/share/doc && doc_files="$work/deb$doc"

echo "== apt-get install $deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
[ "$(dpkg-query -W -f='${Status}' "$package")" = "install ok installed" ] || fail "$package not installed"
for p in "${programs[@]}"; do
  [ "$(command -v "$p")" = "/usr/bin/$p" ] || fail "$p is not /usr/bin/$p"
done

echo "== the installed programs on the demo files of $doc/examples"
demo="$work/demo"
for f in demo.zip demo.arj setup.exe; do
  dpkg -L "$package" | grep -qx "$doc/examples/$f" || fail "$f is not in $doc/examples"
  cp "$doc_files/examples/$f" "$demo/" || fail "cannot copy $doc_files/examples/$f"
done
# The members' stamps are those that the README and the manual pages show.
line=$(cd "$demo" && /usr/bin/corvune -l demo.zip 0 README.TXT 0 2>/dev/null | sed -n 2p)
[ "$line" = "     56  Stored      56   0%  01-01-00  12:00  d597ace8  ^readme.txt" ] ||
  fail "demo.zip's README.TXT is listed as: $line"
line=$(cd "$demo" && /usr/bin/tessick l demo.arj 0 2>/dev/null | sed -n 3p)
[ "$line" = "README.TXT           56         56 1.000 25-04-15 17:32:00 D597ACE8 A--W T 0   " ] ||
  fail "demo.arj's README.TXT is listed as: $line"
out_zip=$(/usr/bin/corvune -tq "$demo/demo.zip" 0 2>&1)
echo "$out_zip"
grep -q "^No errors detected in $demo/demo.zip.$" <<<"$out_zip" || fail "corvune -tq: $out_zip"
(cd "$work/zip-out" && /usr/bin/corvune -o ../demo/demo.zip 0 >/dev/null 2>&1) || fail "corvune -o"
out_arj=$(/usr/bin/tessick t "$demo/demo.arj" 0 2>&1)
echo "$out_arj"
grep -q "^No errors found in file *$" <<<"$out_arj" || fail "tessick t: $out_arj"
(cd "$work/arj-out" && /usr/bin/tessick x ../demo/demo.arj 0 >/dev/null 2>&1) || fail "tessick x"
for f in docs/guide.txt docs/words.txt; do
  cmp "$work/zip-out/$f" "$work/arj-out/$f" || fail "$f differs between the ZIP and the ARJ extraction"
done
offset=$(/usr/bin/tessick l "$demo/setup.exe" 0 -999)
[ "$offset" = 1500 ] || fail "tessick l setup.exe 0 -999 said $offset"
echo "setup.exe: ARJ archive at $offset"
transcript=$(/usr/bin/refshell /usr/bin/corvune -tq "$demo/demo.zip" 1)
echo "$transcript" | tail -n 2
tail -n 1 <<<"$transcript" | grep -q "^EXIT 0$" || fail "refshell: $transcript"

echo "== manual pages"
if excluded /usr/share/man; then
  echo "dpkg leaves manual pages out here: checking the package's file list only"
  for p in "${programs[@]}"; do
    dpkg -L "$package" | grep -qx "/usr/share/man/man1/$p.1.gz" || fail "$p.1.gz not in the package"
  done
else
  for p in "${programs[@]}"; do
    page=$(man -w "$p") || fail "man -w $p found nothing"
    [ "$page" = "/usr/share/man/man1/$p.1.gz" ] || fail "man -w $p gave $page"
    echo "$page"
  done
fi
dpkg -L "$package" | grep -qx "$doc/examples/example_shell.py" || fail "example shell not in the package"
[ -x "$doc_files/examples/example_shell.py" ] || fail "example shell not executable"

echo "== paths of the package named in its pages and documents"
# Each packaged document starts with a note on where the source tree's paths are in the
# package; every path under $doc that a page, a document or the example names must exist.
for f in README.md shell-protocol.md corvune.md tessick.md; do
  case "$(zcat "$doc_files/$f.gz" | sed -n 1p)" in
    '> **In the Debian package**'*) ;;
    *) fail "$f.gz does not start with the note on the package's paths" ;;
  esac
done
named=$( {
  for p in "${programs[@]}"; do zcat "$work/deb/usr/share/man/man1/$p.1.gz"; done
  zcat "$doc_files"/*.md.gz
  cat "$doc_files/examples/example_shell.py"
} | sed 's/\\-/-/g; s/\\%//g' | grep -o "$doc/[A-Za-z0-9_./*-]*" | sed 's/[.]$//' | sort -u)
[ -n "$named" ] || fail "no path under $doc named anywhere"
while IFS= read -r path; do
  case "$path" in
    *'*'*) compgen -G "$doc_files${path#"$doc"}" >/dev/null || fail "nothing matches $path" ;;
    *) [ -e "$doc_files${path#"$doc"}" ] || fail "$path is named but not in the package" ;;
  esac
  echo "$path"
done <<<"$named"

echo "== apt-get purge $package"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$package" >/dev/null
dpkg -s "$package" >/dev/null 2>&1 && fail "dpkg -s still shows $package"
echo "dpkg -s: $(dpkg -s "$package" 2>&1 | head -n 1 || true)"
for f in "${programs[@]/#//usr/bin/}" /usr/share/man/man1/{corvune,tessick,refshell}.1.gz "/usr/share/doc/$package"; do
  [ ! -e "$f" ] || fail "$f left after purge"
done
rm -rf "$work"
echo "deb-check: ok"
