#!/bin/sh
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
# tools/ensure-packages.sh with stand-ins for id, dpkg-query and apt-get: nothing to do
# when every package is there; as root, apt-get installs the missing ones; otherwise the
# plain apt-get line to run as root is printed (a minimal Debian has no sudo) and it fails.
# Usage: ensure_packages_test.sh SOURCE_DIR
set -eu
src="$1"
bin="$(mktemp -d)"
trap 'rm -rf "$bin"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The stand-ins: FAKE_UID is the user id; the packages in FAKE_INSTALLED are installed;
# apt-get writes its arguments to the log.
cat >"$bin/id" <<'SH'
#!/bin/sh
echo "$FAKE_UID"
SH
cat >"$bin/dpkg-query" <<'SH'
#!/bin/sh
for package; do :; done  # the last argument
for p in $FAKE_INSTALLED; do [ "$p" = "$package" ] && { printf 'install ok installed'; exit 0; }; done
exit 1
SH
cat >"$bin/apt-get" <<'SH'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_LOG"
SH
chmod +x "$bin/id" "$bin/dpkg-query" "$bin/apt-get"

nl='
'
# run_case USER_ID INSTALLED EXIT_CODE OUTPUT APT_GET_CALLS
run_case() {
  : >"$bin/log"
  code=0
  output=$(FAKE_UID="$1" FAKE_INSTALLED="$2" FAKE_LOG="$bin/log" PATH="$bin:$PATH" \
    sh "$src/tools/ensure-packages.sh" cmake zlib1g-dev 7zip 2>&1) || code=$?
  [ "$code" = "$3" ] || fail "uid $1, installed '$2': exit code $code, not $3"
  [ "$output" = "$4" ] || fail "uid $1, installed '$2': printed [$output], not [$4]"
  [ "$(cat "$bin/log")" = "$5" ] || fail "uid $1, installed '$2': apt-get ran [$(cat "$bin/log")], not [$5]"
}
run_case 1000 "cmake zlib1g-dev 7zip" 0 "" ""
run_case 0 "cmake zlib1g-dev 7zip" 0 "" ""
run_case 0 "zlib1g-dev" 0 "Installing: cmake 7zip" "apt-get update -qq${nl}apt-get install -y -qq cmake 7zip"
run_case 1000 "zlib1g-dev" 1 "Missing packages. As root, install them with:${nl}  apt-get install -y cmake 7zip" ""
run_case 1000 "" 1 "Missing packages. As root, install them with:${nl}  apt-get install -y cmake zlib1g-dev 7zip" ""
echo "ok"
