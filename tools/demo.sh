#!/bin/sh
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
# Makes the demo files and runs both programs on them: Corvune lists, tests and extracts
# demo.zip, Tessick lists and tests demo.arj and finds the archive inside setup.exe.
# Without a shell channel the programs print what the shell would receive, a line a line.
set -e
build="$1"
demo="demo"
rm -rf "$demo" && mkdir -p "$demo/out"
"$build/tools/make_demo" "$demo"
corvune="$(pwd)/$build/corvune/corvune"
tessick="$(pwd)/$build/tessick/tessick"
cd "$demo"
echo "== corvune -v demo.zip 0 (listing)"
"$corvune" -v demo.zip 0
echo "== corvune -tq demo.zip 0 (test)"
"$corvune" -tq demo.zip 0
echo "== corvune -o ../demo.zip 0 (extraction into $demo/out)"
(cd out && "$corvune" -o ../demo.zip 0)
echo "== extracted files"
(cd out && find . -type f | sort | xargs ls -l)
echo "== tessick l demo.arj 0 (listing)"
"$tessick" l demo.arj 0
echo "== tessick t demo.arj 0 (test)"
"$tessick" t demo.arj 0
echo "== tessick l setup.exe 0 -999 (where the ARJ archive starts)"
"$tessick" l setup.exe 0 -999
