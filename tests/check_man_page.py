#!/usr/bin/env python3
"""Checks the man page: it describes every option that the tool takes and
every option in the README's usage table, its synopsis names them all,
each once, and `groff -man -ww -z` has nothing to say about it.

    check_man_page.py --exe TESVO --page docs/tesvo.1 --readme README.md
                      [--groff GROFF]

Exits 77 (a skip) when groff is not installed, after the other checks.
"""
import argparse
import os
import re
import string
import subprocess
import sys
import tempfile

SKIP = 77


def section(page, title):
    """The lines of the man page section `title`, up to the next .SH."""
    out, inside = [], False
    for line in page.splitlines():
        if line.startswith(".SH"):
            inside = line[3:].strip().strip('"') == title
        elif inside:
            out.append(line)
    return out


def page_options(page):
    """The option letters that head an entry in OPTIONS, in lower case."""
    lines = section(page, "OPTIONS")
    return {m.group(1).lower() for prev, line in zip(lines, lines[1:])
            if prev == ".TP"
            for m in [re.match(r"^\.BI? \\-([A-Za-z])\b", line)] if m}


def synopsis_forms(page):
    """The option letters of each form of the synopsis (the forms are
    parted by ".br"), in order, each as often as named, in lower case."""
    text = "\n".join(section(page, "SYNOPSIS"))
    return [[m.lower() for m in re.findall(r"\.(?:RB \[|BI?) \\-([A-Za-z])", form)]
            for form in re.split(r"^\.br$", text, flags=re.M)]


def synopsis_options(page):
    """The letters of the synopsis: optional ("[-x]") or required ("-x=")."""
    return {m for form in synopsis_forms(page) for m in form}


def readme_options(readme):
    """The option letters of the README's usage table rows."""
    return {m.group(1).lower() for line in readme.splitlines()
            for m in [re.match(r"^\| `[-/]([A-Za-z])", line)] if m}


def tool_options(exe):
    """The letters that the tool does not answer with an illegal option,
    given alone ("-x") or with a value ("-x=1")."""
    found = set()
    with tempfile.TemporaryDirectory() as empty:
        for letter in string.ascii_lowercase:
            for form in ("-" + letter, "-%s=1" % letter):
                proc = subprocess.run([exe, form, "from", "to"], cwd=empty,
                                      env=dict(os.environ, TESVO_STATE=empty + "/state"),
                                      stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, timeout=60)
                if not proc.stdout.startswith(b"Error-illegal option"):
                    found.add(letter)
                    break
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--groff", default="")
    args = parser.parse_args()

    with open(args.page, encoding="utf-8") as f:
        page = f.read()
    with open(args.readme, encoding="utf-8") as f:
        readme = f.read()

    described = page_options(page)
    failures = []
    for what, letters in (("the tool takes", tool_options(args.exe)),
                          ("the README's usage table names", readme_options(readme)),
                          ("the synopsis names", synopsis_options(page))):
        missing = sorted(letters - described)
        if missing:
            failures.append("options that %s but OPTIONS does not describe: %s"
                            % (what, " ".join("-" + m for m in missing)))
    unlisted = sorted(described - synopsis_options(page))
    if unlisted:
        failures.append("options missing from the synopsis: %s"
                        % " ".join("-" + m for m in unlisted))
    twice = sorted({m for form in synopsis_forms(page) for m in form if form.count(m) > 1})
    if twice:
        failures.append("options the synopsis names more than once: %s"
                        % " ".join("-" + m for m in twice))
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print("options described:", " ".join("-" + m for m in sorted(described)))

    if not args.groff or not os.path.exists(args.groff):
        print("skipped: groff is not installed, the page was not formatted "
              "(scripts/install-deps.sh installs it)")
        return SKIP
    proc = subprocess.run([args.groff, "-man", "-ww", "-z", args.page],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if proc.returncode != 0 or proc.stdout:
        print("FAIL: groff -man -ww -z %s (exit %d):" % (args.page, proc.returncode))
        print(proc.stdout.decode(errors="replace"))
        return 1
    print("groff -man -ww -z: no warning")
    return 0


if __name__ == "__main__":
    sys.exit(main())
