#!/usr/bin/env python3
"""A file list against the walk: tesvo -f with a NUL-separated list of every
file of a tree, beside the walk of the same tree, warm, an absent
identifier (nothing is written).

    bench/file_list.py TESVO TREE [--rounds N] [-j N]

Two lists are made once, outside the tree: `find . -type f -print0` order
(folder by folder as the file system lists them) and `git ls-files -z`
order (every path sorted bytewise).  Each round runs the walk and both
lists once, in an order that turns from round to round; each list's time
is divided by the walk's of the same round.  Printed: every round, then
the median ratio with its range.  Before timing, the output of each list
is checked to be the same for -j=1 and the default number of workers.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ABSENT = "tesvo_absent_ident_q7"


def make_lists(tree, folder):
    found = subprocess.run(["find", ".", "-type", "f", "-print0"], cwd=tree,
                           stdout=subprocess.PIPE, check=True).stdout
    paths = [p for p in found.split(b"\0") if p]
    lists = {}
    lists["find"] = os.path.join(folder, "find.lst")
    with open(lists["find"], "wb") as f:
        f.write(b"".join(p + b"\0" for p in paths))
    lists["sorted"] = os.path.join(folder, "sorted.lst")
    with open(lists["sorted"], "wb") as f:
        f.write(b"".join(p[2:] + b"\0" for p in sorted(paths)))
    return lists, len(paths)


def run(argv, tree):
    start = time.perf_counter()
    out = subprocess.run(argv, cwd=tree, stdout=subprocess.PIPE, check=True).stdout
    return time.perf_counter() - start, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tesvo")
    parser.add_argument("tree")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("-j", type=int, default=0, help="workers (default: tesvo's own)")
    args = parser.parse_args()
    tesvo = os.path.abspath(args.tesvo)
    jobs = ["-j=%d" % args.j] if args.j else []
    with tempfile.TemporaryDirectory(prefix="tesvo-list-bench-") as folder:
        lists, count = make_lists(args.tree, folder)
        print("%d files listed" % count)
        commands = {"walk": [tesvo] + jobs + [ABSENT, "x"]}
        for name, path in lists.items():
            commands[name] = [tesvo] + jobs + ["-f=" + path, ABSENT, "x"]
            one = run([tesvo, "-j=1", "-f=" + path, ABSENT, "x"], args.tree)[1]
            if one != run(commands[name], args.tree)[1]:
                sys.exit("%s: the output differs from the output of -j=1" % name)
        for argv in commands.values():  # warm the caches
            run(argv, args.tree)
        names = list(commands)
        ratios = {name: [] for name in names if name != "walk"}
        for r in range(args.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            times = {name: run(commands[name], args.tree)[0] for name in order}
            for name in ratios:
                ratios[name].append(times[name] / times["walk"])
            print("round %2d: " % (r + 1) + "  ".join(
                "%s %.3f s" % (name, times[name]) for name in names))
        for name, values in ratios.items():
            print("%-6s / walk: median %.2fx, range %.2f-%.2fx over %d rounds" % (
                name, statistics.median(values), min(values), max(values), len(values)))


if __name__ == "__main__":
    main()
