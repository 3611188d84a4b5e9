#!/bin/sh
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
# Installs the Debian packages named on the command line that are missing: as root with
# apt-get, otherwise prints the one apt-get command to run as root, and fails. (A minimal
# Debian has no sudo, so none is assumed.)
missing=""
for package in "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq $missing >/dev/null || exit 1
else
  echo "Missing packages. As root, install them with:"
  echo "  apt-get install -y$missing"
  exit 1
fi
