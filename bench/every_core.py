#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
"""Every-core benchmark: Corvune and Tessick on archives of many members, at 1, 2, 4, 8
and all CPUs, against 7-Zip, bsdtar and The Unarchiver on all CPUs, paired and
interleaved.

Run through bench/every_core.sh. For each case every program runs once per round, the
order reversed every other round, after one warm-up round, so that all meet the same load
on a shared machine. Our programs get the thread count through PELMORA_THREADS; the peers
use the machine as they choose. Printed per case: the median and the minimum wall time,
the CPU time, the peak resident set (median) of every run, our speed-up over our own
one-thread run, and our time divided by the faster peer's (below 1.00 ours is faster),
checked against the targets.

Cases:
  tree     the 2000-file tree (1-64 KiB files, level 6): corvune -t and -o
  small    20000 small members (0.25-4 KiB of mixed data, level 6): corvune -t and -o
  arj      an ARJ archive of members of 1-64 KiB (the test-side writer, methods 1 and 4):
           tessick t and x, against 7zz t and x
  legacy   2000 members of 1-64 KiB, shrunk, reduced (factors 1-4) and imploded (8 KB and
           4 KB, with and without a literal tree) in turn by the test-side encoders:
           corvune -t at all CPUs against the same pinned to one CPU (taskset -c 0)
  large    one member of 1 GiB of mixed data (the 64 MiB sixteen times over) deflated at
           levels 1, 6 and 9 by zipfile: corvune -t, also pinned to one CPU, against
           igzip -d -c and libdeflate-gunzip -c on the same stream as .gz; at level 6 also
           corvune -p against igzip -d -c (both to /dev/null), and -t on 1, 2, 4, 8 and all
           CPUs (taskset). Then two highly compressible members, whose -t and -p on all
           CPUs must take no longer than with PELMORA_THREADS=1: 320 MiB of runs at
           distance 32768 (dynamic blocks of 258-byte matches 32768 back after 32 KiB of
           noise, about 2.4 MB compressed) and 16 MiB of text deflated at level 1

With --baseline BINARY, corvune -t of that build and of this one, both pinned to one CPU,
are compared on the tree and the small members (the one-CPU path must not be slower).
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import time
import zipfile

MIB = 1 << 20

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import single_core  # noqa: E402  (corpus, programs, folders)
from single_core import Program, emptied, check_output, log  # noqa: E402

SMALL_MEMBERS = 20000
ARJ_MIB = 64
TARGET_TEST = 1 / 6   # corvune -t on all CPUs against the faster peer
TARGET_EXTRACT = 0.4  # corvune -o on all CPUs against the faster peer
LARGE_MIB = 1024
TARGET_LARGE = 0.12   # corvune -t of one large member on all CPUs against igzip
TARGET_LARGE_PRINT = 0.15  # corvune -p of it to /dev/null against igzip -d -c
TARGET_LARGE_RSS_MB = {"corvune -t": 128, "corvune -p": 192}  # peak RSS on all CPUs
TARGET_ONE_THREAD = 1.0  # a compressible member on all CPUs against one thread
FAR_RUNS_MIB = 320
TEXT_MIB = 16
LEGACY_MEMBERS = 2000
TARGET_LEGACY = 0.2   # corvune -t of the legacy members on all CPUs against one CPU


def make_small_zip(corpus):
    def make(part):
        rng = random.Random(20000)
        with open(corpus.big(), "rb") as f:
            data = f.read()
        at = 0
        with zipfile.ZipFile(part, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as zf:
            for i in range(SMALL_MEMBERS):
                n = rng.randint(256, 4096)
                if at + n > len(data):
                    at = 0
                zf.writestr("s%02d/m%05d.dat" % (i % 53, i), data[at:at + n])
                at += n
    return corpus.made("small%d.zip" % SMALL_MEMBERS, make, "making %d small members" % SMALL_MEMBERS)


def stored_zip(path, stream, data_crc, data_size, name="data.bin"):
    """A ZIP of one deflated member whose raw stream is `stream`."""
    import struct
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, data_crc, len(stream), data_size,
                        len(name), 0) + name.encode()
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, data_crc, len(stream),
                          data_size, len(name), 0, 0, 0, 0, 0, 0) + name.encode()
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local) + len(stream), 0)
    with open(path, "wb") as f:
        f.write(local + stream + central + end)


class Lsb:
    """Least significant bit first, as Deflate packs its bits."""
    def __init__(self):
        self.out, self.acc, self.n = bytearray(), 0, 0

    def put(self, value, n):
        self.acc |= value << self.n
        self.n += n
        while self.n >= 8:
            self.out.append(self.acc & 255)
            self.acc >>= 8
            self.n -= 8

    def code(self, code, length):  # a Huffman code, its most significant bit first
        self.put(int(format(code, "0%db" % length)[::-1], 2), length)

    def align(self):
        if self.n:
            self.put(0, 8 - self.n)


def make_far_runs_zip(corpus):
    """32 KiB of noise in a stored block, then dynamic blocks of 8192 matches of 258 bytes
    32768 back each (symbol 285 and distance code 29 with 1-bit codes, 13 extra bits): every
    chunk's output copies the window before it, the worst case for decoding in chunks."""
    def make(part):
        import zlib
        rng = random.Random(32768)
        noise = bytes(rng.getrandbits(8) for _ in range(32768))
        blocks = (FAR_RUNS_MIB * MIB - 32768) // (258 * 8192)
        w = Lsb()
        w.put(0, 3)
        w.align()
        w.put(32768, 16)
        w.put(32768 ^ 0xFFFF, 16)
        w.out += noise
        for b in range(blocks):
            w.put(1 if b == blocks - 1 else 0, 1)
            w.put(2, 2)
            w.put(29, 5)   # HLIT: 286 codes
            w.put(29, 5)   # HDIST: 30 codes
            w.put(14, 4)   # HCLEN: 18 code-length codes, up to symbol 1
            order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1]
            clen = {18: 1, 0: 2, 1: 2}  # codes: 18 '0', 0 '10', 1 '11'
            for sym in order:
                w.put(clen.get(sym, 0), 3)
            def zeros(n):
                while n > 0:
                    k = min(n, 138)
                    w.code(0, 1)
                    w.put(k - 11, 7)
                    n -= k
            zeros(256)
            w.code(3, 2)   # 256: 1 bit
            zeros(28)
            w.code(3, 2)   # 285: 1 bit
            zeros(29)
            w.code(3, 2)   # distance 29: 1 bit
            for _ in range(8192):
                w.code(1, 1)         # 285: length 258
                w.code(0, 1)         # distance code 29
                w.put(8191, 13)      # 24577 + 8191 = 32768
            w.code(0, 1)             # end of block
        w.align()
        size = 32768 + blocks * 8192 * 258
        crc, period = 0, noise * 258
        done = 32768
        crc = zlib.crc32(noise)
        while done < size:
            piece = period[:min(len(period), size - done)]
            crc = zlib.crc32(piece, crc)
            done += len(piece)
        stored_zip(part, bytes(w.out), crc, size)
    return corpus.made("farruns%d.zip" % FAR_RUNS_MIB, make, "making %d MiB of runs at distance 32768" % FAR_RUNS_MIB)


