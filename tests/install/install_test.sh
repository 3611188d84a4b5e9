#!/bin/sh
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
# `make install-files` and `make uninstall` into a staging folder: the three programs and
# their manual pages land under DESTDIR/PREFIX with the right modes, the installed
# programs run, and uninstall takes every file away again.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR
set -eu
src="$1"
build="$2"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
run_make() { make -s --no-print-directory -C "$src" RELEASE_DIR="$build" DESTDIR="$stage" PREFIX=/opt/pelmora "$@"; }
fail() { echo "FAIL: $*"; exit 1; }

run_make install-files
for f in bin/corvune bin/tessick bin/refshell; do
  [ -x "$stage/opt/pelmora/$f" ] || fail "$f not installed"
  [ "$(stat -c %a "$stage/opt/pelmora/$f")" = 755 ] || fail "$f mode $(stat -c %a "$stage/opt/pelmora/$f")"
done
for f in corvune.1 tessick.1 refshell.1; do
  page="$stage/opt/pelmora/share/man/man1/$f"
  [ -f "$page" ] || fail "$f not installed"
  [ "$(stat -c %a "$page")" = 644 ] || fail "$f mode"
  cmp -s "$page" "$src/docs/$f" || fail "$f differs from docs/$f"
done

# The installed programs are the real ones: the About box text, then the usage.
about="$("$stage/opt/pelmora/bin/corvune" 2>&1 || true)"
[ "$(echo "$about" | head -n 2)" = "About: Pelmora Unzip version 2.47
Usage: corvune -OPTIONS ARCHIVE[.zip] SHELL_HWND [MEMBER_PATTERN PROGRESS_HWND]" ] || fail "corvune said: $about"
about="$("$stage/opt/pelmora/bin/tessick" 2>&1 || true)"
[ "$(echo "$about" | head -n 2)" = "About: Pelmora Oprax version 2.47
Usage: tessick COMMAND ARCHIVE[.arj] SHELL_HWND [PROGRESS_HWND]" ] || fail "tessick said: $about"

run_make uninstall
left="$(find "$stage" -type f)"
[ -z "$left" ] || fail "left after uninstall: $left"
# Uninstalling twice is harmless.
run_make uninstall
echo "install and uninstall: ok"
