#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
"""Inflate benchmark: Corvune against 7-Zip, bsdtar and libdeflate-gunzip.

Builds a corpus in a temporary folder from files already on the machine (headers and
Python sources for text, shared libraries and programs for binary data):

  big:  one ~64 MiB file of text and binary pieces interleaved
  tree: ~2000 small files in a directory tree

each zipped by Python's zipfile (deflate, levels 6 and 9) and gzipped at the same levels
(one .gz per file for the tree). Then it times, best of --runs:

  test:    corvune -t ARCHIVE 0 | 7zz t | bsdtar -xOf (to /dev/null) | libdeflate-gunzip -t
  extract: corvune -o ARCHIVE 0 | 7zz x | bsdtar -xf | libdeflate-gunzip -k (each in an empty folder)

and prints the times and each peer's time divided by Corvune's (above 1: Corvune is faster).
"""

import argparse
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

BIG_SIZE = 64 << 20
PIECE = 256 << 10
TREE_FILES = 2000


def files_under(roots, suffixes=None, max_size=None):
    found = []
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                if suffixes and not name.endswith(suffixes):
                    continue
                size = os.path.getsize(path)
                if size == 0 or (max_size and size > max_size):
                    continue
                found.append(path)
    return found


def stream_of(paths):
    """Yields the bytes of the files in turn, without end."""
    while True:
        for p in paths:
            with open(p, "rb") as f:
                data = f.read()
            yield data


def make_big(path):
    text = stream_of(files_under(["/usr/include", "/usr/lib/python3"], (".h", ".py", ".txt", ".hpp")))
    binary = stream_of(files_under(["/usr/lib/x86_64-linux-gnu", "/usr/bin"], None, 8 << 20))
    out = bytearray()
    sources = [text, binary]
    turn = 0
    while len(out) < BIG_SIZE:
        piece = bytearray()
        while len(piece) < PIECE:
            piece += next(sources[turn % 2])
        out += piece[:PIECE]
        turn += 1
    with open(path, "wb") as f:
        f.write(out[:BIG_SIZE])