def make_text_zip(corpus):
    def make(part):
        rng = random.Random(TEXT_MIB)
        letters = "etaoinshrdlcumwfgypbvkjxqz"
        words = ["".join(rng.choice(letters[:rng.randint(6, 26)]) for _ in range(rng.randint(1, 9)))
                 for _ in range(3000)]
        lines, size = [], 0
        while size < TEXT_MIB * MIB:
            line = " ".join(rng.choice(words) for _ in range(rng.randint(4, 14))) + "\n"
            lines.append(line)
            size += len(line)
        data = "".join(lines).encode()[:TEXT_MIB * MIB]
        with zipfile.ZipFile(part, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
            zf.writestr("text.txt", data)
    return corpus.made("text%d-deflate1.zip" % TEXT_MIB, make, "making %d MiB of text at level 1" % TEXT_MIB)


def zip_bytes(path):
    with zipfile.ZipFile(path) as zf:
        return sum(i.file_size for i in zf.infolist())


def arj_tree(corpus, method):
    return corpus.made("arjtree%d-m%d.arj" % (ARJ_MIB, method),
                       lambda part: subprocess.run([corpus.maker, "arjtree", str(method), corpus.head(ARJ_MIB), part],
                                                   check=True),
                       "encoding %d MiB in small ARJ members: method %d" % (ARJ_MIB, method))


def make_legacy_zip(corpus):
    return corpus.made("legacy%d.zip" % LEGACY_MEMBERS,
                       lambda part: subprocess.run([corpus.maker, "ziplegacy", str(LEGACY_MEMBERS), corpus.big(), part],
                                                   check=True),
                       "encoding %d shrunk, reduced and imploded members" % LEGACY_MEMBERS)


class Case:
    def __init__(self, name, out_bytes, ours, peers, target):
        self.name, self.out_bytes, self.ours, self.peers, self.target = name, out_bytes, ours, peers, target


def ours_at(label, argv, cwd, threads, prepare=None, out=None, out_bytes=None, pin=None):
    p = Program("%s (%s)" % (label, threads), argv, cwd, prepare, out, out_bytes)
    p.kind = "extract" if out else "test"
    p.env = {"PELMORA_THREADS": str(threads)}
    p.threads = threads
    p.rss = []
    p.pin = pin
    return p


def peer(label, argv, cwd, prepare=None, out=None, out_bytes=None):
    p = Program(label, argv, cwd, prepare, out, out_bytes)
    p.kind = "extract" if out else "test"
    p.env, p.threads, p.rss, p.pin = {}, None, [], None
    return p


def run_once(p, base_env):
    if p.prepare:
        p.prepare()
    env = dict(base_env)
    env.update(p.env)
    argv = p.argv if p.pin is None else ["taskset", "-c", str(p.pin)] + p.argv
    t0 = time.perf_counter()
    child = subprocess.Popen(argv, cwd=p.cwd, env=env, **single_core.QUIET)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - t0
    code = os.waitstatus_to_exitcode(status)
    if code != 0 and p.failure is None and not getattr(p, "any_exit", False):
        p.failure = "exit %d" % code
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def peak_rss(p, base_env, folder):
    """Peak resident set in KiB of one run under /usr/bin/time, whose own small process
    starts it (a child of this Python process would count the interpreter's pages)."""
    report = os.path.join(folder, "rss.txt")
    saved = p.argv
    p.argv = ["/usr/bin/time", "-f", "%M", "-o", report] + saved
    try:
        run_once(p, base_env)
    finally:
        p.argv = saved
    with open(report) as f:
        return int(f.read().split()[-1])


def time_case(case, rounds, env, folder):
    programs = case.ours + case.peers
    for p in programs:  # warm-up round, untimed; an extraction's files are checked after it
        run_once(p, env)
        if p.out and p.failure is None:
            p.failure = check_output(p.out, p.out_bytes)
    for r in range(rounds):
        for p in (programs if r % 2 == 0 else programs[::-1]):
            wall, cpu, _ = run_once(p, env)
            p.times.append(wall)
            p.cpu_times.append(cpu)
    for p in programs:
        p.rss.append(peak_rss(p, env, folder))


def med(values):
    return statistics.median(values)


def print_case(case, rounds, cpus):
    print()
    print("### %s" % case.name)
    print()
    print("%d rounds, %d CPUs. Seconds of wall time (median, min) and CPU time (median); peak RSS in MB "
          "(one run under /usr/bin/time); speed-up: our one-thread median / this median; ratio: this median / the "
          "compared peer's median, the faster one unless the case names one (below 1.00 ours is faster)." % (rounds, cpus))
    print()
    fastest = {}
    for kind in ("test", "extract"):
        valid = [p for p in case.peers if not p.failure and p.kind == kind]
        against = getattr(case, "against", None)
        if against:  # the peer the target names
            valid = [p for p in valid if p.label == against]
        fastest[kind] = min(valid, key=lambda p: med(p.times)) if valid else None
    print("Compared with: %s." % "; ".join("%s %s" % (k, v.label) for k, v in fastest.items() if v))
    print()
    print("| program | median s | min s | cpu s | RSS MB | speed-up | ratio to the compared peer | target |")
    print("|---|---:|---:|---:|---:|---:|---:|---|")
    groups = {}
    for p in case.ours:
        groups.setdefault(p.label.split(" (")[0], []).append(p)
    for label, ps in groups.items():
        one = next((p for p in ps if p.threads == 1 and p.pin is None), None) or \
            next((p for p in ps if p.threads == 1 and str(p.pin).startswith("0-")), None)
        for p in ps:
            best = fastest[p.kind]
            if p.failure:
                print("| %s | FAILED (%s) | | | | | | |" % (p.label, p.failure))
                continue
            speed = "%.2f" % (med(one.times) / med(p.times)) if one and not one.failure else ""
            ratio = "%.3f" % (med(p.times) / med(best.times)) if best else ""
            target = []
            want = case.target.get(label)
            if want and best and p.threads == cpus and p.pin is None:
                target.append("≤ %.3f: %s" % (want, "met" if med(p.times) / med(best.times) <= want else "not met"))
            want = getattr(case, "rss_targets", {}).get(label)
            if want and p.threads == cpus and p.pin is None:
                target.append("RSS ≤ %d MiB: %s" % (want, "met" if med(p.rss) <= want * 1024 else "not met"))
            want = getattr(case, "one_thread_targets", {}).get(label)
            if want and one and p.threads == cpus and p.pin is None:
                target.append("≤ %.2f of one thread: %s" % (
                    want, "met" if med(p.times) / med(one.times) <= want else "not met"))
            target = "; ".join(target)
            print("| %s | %.4f | %.4f | %.4f | %.1f | %s | %s | %s |" % (
                p.label, med(p.times), min(p.times), med(p.cpu_times), med(p.rss) / 1024, speed, ratio, target))
    for p in case.peers:
        if p.failure:
            print("| %s | FAILED (%s) | | | | | | |" % (p.label, p.failure))
            continue
        print("| %s | %.4f | %.4f | %.4f | %.1f | | | |" % (
            p.label, med(p.times), min(p.times), med(p.cpu_times), med(p.rss) / 1024))
    own = getattr(case, "against_own", None)
    if own:
        by_label = {p.label: p for p in case.ours}
        a, b = by_label[own[0]], by_label[own[1]]
        if not a.failure and not b.failure:
            ratio = med(a.times) / med(b.times)
            print()
            print("%s / %s: %.3f (target <= %.2f: %s)" % (own[0], own[1], ratio, own[2],
                                                       "met" if ratio <= own[2] else "not met"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--maker", required=True)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--only", default="tree,small,arj,legacy,large")
    ap.add_argument("--baseline", help="corvune binary of an earlier build, for the one-CPU comparison")
    args = ap.parse_args()

    cpus = len(os.sched_getaffinity(0))
    counts = sorted({c for c in (1, 2, 4, 8, cpus) if c <= cpus})
    corvune = os.path.join(os.path.abspath(args.build), "corvune", "corvune")
    tessick = os.path.join(os.path.abspath(args.build), "tessick", "tessick")
    corpus = single_core.Corpus(os.path.abspath(args.work), os.path.abspath(args.maker))
    work = corpus.work
    out = os.path.join(work, "out-cores")
    pin = max(os.sched_getaffinity(0))
    cases = []

    def zip_case(name, z, size):
        ours = [ours_at("corvune -t", [corvune, "-t", z, "0"], work, n) for n in counts]
        ours += [ours_at("corvune -o", [corvune, "-o", z, "0"], out, n, emptied(out), out, size) for n in counts]
        if args.baseline:
            ours += [ours_at("corvune -t, one CPU, this build", [corvune, "-t", z, "0"], work, 1, pin=pin),
                     ours_at("corvune -t, one CPU, baseline", [args.baseline, "-t", z, "0"], work, 1, pin=pin)]
        peers = [peer("7zz t", ["7zz", "t", z], work),
                 peer("bsdtar -xOf (test)", ["bsdtar", "-xOf", z], work),
                 peer("lsar -t (test)", ["lsar", "-t", z], work),
                 peer("7zz x", ["7zz", "x", "-y", "-o" + out, z], work, emptied(out), out, size),
                 peer("bsdtar -xf", ["bsdtar", "-xf", z, "-C", out], work, emptied(out), out, size),
                 peer("unar", ["unar", "-q", "-f", "-o", out, z], work, emptied(out), out, size)]
        cases.append(Case(name, size, ours, peers, {"corvune -t": TARGET_TEST, "corvune -o": TARGET_EXTRACT}))

    only = args.only.split(",")
    if "tree" in only:
        z = corpus.tree_zip(6)
        zip_case("The 2000-file tree, level 6", z, zip_bytes(z))
    if "small" in only:
        z = make_small_zip(corpus)
        zip_case("%d small members, level 6" % SMALL_MEMBERS, z, zip_bytes(z))
    if "arj" in only:
        for method in (1, 4):
            a = arj_tree(corpus, method)
            size = ARJ_MIB << 20
            ours = [ours_at("tessick t", [tessick, "t", a, "0"], work, n) for n in counts]
            # tessick creates no folders: the members' folders are made before each run.
            folders = ["d%02d" % i for i in range(37)]
            ours += [ours_at("tessick x", [tessick, "x", a, "0"], out, n, emptied(out, folders), out, size)
                     for n in counts]
            peers = [peer("7zz t", ["7zz", "t", a], work),
                     peer("7zz x", ["7zz", "x", "-y", "-o" + out, a], work, emptied(out, folders), out, size)]
            cases.append(Case("ARJ method %d, %d MiB in members of 1-64 KiB" % (method, ARJ_MIB), size, ours,
                              peers, {}))

    if "legacy" in only:
        z = make_legacy_zip(corpus)
        all_cpus = ours_at("corvune -t", [corvune, "-t", z, "0"], work, cpus)
        # Pinned to one CPU, on one thread (the count that CPU alone gives).
        one_cpu = ours_at("corvune -t, taskset -c 0", [corvune, "-t", z, "0"], work, 1, pin=0)
        one_cpu.env = {"PELMORA_THREADS": "1"}
        c = Case("%d shrunk, reduced and imploded members" % LEGACY_MEMBERS, zip_bytes(z), [all_cpus, one_cpu], [], {})
        c.against_own = (all_cpus.label, one_cpu.label, TARGET_LEGACY)
        cases.append(c)

    if "large" in only:
        for level in (1, 6, 9):
            z, gz = corpus.deflate_pair(LARGE_MIB, level)
            ours = [ours_at("corvune -t", [corvune, "-t", z, "0"], work, n) for n in counts]
            ours.append(ours_at("corvune -t, one CPU", [corvune, "-t", z, "0"], work, 1, pin=pin))
            peers = [peer("igzip -d -c", ["igzip", "-d", "-c", gz], work),
                     peer("libdeflate-gunzip -c", ["libdeflate-gunzip", "-c", gz], work)]
            targets = {"corvune -t": TARGET_LARGE}
            if level == 6:
                ours += [ours_at("corvune -p", [corvune, "-p", z, "0"], work, n) for n in counts]
                # All CPUs' threads on fewer CPUs: how the member's test scales with the cores.
                for n in counts:
                    p = ours_at("corvune -t, taskset", [corvune, "-t", z, "0"], work, n, pin="0-%d" % (n - 1))
                    p.label, p.env = "corvune -t, taskset (%d CPUs)" % n, {}  # threads as the CPUs allow
                    ours.append(p)
                targets["corvune -p"] = TARGET_LARGE_PRINT
            c = Case("One member of %d MiB, level %d" % (LARGE_MIB, level), LARGE_MIB << 20, ours, peers, targets)
            c.against = "igzip -d -c"
            c.rss_targets = TARGET_LARGE_RSS_MB if level == 6 else {}
            cases.append(c)
        for name, z in (("%d MiB of runs at distance 32768" % FAR_RUNS_MIB, make_far_runs_zip(corpus)),
                        ("%d MiB of text, level 1" % TEXT_MIB, make_text_zip(corpus))):
            ours = [ours_at("corvune -t", [corvune, "-t", z, "0"], work, n) for n in counts]
            ours += [ours_at("corvune -p", [corvune, "-p", z, "0"], work, n) for n in counts]
            # Against our own one-thread run: speed-up >= 1 on all CPUs is the target.
            c = Case(name, zip_bytes(z), ours, [], {})
            c.one_thread_targets = {"corvune -t": TARGET_ONE_THREAD, "corvune -p": TARGET_ONE_THREAD}
            cases.append(c)

    env = single_core.child_env()
    started = time.perf_counter()
    for c in cases:
        log("timing %s" % c.name)
        time_case(c, args.rounds, env, work)
    print("corvune: %s" % corvune)
    print("tessick: %s" % tessick)
    for c in cases:
        print_case(c, args.rounds, cpus)
    log("timed in %.0f s" % (time.perf_counter() - started))


if __name__ == "__main__":
    main()
