#!/usr/bin/env bash
# Checks the Debian package that `make deb` built: installs it with apt-get, runs both
# installed programs (and refshell) on the demo files, checks that man finds the pages,
# then purges the package and checks that nothing of it is left. Needs root; a copy of the
# package that was installed before is replaced, and purged at the end too.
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

# The demo files come from the project's make_demo, built on its own (no test suite).
tools/ensure-packages.sh cmake make g++ zlib1g-dev man-db
cmake -S . -B "$out/demo-tool" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out/demo-tool" -j "$(nproc 2>/dev/null || echo 2)" --target make_demo >/dev/null
work="$out/check"
rm -rf "$work" && mkdir -p "$work/demo" "$work/zip-out" "$work/arj-out/docs"
"$out/demo-tool/tools/make_demo" "$work/demo"

echo "== apt-get install $deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
[ "$(dpkg-query -W -f='${Status}' "$package")" = "install ok installed" ] || fail "$package not installed"
for p in "${programs[@]}"; do
  [ "$(command -v "$p")" = "/usr/bin/$p" ] || fail "$p is not /usr/bin/$p"
done

echo "== the installed programs on the demo files"
demo="$work/demo"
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
# Minimal images may tell dpkg to leave manual pages out (path-exclude in dpkg.cfg.d);
# then only the package's list of files can show them.
if grep -hqs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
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
[ -x "/usr/share/doc/$package/examples/example_shell.py" ] || fail "example shell not installed"

echo "== apt-get purge $package"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$package" >/dev/null
dpkg -s "$package" >/dev/null 2>&1 && fail "dpkg -s still shows $package"
echo "dpkg -s: $(dpkg -s "$package" 2>&1 | head -n 1 || true)"
for f in "${programs[@]/#//usr/bin/}" /usr/share/man/man1/{corvune,tessick,refshell}.1.gz "/usr/share/doc/$package"; do
  [ ! -e "$f" ] || fail "$f left after purge"
done
rm -rf "$work" "$out/demo-tool"
echo "deb-check: ok"
