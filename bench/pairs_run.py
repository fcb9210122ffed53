#!/usr/bin/env python3
"""Whole-run benchmark of pair tables (-p=) and of every spelling (-c) on
the Linux kernel sources, beside rg; set-up, build and timing come from
whole_run.py.

    bench/pairs_run.py [--runs N] [--sizes 1,1000,10000] [--out FILE]

Cases, all with the page cache warm, on a working copy of the tree:
  pN       tesvo -n -p=TABLE, a table of N rows FROM -> FROM_x
  rgN      rg -j CORES --no-ignore --hidden -F -w -c -g '*.c' ... -f WORDS .
           with the same N FROMs (read-only)
  one      tesvo -n FROM TO, the first row of the tables on the command line
  plain    tesvo A B, with A and B absent from the tree
  spell    tesvo -c A B: A is typed so that none of its four spellings is
           A itself, which gives five pairs in force

The FROMs are names that occur in the tree: every distinct identifier of
the masked files (scanned once, kept in the cache folder), shuffled with a
fixed seed; the table of N rows is the first N of them, so a larger table
holds every smaller one (--pick frequent takes the most frequent names
first instead: keywords and all, so that nearly every file matches).
Each round runs every case once, in an order that rotates from round to
round.  The report gives each case's median,
fastest and slowest run, and the ratios the targets name, each the median
of the per-round ratios of two runs made in the same round.  The load
average is noted before and after.
"""
import argparse
import collections
import fnmatch
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

import whole_run as w

SEED = 20
# Neither the typed name nor any of its spellings occurs in the tree.
ABSENT_FROM, ABSENT_TO = "tesvoAbsent_identQ7", "tesvoGone_identQ8"
# A run of identifier bytes as tesvo counts them; the names are those runs
# that hold no $ or @ and start with no digit (not 0x1f's x1f).
TOKEN = re.compile(rb"[A-Za-z0-9_$@]+")
NAME = re.compile(rb"[A-Za-z_][A-Za-z0-9_]*")


def identifiers(tree, cache):
    """{name: occurrences} over the masked files of the tree, cached."""
    path = os.path.join(cache, "identifiers.tsv")
    if os.path.exists(path):
        with open(path, encoding="ascii") as f:
            return {name: int(n) for name, n in (line.rstrip("\n").split("\t") for line in f)}
    w.log("scanning the tree for identifiers (once)")
    counts = collections.Counter()
    for folder, subfolders, files in os.walk(tree):
        subfolders.sort()
        for name in files:
            if not any(fnmatch.fnmatchcase(name, p) for p in w.MASK):
                continue
            full = os.path.join(folder, name)
            if os.path.islink(full):
                continue
            with open(full, "rb") as f:
                counts.update(TOKEN.findall(f.read()))
    counts = {k: v for k, v in counts.items() if NAME.fullmatch(k)}
    with open(path + ".tmp", "w", encoding="ascii") as f:
        for name, n in sorted(counts.items()):
            f.write("%s\t%d\n" % (name.decode("ascii"), n))
    os.rename(path + ".tmp", path)
    return {k.decode("ascii"): v for k, v in counts.items()}


def write_tables(names, sizes, cache, pick):
    """{size: (table path, words path)}."""
    out = {}
    for size in sizes:
        table = os.path.join(cache, "pairs-%s-%d.tsv" % (pick, size))
        words = os.path.join(cache, "words-%s-%d.txt" % (pick, size))
        with open(table, "w", encoding="ascii") as f:
            f.writelines("%s\t%s_x\n" % (n, n) for n in names[:size])
        with open(words, "w", encoding="ascii") as f:
            f.writelines(n + "\n" for n in names[:size])
        out[size] = (table, words)
    return out


def commands(tesvo, tables, first):
    cases = {}
    globs = [a for p in w.MASK for a in ("-g", p)]
    for size, (table, words) in tables.items():
        cases["p%d" % size] = [tesvo, "-n", "-p=" + table]
        cases["rg%d" % size] = (["rg", "-j", str(w.CORES), "--no-ignore", "--hidden",
                                 "--no-messages", "-F", "-w", "-c"] + globs + ["-f", words, "."])
    cases["one"] = [tesvo, "-n", first, first + "_x"]
    cases["plain"] = [tesvo, ABSENT_FROM, ABSENT_TO]
    cases["spell"] = [tesvo, "-c", ABSENT_FROM, ABSENT_TO]
    return cases


def closing(argv, tree):
    """What a case does: tesvo's closing and pair lines, or rg's file count."""
    out = subprocess.run(argv, cwd=tree, capture_output=True, text=True,
                         errors="replace").stdout.splitlines()
    if argv[0] == "rg":
        return "%d files" % len(out)
    pairs = sum(1 for line in out if line.startswith("pair: "))
    last = next((l for l in reversed(out) if "replace" in l and l.endswith("files.")), "?")
    missing = sum(1 for line in out if line.startswith("not found: "))
    return "%s (%d pair lines, %d not found)" % (last, pairs, missing)


def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


