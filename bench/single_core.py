#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
"""Single-core benchmark of Corvune and Tessick against their peers, paired and interleaved.

Run through bench/single_core.sh, which pins this process (and so every program it starts)
to one CPU. For each case the programs run in turn, round after round (the order reversed
every other round, one warm-up round first), so that both sides meet the same load on a
shared machine. Printed per case: the median and the minimum wall time of each program,
its output rate, and Corvune's (Tessick's) time divided by the peer's, of the medians and
of the minimums; below 1.00 ours is faster.

Groups:
  deflate  corvune -t on one 64 MiB member of mixed data deflated at levels 1, 6 and 9,
           against igzip -d -c and libdeflate-gunzip -c on the same deflate stream in a
           gzip wrapper
  tree     corvune -t against 7zz t on the tree of 2000 small files (levels 6 and 9)
  legacy   corvune -t against 7zz t on shrunk, imploded and reduced members made by the
           test-side encoders (7zz does not read Reduce: its rate is given alone)
  arj      tessick t against 7zz t for ARJ methods 1-4, tessick x and e against 7zz x
           for method 0

With --callgrind, each of our programs instead runs once per case under callgrind, on
8 MiB inputs, and the instructions per output byte are printed.

The corpus is made once in the work folder and reused; delete the folder to remake it.
"""

import argparse
import concurrent.futures
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import inflate_bench  # noqa: E402  (corpus helpers: mixed data, the tree, zips)

MIB = 1 << 20
DEFLATE_LEVELS = (1, 6, 9)
TREE_LEVELS = (6, 9)
LEGACY_MIB = 32        # size of the shrunk, imploded and reduced members
ARJ_MIB = 64           # data in each ARJ archive (members of 8 MiB)
CALLGRIND_MIB = 8      # every input under callgrind (the tree stays as it is)
SHRINK = [("shrunk", "shrink")]
IMPLODE = [("imploded8t", "implode 8K, literal tree"), ("imploded8", "implode 8K, no literal tree"),
           ("imploded4t", "implode 4K, literal tree"), ("imploded4", "implode 4K, no literal tree")]
REDUCE = [("reduced%d" % f, "reduce factor %d" % f) for f in (1, 2, 3, 4)]
GROUPS = ("deflate", "tree", "legacy", "arj")
GROUP_NUMBERS = {"1": "deflate", "2": "tree", "3": "legacy", "4": "arj"}

QUIET = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------
# Corpus


