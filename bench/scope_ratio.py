#!/usr/bin/env python3
"""What -k= costs: the same run with and without it, on a tree of sources,
warm page cache, in alternating rounds.

    bench/scope_ratio.py --tesvo TESVO --tree FOLDER [--runs N] [--real]

Cases (FROM -> TO over the built-in mask): the dense rename u32 -> q32x
and a name that occurs nowhere, each plain and with -k=code.  By default
every run is a dry run (-n: everything but the writes, so the lexing
stands out most); with --real each run rewrites a fresh copy of the tree
(made and synced untimed beside it) and the writes are in the figures.  Prints the
median wall time of each case and the ratio with -k= to without.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

CASES = [
    ("dense", ["u32", "q32x"]),
    ("absent", ["tesvo_absent_name", "x"]),
]


def timed(tesvo, tree, args):
    start = time.monotonic()
    subprocess.run([tesvo, "-q", *args], cwd=tree, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tesvo", required=True)
    parser.add_argument("--tree", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--real", action="store_true")
    args = parser.parse_args()
    tesvo = os.path.abspath(args.tesvo)
    work = args.tree.rstrip("/") + ".scope-run"
    times = {}
    variants = [(name, scoped) for name, _ in CASES for scoped in (False, True)]
    for round_ in range(args.runs + 1):
        # Each round in another order; the first round only warms the cache.
        order = variants[round_ % len(variants):] + variants[:round_ % len(variants)]
        for name, scoped in order:
            strings = dict(CASES)[name]
            options = (["-k=code"] if scoped else []) + ([] if args.real else ["-n"])
            tree = args.tree
            if args.real and name == "dense":
                shutil.rmtree(work, ignore_errors=True)
                subprocess.run(["cp", "-a", args.tree, work], check=True)
                # The copy's writeback is not the run's.
                subprocess.run(["sync"], check=True)
                tree = work
            seconds = timed(tesvo, tree, options + strings)
            if round_ > 0:
                times.setdefault((name, scoped), []).append(seconds)
    shutil.rmtree(work, ignore_errors=True)
    for name, _ in CASES:
        plain = statistics.median(times[(name, False)])
        scoped = statistics.median(times[(name, True)])
        print("%-7s %s  plain %.3f s  -k=code %.3f s  ratio %.2f"
              % (name, "real" if args.real else "dry ", plain, scoped, scoped / plain))
    return 0


if __name__ == "__main__":
    sys.exit(main())