def make_tree(root):
    text = files_under(["/usr/include", "/usr/lib/python3"], (".h", ".py"), 64 << 10)
    binary = files_under(["/usr/lib/x86_64-linux-gnu"], (".so", ".a", ".o"), 64 << 10)
    picked = text[: TREE_FILES * 3 // 4] + binary[: TREE_FILES // 4]
    for i, src in enumerate(picked):
        rel = os.path.join("d%02d" % (i % 37), "s%02d" % (i % 11), "%04d_%s" % (i, os.path.basename(src)))
        dst = os.path.join(root, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copyfile(src, dst)
    return len(picked)


def tree_files(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            out.append(os.path.join(dirpath, name))
    return out


def make_zip(path, sources, base, level):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=level) as z:
        for s in sources:
            z.write(s, os.path.relpath(s, base))


def make_gz_tree(src_root, dst_root, level):
    for s in tree_files(src_root):
        d = os.path.join(dst_root, os.path.relpath(s, src_root)) + ".gz"
        os.makedirs(os.path.dirname(d), exist_ok=True)
        with open(s, "rb") as f, open(d, "wb") as g:
            g.write(gzip.compress(f.read(), compresslevel=level, mtime=0))


def best_time(command, runs, cwd, prepare=None, stdout=subprocess.DEVNULL):
    best = None
    for _ in range(runs):
        if prepare:
            prepare()
        t0 = time.perf_counter()
        r = subprocess.run(command, cwd=cwd, stdout=stdout, stderr=subprocess.DEVNULL)
        t = time.perf_counter() - t0
        if r.returncode != 0:
            print("  (exit %d: %s)" % (r.returncode, " ".join(command)[:200]), file=sys.stderr)
        best = t if best is None else min(best, t)
    return best


def emptied(folder):
    def prepare():
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
    return prepare


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvune", default=os.path.join(here, "..", "build-release", "corvune", "corvune"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--keep", help="build the corpus in this folder and keep it")
    args = ap.parse_args()
    corvune = os.path.abspath(args.corvune)
    if not os.access(corvune, os.X_OK):
        sys.exit("no corvune at %s (build it, or pass --corvune)" % corvune)

    work = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="inflate-bench-")
    os.makedirs(work, exist_ok=True)
    try:
        big = os.path.join(work, "big.bin")
        tree = os.path.join(work, "tree")
        if not os.path.exists(big):
            print("building the corpus in", work, file=sys.stderr)
            make_big(big)
        if not os.path.exists(tree):
            n = make_tree(tree)
            print("tree of %d files" % n, file=sys.stderr)
        for level in (6, 9):
            for name, sources, base in (("big", [big], work), ("tree", tree_files(tree), tree)):
                z = os.path.join(work, "%s%d.zip" % (name, level))
                if not os.path.exists(z):
                    make_zip(z, sources, base, level)
            gz = os.path.join(work, "big%d.gz" % level)
            if not os.path.exists(gz):
                with open(big, "rb") as f, open(gz, "wb") as g:
                    g.write(gzip.compress(f.read(), compresslevel=level, mtime=0))
            gz_tree = os.path.join(work, "tree%d.gz.d" % level)
            if not os.path.exists(gz_tree):
                make_gz_tree(tree, gz_tree, level)

        out = os.path.join(work, "out")
        rows = []
        for name in ("big", "tree"):
            for level in (6, 9):
                z = os.path.join(work, "%s%d.zip" % (name, level))
                label = "%s level %d" % (name, level)
                if name == "big":
                    gz_args = [os.path.join(work, "big%d.gz" % level)]
                else:
                    gz_args = tree_files(os.path.join(work, "tree%d.gz.d" % level))
                scratch = os.path.join(work, "gzcopy")

                def copy_gz(src_args=gz_args):
                    shutil.rmtree(scratch, ignore_errors=True)
                    os.makedirs(scratch)
                    for a in src_args:
                        shutil.copyfile(a, os.path.join(scratch, os.path.basename(a)))

                test = {
                    "corvune -t": best_time([corvune, "-t", z, "0"], args.runs, work),
                    "7zz t": best_time(["7zz", "t", z], args.runs, work),
                    "bsdtar -xOf": best_time(["bsdtar", "-xOf", z], args.runs, work),
                    "libdeflate-gunzip -t": best_time(["libdeflate-gunzip", "-t"] + gz_args, args.runs, work),
                }
                extract = {
                    "corvune -o": best_time([corvune, "-o", z, "0"], args.runs, out, emptied(out)),
                    "7zz x": best_time(["7zz", "x", "-y", "-o" + out, z], args.runs, work, emptied(out)),
                    "bsdtar -xf": best_time(["bsdtar", "-xf", z], args.runs, out, emptied(out)),
                }
                # libdeflate-gunzip writes beside its inputs: run it on a fresh copy.
                if name == "big":
                    extract["libdeflate-gunzip -k"] = best_time(
                        ["libdeflate-gunzip", "-k", "-f", os.path.join(scratch, "big%d.gz" % level)],
                        args.runs, work, copy_gz)
                else:
                    extract["libdeflate-gunzip -k"] = best_time(
                        ["sh", "-c", 'exec libdeflate-gunzip -k -f "$@"', "sh"] +
                        [os.path.join(scratch, os.path.basename(a)) for a in gz_args],
                        args.runs, work, copy_gz)
                rows.append((label, "test", test))
                rows.append((label, "extract", extract))

        print("%-14s %-8s %-22s %9s %7s" % ("corpus", "mode", "program", "seconds", "ratio"))
        for label, mode, times in rows:
            ours = next(v for k, v in times.items() if k.startswith("corvune"))
            for k, v in times.items():
                ratio = "" if k.startswith("corvune") else "%.2f" % (v / ours)
                print("%-14s %-8s %-22s %9.3f %7s" % (label, mode, k, v, ratio))
        print("ratio: the peer's time / Corvune's time (above 1.00: Corvune is faster)")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
