#!/usr/bin/env python3
"""-k=code on the Linux tree, checked against an independent tokenizer.

    bench/scopes_against_clang.py TESVO [FROM TO] [--tree DIR] [--jobs N]

Copies the kernel sources of the benchmark cache (or --tree), renames FROM
to TO (default u32 -> q32x) with `-k=code`, and lexes every changed .c and
.h file before and after with clang's raw lexer (`clang -cc1
-dump-raw-tokens`, which neither preprocesses nor needs the kernel's build
setup).  Every comment, string literal and character constant must be the
same, in the same order, before and after; the header name of an #include
counts as code and is left out of the comparison.  Prints the counts and
the first differences, and exits 1 when there is one.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOKEN = re.compile(r"^(\w+) '(.*?)'\t", re.S | re.M)
KEPT = ("comment", "string_literal", "char_constant", "wide_string_literal",
        "wide_char_constant", "utf8_string_literal", "utf16_string_literal",
        "utf32_string_literal", "utf8_char_constant", "utf16_char_constant",
        "utf32_char_constant", "header_name")


def literals(path):
    out = subprocess.run(["clang", "-cc1", "-dump-raw-tokens", "-x", "c", path],
                         capture_output=True).stderr.decode("latin-1")
    found = []
    tokens = TOKEN.findall(out)
    for i, (kind, text) in enumerate(tokens):
        if kind not in KEPT:
            continue
        # #include "name": the header name is code.
        prior = [t for t in tokens[max(0, i - 4):i] if t[0] != "unknown"]
        if len(prior) >= 2 and prior[-2][0] == "hash" and \
                prior[-1][1] in ("include", "include_next", "import"):
            continue
        found.append((kind, text))
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tesvo")
    ap.add_argument("names", nargs="*", default=["u32", "q32x"])
    ap.add_argument("--tree", default=os.path.join(
        os.environ.get("TESVO_BENCH_CACHE", "/var/tmp/tesvo-bench"), "linux-source-6.1"))
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="tesvo-scopes-")
    try:
        before = os.path.join(work, "before")
        after = os.path.join(work, "after")
        shutil.copytree(args.tree, before, symlinks=True)
        shutil.copytree(before, after, symlinks=True)
        env = dict(os.environ, TESVO_STATE=os.path.join(work, "state"))
        run = subprocess.run([os.path.abspath(args.tesvo), "-q", "-m=*.c;*.h", "-k=code"]
                             + args.names, cwd=after, env=env, capture_output=True)
        changed = [line[len("replaced: "):] for line in
                   run.stdout.decode("latin-1").splitlines() if line.startswith("replaced: ")]
        changed = [os.path.relpath(p, after) for p in changed]

        def check(rel):
            a = literals(os.path.join(before, rel))
            b = literals(os.path.join(after, rel))
            return rel, a == b, a, b

        bad = []
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for rel, same, a, b in pool.map(check, changed):
                if not same:
                    bad.append((rel, a, b))
        print(f"{len(changed)} files changed by -k=code {' '.join(args.names)}; "
              f"{len(bad)} with a comment or literal that differs from clang's lexing")
        for rel, a, b in bad[:10]:
            diff = next(((x, y) for x, y in zip(a, b) if x != y), (a[len(b):], b[len(a):]))
            print(f"  {rel}: {diff[0]!r} -> {diff[1]!r}")
        return 1 if bad or run.returncode != 0 else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