class Corpus:
    def __init__(self, work, maker):
        self.work = work
        self.maker = maker
        os.makedirs(work, exist_ok=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def made(self, name, make, note=None):
        """The work file `name`, made once by make(part_path) and then renamed into place,
        so that a run cut short leaves no half-made file."""
        p = self.path(name)
        if not os.path.exists(p):
            if note:
                log(note)
            make(p + ".part")
            os.replace(p + ".part", p)
        return p

    def big(self):
        return self.made("big.bin", inflate_bench.make_big, "making 64 MiB of mixed data")

    def head(self, mib):
        """The first `mib` MiB of the mixed data (beyond 64 MiB, the 64 MiB over again)."""
        if mib == 64:
            return self.big()

        def cut(part):
            with open(self.big(), "rb") as f, open(part, "wb") as g:
                data = f.read()
                left = mib * MIB
                while left > 0:
                    g.write(data[:left])
                    left -= min(left, len(data))
        return self.made("mixed%d.bin" % mib, cut)

    def tree(self):
        return self.made("tree", inflate_bench.make_tree, "making the tree of small files")

    def tree_zip(self, level):
        root = self.tree()
        return self.made("tree%d.zip" % level,
                         lambda part: inflate_bench.make_zip(part, inflate_bench.tree_files(root), root, level))

    def tree_bytes(self):
        return sum(os.path.getsize(f) for f in inflate_bench.tree_files(self.tree()))

    def deflate_pair(self, mib, level):
        """A zip of one deflated member and a gzip file of the very same deflate stream."""
        src = self.head(mib)

        def deflate(part):
            with zipfile.ZipFile(part, "w", zipfile.ZIP_DEFLATED, compresslevel=level) as zf:
                zf.write(src, "data.bin")
        z = self.made("mixed%d-deflate%d.zip" % (mib, level), deflate,
                      "deflating %s at level %d" % (os.path.basename(src), level))
        gz = self.made("mixed%d-deflate%d.gz" % (mib, level), lambda part: write_gzip_of_member(z, part))
        return z, gz

    def legacy_zip(self, mib, method):
        return self.made("mixed%d-%s.zip" % (mib, method),
                         lambda part: subprocess.run([self.maker, "zip", method, self.head(mib), part], check=True),
                         "encoding %d MiB: %s" % (mib, method))

    def arj(self, mib, method):
        return self.made("mixed%d-m%d.arj" % (mib, method),
                         lambda part: subprocess.run([self.maker, "arj", str(method), self.head(mib), part],
                                                     check=True),
                         "encoding %d MiB: ARJ method %d" % (mib, method))


def write_gzip_of_member(zip_path, gz_path):
    """Wraps the raw deflate bytes of the zip's only member in a gzip header and trailer."""
    with zipfile.ZipFile(zip_path) as zf:
        info = zf.infolist()[0]
    with open(zip_path, "rb") as f:
        f.seek(info.header_offset)
        local = f.read(30)
        signature, _, flags, method, _, _, crc, packed, size, name_len, extra_len = struct.unpack(
            "<IHHHHHIIIHH", local)
        if signature != 0x04034B50 or method != 8:
            raise SystemExit("%s: unexpected first member" % zip_path)
        f.seek(info.header_offset + 30 + name_len + extra_len)
        stream = f.read(info.compress_size)
    if flags & 8:  # sizes in a data descriptor: take them from the directory
        crc, size = info.CRC, info.file_size
    header = b"\x1f\x8b\x08\x00" + b"\x00\x00\x00\x00" + b"\x00\x03"  # no name, mtime 0, Unix
    data = header + stream + struct.pack("<II", crc, size & 0xFFFFFFFF)
    if zlib.crc32(zlib.decompress(data, 31)) != crc:
        raise SystemExit("%s: the gzip copy does not decode to the member" % gz_path)
    with open(gz_path, "wb") as g:
        g.write(data)


# ---------------------------------------------------------------------------------------
# Cases


class Program:
    """One command of a case. `prepare` runs untimed before each run. An extracting program
    names the folder it writes (`out`) and the bytes it must write there, checked at the end."""

    def __init__(self, label, argv, cwd, prepare=None, out=None, out_bytes=None):
        self.label, self.argv, self.cwd, self.prepare = label, argv, cwd, prepare
        self.out, self.out_bytes = out, out_bytes
        self.times = []      # wall seconds per round
        self.cpu_times = []  # user + system seconds per round
        self.failure = None


class Case:
    def __init__(self, group, name, out_bytes, ours, peers, target=None, rate_target=None, note=None):
        self.group, self.name, self.out_bytes = group, name, out_bytes
        self.ours, self.peers = ours, peers    # lists of Program
        self.target = target                   # largest wanted ratio ours / peer
        self.rate_target = rate_target         # smallest wanted MB/s (10^6 bytes/s)
        self.note = note


def emptied(folder, subdirs=()):
    def prepare():
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for s in subdirs:
            os.makedirs(os.path.join(folder, s))
    return prepare


def check_output(folder, expected):
    """None when the files under `folder` hold `expected` bytes, else what went wrong."""
    total = 0
    for dirpath, _, filenames in os.walk(folder):
        total += sum(os.path.getsize(os.path.join(dirpath, n)) for n in filenames)
    return None if total == expected else "wrote %d bytes, not %d" % (total, expected)


def child_env():
    env = dict(os.environ)
    env.pop("SHELL_CHANNEL", None)  # our programs talk to the terminal: lines to /dev/null
    env["LC_ALL"] = "C"
    return env


def build_cases(corpus, corvune, tessick, groups, small):
    """The cases of the chosen groups; `small` gives the callgrind inputs."""
    cases = []
    work = corpus.work
    out = os.path.join(work, "out")
    big_mib = CALLGRIND_MIB if small else 64
    legacy_mib = CALLGRIND_MIB if small else LEGACY_MIB
    arj_mib = CALLGRIND_MIB if small else ARJ_MIB

    if "deflate" in groups:
        for level in DEFLATE_LEVELS:
            z, gz = corpus.deflate_pair(big_mib, level)
            cases.append(Case(
                "deflate", "level %d" % level, big_mib * MIB,
                [Program("corvune -t", [corvune, "-t", z, "0"], work)],
                [Program("igzip -d -c", ["igzip", "-d", "-c", gz], work),
                 Program("libdeflate-gunzip -c", ["libdeflate-gunzip", "-c", gz], work)],
                target={"igzip -d -c": 1.0, "libdeflate-gunzip -c": 0.8}))

    if "tree" in groups:
        size = corpus.tree_bytes()
        n = len(inflate_bench.tree_files(corpus.tree()))
        for level in TREE_LEVELS:
            z = corpus.tree_zip(level)
            cases.append(Case(
                "tree", "%d files, level %d" % (n, level), size,
                [Program("corvune -t", [corvune, "-t", z, "0"], work)],
                [Program("7zz t", ["7zz", "t", z], work)], target={"7zz t": 0.4}))

    if "legacy" in groups:
        for method, name in SHRINK + IMPLODE:
            z = corpus.legacy_zip(legacy_mib, method)
            cases.append(Case(
                "legacy", name, legacy_mib * MIB,
                [Program("corvune -t", [corvune, "-t", z, "0"], work)],
                [Program("7zz t", ["7zz", "t", z], work)], target={"7zz t": 0.5}))
        for method, name in REDUCE:
            z = corpus.legacy_zip(legacy_mib, method)
            peers = []
            note = None
            if not small:
                r = subprocess.run(["7zz", "t", z], **QUIET)
                if r.returncode == 0:
                    peers = [Program("7zz t", ["7zz", "t", z], work)]
                else:
                    note = "7zz t cannot test it (exit %d)" % r.returncode
            cases.append(Case("legacy", name, legacy_mib * MIB,
                              [Program("corvune -t", [corvune, "-t", z, "0"], work)],
                              peers, rate_target=400, note=note))

    if "arj" in groups:
        for method in (1, 2, 3, 4):
            a = corpus.arj(arj_mib, method)
            cases.append(Case(
                "arj", "method %d, test" % method, arj_mib * MIB,
                [Program("tessick t", [tessick, "t", a, "0"], work)],
                [Program("7zz t", ["7zz", "t", a], work)], target={"7zz t": 0.5}))
        a = corpus.arj(arj_mib, 0)
        size = arj_mib * MIB
        cases.append(Case(
            "arj", "method 0, extract", size,
            [Program("tessick x", [tessick, "x", a, "0"], out, emptied(out, ["bench"]), out, size),
             Program("tessick e", [tessick, "e", a, "0"], out, emptied(out), out, size)],
            [Program("7zz x", ["7zz", "x", "-y", "-o" + out, a], work, emptied(out), out, size)]))
    return cases


# ---------------------------------------------------------------------------------------
# Timing


def run_once(program, env):
    """Wall seconds and CPU seconds (user + system) of one run."""
    if program.prepare:
        program.prepare()
    t0 = time.perf_counter()
    child = subprocess.Popen(program.argv, cwd=program.cwd, env=env, **QUIET)
    _, status, usage = os.wait4(child.pid, 0)
    t = time.perf_counter() - t0
    child.returncode = code = os.waitstatus_to_exitcode(status)
    if code != 0 and program.failure is None:
        program.failure = "exit %d" % code
    return t, usage.ru_utime + usage.ru_stime


def time_case(case, rounds, env):
    programs = case.ours + case.peers
    for p in programs:  # warm-up round: page cache, first-run effects; not counted
        run_once(p, env)
    for r in range(rounds):
        for p in (programs if r % 2 == 0 else programs[::-1]):
            wall, cpu = run_once(p, env)
            p.times.append(wall)
            p.cpu_times.append(cpu)
    for p in programs:
        if p.out and p.failure is None:
            p.failure = check_output(p.out, p.out_bytes)


def median(p):
    return statistics.median(p.times)


def cpu_median(p):
    return statistics.median(p.cpu_times)


def rate(case, seconds):
    return case.out_bytes / seconds / 1e6


def time_cells(p):
    """Median, minimum and CPU median, or the failure."""
    if p.failure:
        return ["FAILED (%s)" % p.failure, "", ""]
    return ["%.4f" % median(p), "%.4f" % min(p.times), "%.4f" % cpu_median(p)]


TITLES = {
    "deflate": "Deflate: one 64 MiB member of mixed data; the peers decode the same stream as .gz",
    "tree": "Deflate: the tree of small files, one archive",
    "legacy": "Shrink, Implode and Reduce: %d MiB members of mixed data from the test-side encoders" % LEGACY_MIB,
    "arj": "ARJ: %d MiB of mixed data in 8 MiB members; method 0 extracted to files" % ARJ_MIB,
}


def print_tables(cases, rounds, cpu):
    for group in GROUPS:
        mine = [c for c in cases if c.group == group]
        if not mine:
            continue
        print()
        print("### %s" % TITLES[group])
        print()
        print("CPU %s, %d rounds. Seconds of wall time (median, min) and of CPU time (user + system, "
              "median); MB/s: 10^6 output bytes per second of the wall median; ratio: ours / peer, "
              "below 1.00 ours is faster; the target is checked on the ratio of wall medians." % (cpu, rounds))
        print()
        print("| case | ours | median s | min s | cpu s | MB/s | peer | median s | min s | cpu s "
              "| ratio median | ratio min | ratio cpu | target |")
        print("|---|---|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---|")
        for c in mine:
            for o in c.ours:
                left = [c.name, o.label] + time_cells(o) + ["" if o.failure else "%.0f" % rate(c, median(o))]
                if not c.peers:
                    target = ""
                    if c.rate_target and not o.failure:
                        ok = rate(c, median(o)) >= c.rate_target
                        target = "≥ %d MB/s: %s" % (c.rate_target, "met" if ok else "not met")
                    print("| " + " | ".join(left + [c.note or "", "", "", "", "", "", "", target]) + " |")
                for p in c.peers:
                    ratios = ["", "", ""]
                    if not (o.failure or p.failure):
                        ratios = ["%.2f" % (median(o) / median(p)), "%.2f" % (min(o.times) / min(p.times)),
                                  "%.2f" % (cpu_median(o) / cpu_median(p))]
                    target = ""
                    want = (c.target or {}).get(p.label)
                    if want is not None and ratios[0]:
                        target = "≤ %.2f: %s" % (want, "met" if float(ratios[0]) <= want else "not met")
                    print("| " + " | ".join(left + [p.label] + time_cells(p) + ratios + [target]) + " |")


# ---------------------------------------------------------------------------------------
# Callgrind


def callgrind_case(case, program, folder):
    tag = "%s-%s-%s" % (case.group, case.name, program.label)
    tag = "".join(ch if ch.isalnum() else "_" for ch in tag)
    cwd = program.cwd
    if program.out:  # extraction (ours write into their working folder): a folder of its own
        cwd = os.path.join(folder, tag + ".out")
        shutil.rmtree(cwd, ignore_errors=True)
        os.makedirs(cwd)
        if program.label == "tessick x":
            os.makedirs(os.path.join(cwd, "bench"))
    out_file = os.path.join(folder, tag + ".callgrind")
    # One thread, as pinned to one CPU: under valgrind the process may run on every CPU,
    # and our programs would decode ahead on worker threads, counted here as well.
    env = child_env()
    env["PELMORA_THREADS"] = "1"
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file] + program.argv,
                       cwd=cwd, env=env, **QUIET)
    wrong = check_output(cwd, program.out_bytes) if program.out else None
    if program.out:
        shutil.rmtree(cwd, ignore_errors=True)
    if r.returncode != 0:
        return None, "exit %d" % r.returncode
    if wrong:
        return None, wrong
    total = None
    with open(out_file) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
    return total, None if total is not None else "no totals in the output"


