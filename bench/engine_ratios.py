#!/usr/bin/env python3
"""Turns replace_bench's JSON output into the ratio table of
docs/engine-benchmark.md.

    replace_bench --benchmark_format=json [--benchmark_repetitions=N] > r.json
    python3 bench/engine_ratios.py r.json

With repetitions the medians are used, and the tables of pairs also show
the coefficient of variation of each time (its spread over the
repetitions).  Each time is divided by the time of memcpy (and, for the
one-block cases, of memcpy_fresh) from the same run.
"""
import json
import sys

TARGETS = {"a": 2.0, "b": 2.0, "c": 4.0, "d": 4.0}


def main(path):
    with open(path) as f:
        report = json.load(f)
    times, counts, spreads = {}, {}, {}
    medians = any(b.get("aggregate_name") == "median" for b in report["benchmarks"])
    for b in report["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("aggregate_name") == "cv":
            spreads[name] = b["cpu_time"]
        if medians and b.get("aggregate_name") != "median":
            continue
        times[name] = b["cpu_time"]
        if "occurrences" in b:
            counts[name] = b["occurrences"]
    memcpy, fresh, memchr = times["memcpy"], times["memcpy_fresh"], times["memchr"]
    print("| case | mode | calls | occurrences | ms | x memcpy | x memcpy_fresh | target | met |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name in ("memcpy", "memcpy_fresh", "memchr"):
        print(f"| {name} | | | | {times[name] / 1e6:.1f} | {times[name] / memcpy:.2f} "
              f"| {times[name] / fresh:.2f} | | |")
    rows = sorted((n for n in times if n.startswith("replace/")),
                  key=lambda n: (n.split("/")[1] != "files", n))
    for name in rows:
        time = times[name]
        _, calls, case, mode = name.split("/")
        target = TARGETS[case[0]]
        ratio = time / memcpy
        versus_fresh = f"{time / fresh:.2f}" if calls == "whole" else ""
        met = "yes" if ratio <= target else "no"
        print(f"| {case} | {mode} | {calls} | {int(counts.get(name, 0))} "
              f"| {time / 1e6:.1f} | {ratio:.2f} | {versus_fresh} | {target:g}x | {met} |")
    print(f"\nmemchr is {memchr / memcpy:.2f} x memcpy in the same run.")
    tables = sorted((n for n in times if n.startswith(("table/", "scan/"))),
                    key=lambda n: (n.split("/")[0] != "table", int(n.split("/")[2]), n))
    if not tables:
        return
    print("\n| benchmark | pairs | mode | scan | occurrences | ms | spread | x memcpy |")
    print("|---|---|---|---|---|---|---|---|")
    for name in tables:
        parts = name.split("/")
        kind, pairs, mode = parts[0], parts[2], parts[3]
        scan = "/".join(parts[4:]) or "by size"
        spread = f"{spreads[name] * 100:.0f}%" if name in spreads else ""
        print(f"| {kind} | {pairs} | {mode} | {scan} | {int(counts.get(name, 0))} "
              f"| {times[name] / 1e6:.1f} | {spread} | {times[name] / memcpy:.2f} |")


if __name__ == "__main__":
    main(sys.argv[1])