def paired(samples, a, b):
    ratios = [x / y for x, y in zip(samples[a], samples[b]) if y]
    return statistics.median(ratios) if ratios else None


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cache", default=os.environ.get("TESVO_BENCH_CACHE", "/var/tmp/tesvo-bench"))
    parser.add_argument("--build", default=os.path.join(w.REPO, "build", "bench-run"))
    parser.add_argument("--tesvo", help="use this tesvo binary instead of building")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--sizes", default="1,1000,10000")
    parser.add_argument("--pick", choices=("sample", "frequent"), default="sample",
                        help="the FROMs: a seeded sample of the distinct names, or the most frequent")
    parser.add_argument("--out", help="also write the report (markdown) to this file")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",") if s]

    missing = [pkg for cmd, pkg in (("rg", "ripgrep"), ("cmake", "cmake"), ("g++", "g++"))
               if not shutil.which(cmd)]
    if not os.path.exists("/usr/bin/time"):
        missing.append("time")
    if missing:
        w.apt_install(missing)
    w.lock_cache(args.cache)
    pristine = w.ensure_tree(args.cache)
    tesvo = os.path.abspath(args.tesvo) if args.tesvo else w.build(args.build)[0]
    counts = identifiers(pristine, args.cache)
    names = sorted(counts)
    if args.pick == "frequent":
        names.sort(key=lambda n: -counts[n])
    else:
        random.Random(SEED).shuffle(names)
    tables = write_tables(names, sizes, args.cache, args.pick)
    cases = commands(tesvo, tables, names[0])
    keys = list(cases)

    work = os.path.join(args.cache, "work")
    w.fresh_copy(pristine, work)
    before = w.tree_digest(work)
    w.log("warm-up: every case once, untimed")
    what = {}
    for k, argv in cases.items():
        start = time.perf_counter()
        what[k] = closing(argv, work)
        w.log("  %-7s %6.2f s  %s" % (k, time.perf_counter() - start, what[k]))

    load_before = load()
    began = time.perf_counter()
    samples = {k: [] for k in keys}
    cpu = {k: [] for k in keys}
    for r in range(args.runs):
        w.log("round %d of %d, load %s" % (r + 1, args.runs, load()))
        for k in keys[r % len(keys):] + keys[:r % len(keys)]:
            seconds, _rss, cpu_seconds, code = w.timed(cases[k], work)
            if code != 0 and not (k.startswith("rg") and code == 1):
                w.log("  %-7s exit code %d" % (k, code))
            samples[k].append(seconds)
            cpu[k].append(cpu_seconds)
            w.log("  %-7s %7.3f s" % (k, seconds))
    load_after = load()
    intact = not w.differing(before, w.tree_digest(work))

    lines = ["Pairs benchmark (FROMs: %s), %d rounds, %s cores; load average (1, 5, 15 min) %s before, %s after; "
             "%.0f s of timing; working copy %s." % (
                 args.pick, args.runs, w.CORES, load_before, load_after, time.perf_counter() - began,
                 "intact" if intact else "NOT INTACT"), "",
             "| Case | Command | Median | Fastest - slowest | CPU (median) | Does |",
             "|---|---|---|---|---|---|"]
    for k in keys:
        argv = [os.path.basename(a) if a == tesvo else a for a in cases[k]]
        shown = " ".join(a if "/" not in a or a == "." else os.path.basename(a) for a in argv)
        s = samples[k]
        lines.append("| %s | `%s` | %.3f s | %.3f - %.3f s | %.2f s | %s |" % (
            k, shown.replace("|", "\\|"), statistics.median(s), min(s), max(s),
            statistics.median(cpu[k]), what[k]))
    lines += ["", "| Ratio (median of per-round ratios) | Value | Target |", "|---|---|---|"]
    targets = [("p%d ÷ rg%d" % (n, n), "p%d" % n, "rg%d" % n, 1.0) for n in sizes if n > 1]
    if 1 in sizes:
        targets += [("p%d ÷ p1" % n, "p%d" % n, "p1", 2.0 if n == 1000 else None)
                    for n in sizes if n > 1]
        if 1000 in sizes:
            targets.append(("p1000 ÷ one", "p1000", "one", 2.0))
        targets.append(("p1 ÷ one (a table of one row vs the command line)", "p1", "one", None))
    targets.append(("spell ÷ plain (-c, five pairs, vs one pair)", "spell", "plain", 1.3))
    for title, a, b, target in targets:
        ratio = paired(samples, a, b)
        lines.append("| %s | %.2f× | %s |" % (
            title, ratio, "—" if target is None else "<= %g× (%s)" % (
                target, "met" if ratio <= target else "missed")))
    report = "\n".join(lines) + "\n"
    print(report)
    with open(os.path.join(args.cache, "pairs-results-%s.json" % args.pick), "w") as f:
        json.dump({"samples": samples, "cpu": cpu, "cases": cases, "does": what, "load_before": load_before,
                   "load_after": load_after, "intact": intact}, f, indent=1)
    if args.out:
        with open(args.out, "w") as f:
            f.write(report)
    if not intact:
        sys.exit("the working copy changed")


if __name__ == "__main__":
    main()