def run_callgrind(cases, jobs, folder):
    os.makedirs(folder, exist_ok=True)
    work = [(c, p) for c in cases for p in c.ours]
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(lambda cp: callgrind_case(cp[0], cp[1], folder), work))
    print()
    print("### Instructions per output byte (callgrind, %d MiB inputs; the tree as it is)" % CALLGRIND_MIB)
    print()
    print("| group | case | program | output bytes | instructions | per byte |")
    print("|---|---|---|---:|---:|---:|")
    for (c, p), (total, error) in zip(work, results):
        if error:
            print("| %s | %s | %s | %d | FAILED (%s) | |" % (c.group, c.name, p.label, c.out_bytes, error))
        else:
            print("| %s | %s | %s | %d | %d | %.2f |" % (c.group, c.name, p.label, c.out_bytes, total,
                                                         total / c.out_bytes))


# ---------------------------------------------------------------------------------------


def source_of(build):
    """The commit (and whether the tree had changes) a CMake build folder was configured from."""
    source = None
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    source = line.split("=", 1)[1].strip()
    except OSError:
        return "unknown"
    if not source:
        return "unknown"
    top = subprocess.run(["git", "-C", source, "rev-parse", "--show-toplevel"], capture_output=True, text=True)
    if top.returncode != 0 or os.path.realpath(top.stdout.strip()) != os.path.realpath(source):
        return source  # not a checkout of its own (an exported tree, say)
    r = subprocess.run(["git", "-C", source, "describe", "--always", "--dirty"], capture_output=True, text=True)
    return r.stdout.strip() or source


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build folder holding corvune/corvune and tessick/tessick")
    ap.add_argument("--work", required=True, help="corpus folder (made once, reused)")
    ap.add_argument("--maker", required=True, help="the bench_corpus program")
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--cpu", default="?", help="the CPU this process is pinned to (for the titles)")
    ap.add_argument("--callgrind", action="store_true")
    ap.add_argument("--jobs", type=int, default=max(1, min(8, (os.cpu_count() or 2) // 2)),
                    help="callgrind runs side by side")
    ap.add_argument("--only", default=",".join(GROUPS), help="comma-separated groups: " + ", ".join(GROUPS) +
                    " (or 1-4)")
    args = ap.parse_args()

    groups = []
    for g in args.only.split(","):
        g = GROUP_NUMBERS.get(g.strip(), g.strip())
        if g not in GROUPS:
            raise SystemExit("unknown group %r (choose from %s)" % (g, ", ".join(GROUPS)))
        groups.append(g)
    corvune = os.path.join(os.path.abspath(args.build), "corvune", "corvune")
    tessick = os.path.join(os.path.abspath(args.build), "tessick", "tessick")
    needed = ([corvune] if set(groups) - {"arj"} else []) + ([tessick] if "arj" in groups else [])
    for prog in needed:
        if not os.access(prog, os.X_OK):
            raise SystemExit("no %s (build it first, e.g. `make release`, or pass --build)" % prog)

    corpus = Corpus(os.path.abspath(args.work), os.path.abspath(args.maker))
    cases = build_cases(corpus, corvune, tessick, groups, args.callgrind)
    if args.callgrind:
        run_callgrind(cases, args.jobs, corpus.path("callgrind"))
        return

    env = child_env()
    started = time.perf_counter()
    for c in cases:
        log("timing %s: %s" % (c.group, c.name))
        time_case(c, args.rounds, env)
    print("corvune: %s" % corvune)
    print("tessick: %s" % tessick)
    print("source: %s; binaries built %s" % (
        source_of(args.build), time.strftime("%Y-%m-%d %H:%M", time.localtime(os.path.getmtime(corvune)))))
    print_tables(cases, args.rounds, args.cpu)
    log("timed in %.0f s" % (time.perf_counter() - started))


if __name__ == "__main__":
    main()
