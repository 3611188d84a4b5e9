#!/bin/sh
# Makes the demo archive and runs Corvune on it: a listing, a test and an extraction.
# Without a shell channel, Corvune prints what the shell would receive one line a line.
set -e
build="$1"
demo="demo"
rm -rf "$demo" && mkdir -p "$demo/out"
"$build/tools/make_demo" "$demo/demo.zip"
corvune="$(pwd)/$build/corvune/corvune"
echo "== corvune -v demo.zip (listing)"
"$corvune" -v "$demo/demo.zip" 0
echo "== corvune -tq demo.zip (test)"
"$corvune" -tq "$demo/demo.zip" 0
echo "== corvune -o demo.zip (extraction into $demo/out)"
(cd "$demo/out" && "$corvune" -o ../demo.zip 0)
echo "== extracted files"
(cd "$demo/out" && find . -type f | sort | xargs ls -l)
