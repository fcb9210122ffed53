#!/usr/bin/env python3
"""Whole-run benchmark: tesvo against the read floor and the tools users
pick instead, on the Linux kernel sources (Debian's linux-source-6.1).

    bench/whole_run.py [--runs N] [--peer-runs N] [--rpl-bound SECONDS]
                       [--caches warm,cold] [--subset FOLDER] [--out DIR]
    bench/whole_run.py --report     # rewrite the docs from the last results

One command does everything:
  1. installs what is missing with apt-get (linux-source-6.1, sd, rpl,
     GNU time, the build tools) and unpacks the kernel sources once into
     the cache folder (default /var/tmp/tesvo-bench, or $TESVO_BENCH_CACHE);
  2. builds tesvo and bench/read_floor (Release, build/bench-run) unless
     --tesvo and --floor name ready binaries;
  3. makes a working copy of the tree, warms the page cache (one untimed
     pass of the read floor, of find and of tesvo) and times every tool on
     every case, alternating: each round runs every tool once per case, in
     an order that rotates from round to round; each case runs with the
     page cache warm and again cold (all caches dropped right before each
     run: echo 3 > /proc/sys/vm/drop_caches, as root);
  4. checks that the tree is byte for byte intact after the cases that
     replace a string by itself, and that the real rename gives every tool
     the same tree as tesvo (files that differ are counted);
  5. writes docs/benchmark.md and docs/benchmark.svg.

tesvo runs with its default (one worker per processor) and with -j=1;
the read floor (open and read every masked file, nothing else) on one
thread and on all cores (the parallel floor walks folders in parallel too),
and on one thread taking and dropping each file's write lease as tesvo
does (read_floor -l); ripgrep searches the same files on all cores,
read-only.  Every tesvo run keeps its journal (if it writes one) in a
state folder of the cache, emptied before the run (TESVO_STATE).

Peers, each given exactly the masked files (sd and rg spread them over all
cores, the others work on one thread):
  sed   find . -type f ( -name '*.c' -o ... ) -print0 | xargs -0 sed -i 's/\\bX\\b/Y/g'
  perl  the same list | xargs -0 perl -pi -e 's/\\bX\\b/Y/g'
  sd    the same list | xargs -0 sd '\\bX\\b' 'Y'
  rpl   rpl -R -w -F -x '*.c' ... X Y .   (stopped at --rpl-bound seconds)
  rg    rg -j CORES --no-ignore --hidden -F -w -c -g '*.c' ... X .   (read-only)

--subset FOLDER works on that folder of the kernel tree alone (a quick
check that the script works; its figures mean little), --out writes the
report elsewhere than docs/.

Side by side (no peer table, no docs written unless --out is given):

    bench/whole_run.py --compare all|GROUPS [--tesvo A] [--baseline B]
                       [--runs N] [--subset FOLDER]

times tesvo's options against each other, against rg and against a
baseline build B (a program, or a git revision of this repository that
is built once into the cache), warm.  Each round runs every variant of a
group once, in an order that turns from round to round; a ratio is the
median of the per-round ratios of two variants, given with its range.
Groups:
  floor     A -j=1 against the one-thread read floor with leases (read_floor
            -l) and without, and with leases in a process of two threads
            (read_floor -l -s: the second one idle), on the absent identifier
  versus    A against B: the absent identifier by default, with -j=1, with
            -f= listing every file, -n -p= with 1,000 pairs, -c, -n -r, and
            -d on the every-file rename (u32 -> q32x, a fresh copy each run);
            the outputs of A and B are compared byte for byte
  json      -d -o=json against -d on the every-file rename; every line of
            the JSON is checked to be an object with a type
  patterns  -n -e 'pci_(read|write)_config_(byte|word|dword)' X against
            rg -P and rg's default engine (-w -c, the same globs), and
            -n -e '[a-z]+_cfg_[a-z]+' X against rg -P
  scopes    -k=code against no -k= on the every-file rename and on the
            absent identifier
  journal   the every-file rename with its journal against B at the
            default and -j=1, -u of it (the tree must come back as it
            was), -y against without, and the journal's size against
            the old bytes of the files it changed (with --journal-off
            OPTION, also against A's own run with that option)
Every tesvo run gets a fresh, empty TESVO_STATE.  A variant whose option
A does not know yet (tried on a small folder first), or that needs B when
none is given, is skipped with the reason printed and in the report.
The first round saves each output and hashes each tree it wrote; the
report goes to standard output and, as data, to side-by-side.json in the
cache.
"""
import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARBALL = "/usr/src/linux-source-6.1.tar.xz"
TREE_NAME = "linux-source-6.1"
MASK = ["*.c", "*.cpp", "*.h", "*.asm", "*.inc"]

# (key, title, from, to, kind): "same" replaces a string by itself in the
# working copy, which stays intact; "rename" runs on a fresh copy each time.
CASES = [
    ("absent", "absent identifier", "tesvo_absent_ident_q7", "tesvo_absent_ident_q7", "same"),
    ("pci", "pci_read_config_word (~300 files)", "pci_read_config_word", "pci_read_config_word", "same"),
    ("kmalloc", "kmalloc (~3,000 files)", "kmalloc", "kmalloc", "same"),
    ("rename", "rename kmalloc to kmem_alloc (fresh copy)", "kmalloc", "kmem_alloc", "rename"),
]
TOOLS = ["tesvo", "tesvo1", "floor", "lfloor", "pfloor", "rg", "sed", "perl", "sd", "rpl"]
CORES = os.cpu_count() or 1
LABELS = {
    "tesvo": "tesvo",
    "tesvo1": "tesvo -j=1",
    "floor": "read floor, 1 thread",
    "lfloor": "read floor with leases, 1 thread",
    "pfloor": "read floor, %d threads" % CORES,
    "rg": "rg -j %d (read-only)" % CORES,
    "sed": "find | xargs sed -i",
    "perl": "find | xargs perl -pi",
    "sd": "find | xargs sd",
    "rpl": "rpl -R -w",
}
SLOW = {"sed", "perl", "sd"}
FAST = {"tesvo", "tesvo1", "floor", "lfloor", "pfloor", "rg"}
READ_ONLY = {"floor", "lfloor", "pfloor", "rg"}
TESVO = {"tesvo", "tesvo1"}


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def sh(command, **kwargs):
    log("+", command if isinstance(command, str) else shlex.join(command))
    return subprocess.run(command, check=True, **kwargs)


# ---------------------------------------------------------------- set-up

# What the run needs, as Debian packages: a command (or a file) each.
NEEDED = [("cmake", "cmake"), ("g++", "g++"), ("sd", "sd"), ("rpl", "rpl"), ("rg", "ripgrep"),
          ("/usr/bin/time", "time"),
          ("/usr/include/benchmark/benchmark.h", "libbenchmark-dev")]


def apt_install(packages):
    apt = ["apt-get", "install", "-y"] + packages
    if os.geteuid() != 0:
        apt = ["sudo"] + apt
    sh(apt)


def ensure_packages():
    missing = [package for what, package in NEEDED
               if not (os.path.exists(what) if what.startswith("/") else shutil.which(what))]
    if missing:
        apt_install(missing)


_cache_lock = None


def lock_cache(cache):
    """Holds the cache's lock until this process ends: two runs sharing
    the cache would overwrite each other's working copies and states."""
    global _cache_lock
    import fcntl
    os.makedirs(cache, exist_ok=True)
    _cache_lock = open(os.path.join(cache, ".lock"), "a+")
    try:
        fcntl.flock(_cache_lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        _cache_lock.seek(0)
        sys.exit("another benchmark (pid %s) is using %s; wait for it, or give another --cache" %
                 (_cache_lock.read().strip() or "?", cache))
    _cache_lock.truncate(0)
    _cache_lock.write("%d\n" % os.getpid())
    _cache_lock.flush()


def ensure_tree(cache):
    """The unpacked kernel sources in the cache, installed when missing."""
    tree = os.path.join(cache, TREE_NAME)
    marker = tree + ".unpacked"
    if os.path.exists(marker) and os.path.isdir(tree):
        return tree
    if not os.path.exists(TARBALL):
        apt_install(["linux-source-6.1"])
    os.makedirs(cache, exist_ok=True)
    staging = os.path.join(cache, "unpack.tmp")
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    sh(["tar", "-xJf", TARBALL, "-C", staging])
    shutil.rmtree(tree, ignore_errors=True)
    os.rename(os.path.join(staging, TREE_NAME), tree)
    os.rmdir(staging)
    open(marker, "w").close()
    return tree


def build(build_dir, jobs=None):
    sh(["cmake", "-S", REPO, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
        "-DTESVO_BENCHMARKS=ON", "-DTESVO_TESTS=OFF"], stdout=subprocess.DEVNULL)
    sh(["cmake", "--build", build_dir, "-j", str(jobs or os.cpu_count() or 4),
        "--target", "tesvo", "read_floor"], stdout=subprocess.DEVNULL)
    return (os.path.join(build_dir, "tesvo"),
            os.path.join(build_dir, "bench", "read_floor"))


def fresh_copy(source, target):
    # A link in the target's place would make the runs work on what it
    # names (rmtree leaves a link alone, and cp copies into it).
    if os.path.islink(target):
        sys.exit("refusing to work in %s: it is a symbolic link; give --cache a "
                 "folder of its own" % target)
    shutil.rmtree(target, ignore_errors=True)
    sh(["cp", "-a", source, target])
    # Let the copy reach the disk now, not while a tool is being timed.
    sh(["sync"])


def tree_digest(tree):
    """{relative path: sha256} of every regular file and link in the tree."""
    digests = {}
    for folder, subfolders, files in os.walk(tree):
        subfolders.sort()
        for name in files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, tree)
            if os.path.islink(path):
                digests[relative] = "link:" + os.readlink(path)
                continue
            h = hashlib.sha256()
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    h.update(block)
            digests[relative] = h.hexdigest()
    return digests


def fresh_state(cache):
    """An empty state folder for one tesvo run, and the environment that
    names it: a run's journal lands there, never in the user's own."""
    state = os.path.join(cache, "state")
    shutil.rmtree(state, ignore_errors=True)
    os.makedirs(state, mode=0o700)
    env = dict(os.environ)
    env["TESVO_STATE"] = state
    return state, env


def folder_bytes(folder):
    """The bytes of every file below folder."""
    total = 0
    for top, _subfolders, files in os.walk(folder):
        for name in files:
            try:
                total += os.lstat(os.path.join(top, name)).st_size
            except OSError:
                pass
    return total


def differing(a, b):
    return sorted(k for k in set(a) | set(b) if a.get(k) != b.get(k))


# ---------------------------------------------------------------- commands

def find_list():
    terms = " -o ".join("-name " + shlex.quote(p) for p in MASK)
    return "find . -type f \\( " + terms + " \\) -print0"


def command(tool, binaries, old, new):
    """argv to run in the tree for one tool and one case."""
    tesvo, floor = binaries
    word = "\\b" + old + "\\b"
    if tool == "tesvo":
        return [tesvo, old, new]
    if tool == "tesvo1":
        return [tesvo, "-j=1", old, new]
    if tool == "floor":
        return [floor, "-j=1"]
    if tool == "lfloor":
        return [floor, "-j=1", "-l"]
    if tool == "pfloor":
        return [floor, "-j=%d" % CORES]
    if tool == "rg":
        globs = []
        for p in MASK:
            globs += ["-g", p]
        return ["rg", "-j", str(CORES), "--no-ignore", "--hidden", "--no-messages",
                "-F", "-w", "-c"] + globs + [old, "."]
    if tool == "sed":
        script = "s/" + word + "/" + new + "/g"
        return ["sh", "-c", find_list() + " | LC_ALL=C xargs -0 sed -i " + shlex.quote(script)]
    if tool == "perl":
        script = "s/" + word + "/" + new + "/g"
        return ["sh", "-c", find_list() + " | LC_ALL=C xargs -0 perl -pi -e " + shlex.quote(script)]
    if tool == "sd":
        return ["sh", "-c", find_list() + " | xargs -0 sd " + shlex.quote(word) + " " + shlex.quote(new)]
    if tool == "rpl":
        globs = []
        for p in MASK:
            globs += ["-x", p]
        return ["rpl", "-R", "-w", "-F", "-q"] + globs + [old, new, "."]
    raise ValueError(tool)


def timed(argv, cwd, bound=None, stdout=subprocess.DEVNULL, env=None):
    """Runs argv in cwd; returns (seconds, peak RSS in KiB of the largest
    process of the run, CPU seconds of all its processes, exit code), or
    seconds None when bound passed.

    GNU time reports the peak: a child forked straight from this Python
    process would count Python's own pages in its ru_maxrss."""
    report = os.path.join(os.environ.get("TMPDIR", "/tmp"), "tesvo-bench-time.%d" % os.getpid())
    wrapped = ["/usr/bin/time", "-o", report, "-f", "%M %U %S"] + argv
    start = time.perf_counter()
    child = subprocess.Popen(wrapped, cwd=cwd, stdout=stdout, env=env,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        child.wait(timeout=bound)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        subprocess.run(["sync"])
        return None, None, None, -9
    seconds = time.perf_counter() - start
    rss, cpu = 0, 0.0
    try:
        with open(report) as f:
            fields = f.read().strip().splitlines()[-1].split()
        rss, cpu = int(fields[0]), float(fields[1]) + float(fields[2])
    except (OSError, ValueError, IndexError):
        pass
    # Files a tool has written reach the disk now, not while the next one
    # is timed.
    subprocess.run(["sync"])
    # GNU time passes the command's exit code on.
    return seconds, rss, cpu, child.returncode


# ---------------------------------------------------------------- run

def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cache", default=os.environ.get("TESVO_BENCH_CACHE", "/var/tmp/tesvo-bench"))
    parser.add_argument("--build", default=os.path.join(REPO, "build", "bench-run"))
    parser.add_argument("--tesvo", help="use this tesvo binary instead of building")
    parser.add_argument("--floor", help="use this read_floor binary instead of building")
    parser.add_argument("--runs", type=int, default=7, help="rounds for tesvo and the read floor")
    parser.add_argument("--peer-runs", type=int, default=3, help="rounds for sed, perl and sd")
    parser.add_argument("--rpl-bound", type=float, default=60.0, help="seconds before rpl is stopped")
    parser.add_argument("--tools", default=",".join(TOOLS))
    parser.add_argument("--cases", default=",".join(c[0] for c in CASES))
    parser.add_argument("--out", help="where the report goes (default docs/; with --compare, "
                        "only the cache and standard output unless given)")
    parser.add_argument("--caches", default="warm,cold",
                        help="page cache states to time: warm, cold or both")
    parser.add_argument("--subset", help="work on this folder of the tree only (a quick check)")
    parser.add_argument("--report", action="store_true",
                        help="only rewrite the report from the last run's results.json in the cache")
    parser.add_argument("--compare", metavar="GROUPS",
                        help="time tesvo side by side instead of the peer table: all, or some of "
                        + ",".join(GROUPS))
    parser.add_argument("--baseline", metavar="B",
                        help="with --compare: the tesvo to compare with, a program or a git "
                        "revision of this repository (built once in the cache)")
    parser.add_argument("--journal-off", metavar="OPTION",
                        help="with --compare: the option that keeps tesvo from writing its "
                        "journal, if it has one (--journal-off=OPTION); the journal group then "
                        "times the run without it too")
    parser.add_argument("--build-jobs", type=int, default=os.cpu_count() or 4,
                        help="parallel jobs for the builds")
    args = parser.parse_args()
    if args.compare:
        side_by_side(args)
        return
    if args.baseline or args.journal_off:
        sys.exit("--baseline and --journal-off go with --compare")
    if args.out is None:
        args.out = os.path.join(REPO, "docs")
    if args.report:
        with open(os.path.join(args.cache, "results.json")) as f:
            report(args, json.load(f))
        return
    tools = [t for t in args.tools.split(",") if t]
    caches = [c for c in args.caches.split(",") if c]
    if "cold" in caches and os.geteuid() != 0:
        sys.exit("the cold cache needs root (to drop the page cache)")
    cases = all_cases([c for c in CASES if c[0] in args.cases.split(",")], caches)

    lock_cache(args.cache)
    began = time.perf_counter()
    ensure_packages()
    pristine = ensure_tree(args.cache)
    if args.subset:
        pristine = os.path.join(pristine, args.subset)
    if args.tesvo and args.floor:
        binaries = (os.path.abspath(args.tesvo), os.path.abspath(args.floor))
    else:
        binaries = build(args.build, args.build_jobs)
    for b in binaries:
        if not os.access(b, os.X_OK):
            sys.exit("missing binary: " + b)

    work = os.path.join(args.cache, "work")
    scratch = os.path.join(args.cache, "scratch")
    fresh_copy(pristine, work)
    before = tree_digest(work)

    log("warm-up: read floor, find and tesvo, untimed")
    timed(command("floor", binaries, "", ""), work)
    subprocess.run("find . > /dev/null", shell=True, cwd=work)
    timed(command("tesvo", binaries, CASES[0][2], CASES[0][3]), work, env=fresh_state(args.cache)[1])

    # Count of files tesvo rewrites in each case, from its closing line.
    rewritten = {}
    floor_line = subprocess.run([binaries[1]], cwd=work, capture_output=True, text=True).stdout.strip()

    samples = {(c[0], t): [] for c in cases for t in tools}
    memory = {(c[0], t): 0 for c in cases for t in tools}
    cpu_times = {(c[0], t): [] for c in cases for t in tools}
    over_bound = set()
    rename_digest = {}
    rounds = max(args.runs, args.peer_runs, 1)

    def record(case, tool, result):
        seconds, rss, cpu, code = result
        if seconds is None:
            over_bound.add((case, tool))
            log("  %-8s %-6s > %.0f s (stopped)" % (case, tool, args.rpl_bound))
            return
        # rg says 1 when it found nothing.
        if code != 0 and not (tool == "rg" and code == 1):
            log("  %-8s %-6s exit code %d" % (case, tool, code))
        samples[(case, tool)].append(seconds)
        memory[(case, tool)] = max(memory[(case, tool)], rss)
        cpu_times[(case, tool)].append(cpu)
        log("  %-8s %-6s %8.3f s %8d KiB %8.2f s CPU" % (case, tool, seconds, rss, cpu))

    for r in range(rounds):
        log("round %d of %d" % (r + 1, rounds))
        order = tools[r % len(tools):] + tools[:r % len(tools)]
        for key, _title, old, new, kind, cold in cases:
            for tool in order:
                if tool in SLOW and r >= args.peer_runs:
                    continue
                if tool in FAST and r >= args.runs:
                    continue
                if tool == "rpl" and r > 0:
                    continue  # once per case, on a copy of its own
                argv = command(tool, binaries, old, new)
                if kind == "rename" or tool == "rpl":
                    source = pristine if kind == "rename" else work
                    fresh_copy(source, scratch)
                    tree = scratch
                else:
                    tree = work
                bound = args.rpl_bound if tool == "rpl" else None
                env = fresh_state(args.cache)[1] if tool in TESVO else None
                if cold:
                    drop_caches()
                if tool == "tesvo" and key not in rewritten:
                    out_path = os.path.join(args.cache, "tesvo-%s.out" % key)
                    with open(out_path, "wb") as out:
                        record(key, tool, timed(argv, tree, bound, stdout=out, env=env))
                    with open(out_path, "rb") as out:
                        last = out.read().rstrip().split(b"\n")[-1].decode("ascii", "replace")
                    rewritten[key] = last
                else:
                    record(key, tool, timed(argv, tree, bound, env=env))
                if (kind == "rename" and tool not in rename_digest and tool not in READ_ONLY
                        and (key, tool) not in over_bound):
                    rename_digest[tool] = tree_digest(tree)

    after = tree_digest(work)
    intact = differing(before, after)
    log("working copy intact:", not intact, "(%d files differ)" % len(intact))

    rename_check = {}
    if "tesvo" in rename_digest:
        reference = rename_digest["tesvo"]
        for tool, digest in rename_digest.items():
            if tool != "tesvo":
                rename_check[tool] = differing(reference, digest)
        changed = differing(before, reference)
        rename_check["tesvo-changed"] = changed
    shutil.rmtree(scratch, ignore_errors=True)

    info = machine_info(binaries, floor_line)
    info["elapsed"] = "%.0f minutes" % ((time.perf_counter() - began) / 60)
    results = {
        "args": {"runs": args.runs, "peer_runs": args.peer_runs, "rpl_bound": args.rpl_bound},
        "cases": [c[0] for c in cases], "tools": tools,
        "samples": pack(samples), "memory": pack(memory), "cpu": pack(cpu_times),
        "over_bound": sorted("|".join(k) for k in over_bound),
        "rewritten": rewritten, "intact": intact, "rename_check": rename_check,
        "info": info,
    }
    # A quick check on a subset keeps its results beside its report, away
    # from those of the last full run.
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out if args.subset else args.cache, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    report(args, results)


# ---------------------------------------------------------------- side by side

# What --compare times, beside the peer table above: tesvo's own options
# against each other, against rg, and against a baseline build.
PATTERN = "pci_(read|write)_config_(byte|word|dword)"
NO_LITERAL = "[a-z]+_cfg_[a-z]+"
DENSE = ["u32", "q32x"]   # about 21,000 files rewritten
ABSENT = [CASES[0][2], CASES[0][3]]
SPELL = ["tesvoAbsent_identQ7", "tesvoGone_identQ8"]   # no spelling of it occurs
NAMES = ["pci", "pcx"]    # names as well as contents
GROUPS = ["floor", "versus", "json", "patterns", "scopes", "journal"]


def rg_search(engine, pattern):
    """rg counting the whole-word matches of pattern in the masked files,
    read-only, on every core; engine "-P" is its PCRE2 mode."""
    argv = ["rg", "-j", str(CORES), "--no-ignore", "--hidden", "--no-messages"]
    if engine:
        argv.append(engine)
    argv += ["-w", "-c"]
    for p in MASK:
        argv += ["-g", p]
    return argv + ["-e", pattern, "."]


def variant(key, label, who, args, tree="same", needs=None, after=None):
    """One command of a group. who: "A" (the tesvo under test), "B" (the
    baseline), "floor" (the read floor) or "rg" (args is then the whole
    command). tree: "same" (the
    working copy, which must stay intact), "fresh" (a fresh copy of the
    tree for every run) or "after" (the tree and the state folder that
    the variant named by after has just left)."""
    return {"key": key, "label": label, "who": who, "args": args, "tree": tree,
            "needs": needs, "after": after}


def comparison_groups(file_list, table, journal_off=None):
    """The groups: each a title, its variants (timed in turns) and the
    ratios that matter, (title, numerator, denominator, bound or None)."""
    versus = []
    versus_ratios = []
    for key, label, args, tree in [
            ("default", "default", ABSENT, "same"),
            ("j1", "-j=1", ["-j=1"] + ABSENT, "same"),
            ("f", "-f= with every file", ["-f=" + file_list] + ABSENT, "same"),
            ("p1000", "-n -p= with 1,000 pairs", ["-n", "-p=" + table], "same"),
            ("c", "-c", ["-c"] + SPELL, "same"),
            ("r", "-n -r", ["-n", "-r"] + NAMES, "same"),
            ("d", "-d, every-file rename", ["-d"] + DENSE, "fresh")]:
        versus.append(variant(key + "-A", label, "A", args, tree))
        versus.append(variant(key + "-B", label + " (baseline)", "B", args, tree))
        versus_ratios.append((label + ": tesvo ÷ baseline", key + "-A", key + "-B", 1.0))
    groups = [
        {"key": "floor", "title": "-j=1 against the one-thread floor, with and without leases",
         "variants": [variant("j1", "-j=1", "A", ["-j=1"] + ABSENT),
                      variant("lfloor", "read floor with leases, 1 thread", "floor", ["-j=1", "-l"]),
                      variant("floor", "read floor, 1 thread", "floor", ["-j=1"]),
                      variant("slfloor", "read floor with leases, 1 thread and an idle one",
                              "floor", ["-j=1", "-l", "-s"])],
         "ratios": [("-j=1 ÷ floor with leases", "j1", "lfloor", 1.0),
                    ("-j=1 ÷ floor", "j1", "floor", None),
                    ("-j=1 ÷ floor with leases and an idle thread", "j1", "slfloor", None),
                    ("floor with leases and an idle thread ÷ without", "slfloor", "lfloor",
                     None)]},
        {"key": "versus", "title": "tesvo against the baseline build",
         "variants": versus, "ratios": versus_ratios},
        {"key": "json", "title": "-o=json against text, every-file rename with -d",
         "variants": [variant("text", "-d", "A", ["-d"] + DENSE, "fresh"),
                      variant("json", "-d -o=json", "A", ["-d", "-o=json"] + DENSE, "fresh",
                              needs="json")],
         "ratios": [("-o=json ÷ text", "json", "text", 1.3)]},
        {"key": "patterns", "title": "-e against rg, read-only",
         "variants": [variant("e", "-n -e PATTERN X", "A", ["-n", "-e", PATTERN, "X"],
                              needs="patterns"),
                      variant("rgP", "rg -P PATTERN", "rg", rg_search("-P", PATTERN)),
                      variant("rg", "rg PATTERN", "rg", rg_search(None, PATTERN)),
                      variant("e-nolit", "-n -e NO_LITERAL X", "A",
                              ["-n", "-e", NO_LITERAL, "X"], needs="patterns"),
                      variant("rgP-nolit", "rg -P NO_LITERAL", "rg", rg_search("-P", NO_LITERAL))],
         "ratios": [("-e ÷ rg -P", "e", "rgP", 1.0),
                    ("-e ÷ rg (default engine)", "e", "rg", 1.5),
                    ("-e ÷ rg -P, no literal in the pattern", "e-nolit", "rgP-nolit", 1.5)]},
        {"key": "scopes", "title": "-k=code against everywhere",
         "variants": [variant("all", "dense rename", "A", DENSE, "fresh"),
                      variant("code", "dense rename -k=code", "A", ["-k=code"] + DENSE, "fresh",
                              needs="scopes"),
                      variant("absent", "no match", "A", ABSENT),
                      variant("absent-code", "no match -k=code", "A", ["-k=code"] + ABSENT,
                              needs="scopes")],
         "ratios": [("dense rename: -k=code ÷ everywhere", "code", "all", 1.3),
                    ("no match: -k=code ÷ everywhere", "absent-code", "absent", None)]},
        {"key": "journal", "title": "the dense rename with its journal",
         "variants": [variant("run", "dense rename", "A", DENSE, "fresh", needs="journal"),
                      variant("undo", "-u of it", "A", ["-u"], "after", needs="undo", after="run"),
                      variant("durable", "dense rename -y", "A", ["-y"] + DENSE, "fresh",
                              needs="durable"),
                      variant("run1", "dense rename -j=1", "A", ["-j=1"] + DENSE, "fresh",
                              needs="journal"),
                      variant("base", "dense rename (baseline)", "B", DENSE, "fresh"),
                      variant("base1", "dense rename -j=1 (baseline)", "B", ["-j=1"] + DENSE,
                              "fresh")],
         "ratios": [("with journal ÷ baseline", "run", "base", 1.3),
                    ("with journal ÷ baseline, -j=1", "run1", "base1", 1.3),
                    ("-u ÷ the run", "undo", "run", 1.5),
                    ("-y ÷ without", "durable", "run", 4.0)]},
    ]
    if journal_off:
        journal = groups[-1]
        journal["variants"] += [
            variant("off", "dense rename " + journal_off, "A", [journal_off] + DENSE, "fresh",
                    needs="option " + journal_off),
            variant("off1", "dense rename -j=1 " + journal_off, "A", ["-j=1", journal_off] + DENSE,
                    "fresh", needs="option " + journal_off)]
        journal["ratios"][2:2] = [("with journal ÷ %s" % journal_off, "run", "off", 1.3),
                                  ("with journal ÷ %s, -j=1" % journal_off, "run1", "off1", 1.3)]
    return groups


def probe(tesvo, feature):
    """(True, "") when tesvo has the feature, else (False, why not), from
    a run in a small folder of its own."""
    import tempfile
    with tempfile.TemporaryDirectory(prefix="tesvo-probe.") as top:
        tree = os.path.join(top, "tree")
        os.mkdir(tree)
        source = os.path.join(tree, "probe.c")
        with open(source, "wb") as f:
            f.write(b"alpha\n")
        env = dict(os.environ)
        env["TESVO_STATE"] = os.path.join(top, "state")

        def run(*args):
            done = subprocess.run([tesvo] + list(args), cwd=tree, env=env, capture_output=True,
                                  timeout=60)
            return done.returncode, done.stdout.decode("utf-8", "replace").splitlines()

        def content():
            with open(source, "rb") as f:
                return f.read()

        def refused(args, code, lines):
            shown = next((l for l in lines if l.strip()), "no output")
            return "%s %s exits with %d: %s" % (os.path.basename(tesvo), " ".join(args), code, shown)

        if feature == "json":
            args = ["-n", "-o=json", "alpha", "beta"]
            code, lines = run(*args)
            try:
                ok = code == 0 and bool(lines) and all(json.loads(l)["type"] for l in lines)
            except (ValueError, KeyError, TypeError):
                ok = False
        elif feature == "patterns":
            args = ["-n", "-e", "al(p)ha", "beta"]
            code, lines = run(*args)
            ok = code == 0 and not any(l.startswith("Error-") for l in lines)
        elif feature == "scopes":
            args = ["-n", "-k=code", "alpha", "beta"]
            code, lines = run(*args)
            ok = code == 0 and not any(l.startswith("Error-") for l in lines)
        elif feature == "journal":
            args = ["alpha", "beta"]
            code, lines = run(*args)
            ok = code == 0 and folder_bytes(env["TESVO_STATE"]) > 0
            if code == 0 and not ok:
                return False, "%s keeps no journal in TESVO_STATE" % os.path.basename(tesvo)
        elif feature == "undo":
            run("alpha", "beta")
            args = ["-u"]
            code, lines = run(*args)
            ok = code == 0 and content() == b"alpha\n"
        elif feature == "durable":
            args = ["-y", "alpha", "beta"]
            code, lines = run(*args)
            ok = code == 0 and content() == b"beta\n"
        elif feature.startswith("option "):
            args = [feature[len("option "):], "-n", "alpha", "beta"]
            code, lines = run(*args)
            ok = code == 0 and not any(l.startswith("Error-") for l in lines)
        else:
            raise ValueError(feature)
        return (True, "") if ok else (False, refused(args, code, lines))


def baseline_binary(spec, cache, jobs):
    """The baseline tesvo: spec itself when it is a program, else spec is a
    git revision of this repository, built once (Release) in the cache."""
    if os.path.isfile(spec) and os.access(spec, os.X_OK):
        return os.path.abspath(spec), spec
    found = subprocess.run(["git", "-C", REPO, "rev-parse", "--verify", "-q", spec + "^{commit}"],
                           capture_output=True, text=True)
    if found.returncode != 0:
        sys.exit("--baseline %s: neither a program nor a revision of %s" % (spec, REPO))
    commit = found.stdout.strip()
    folder = os.path.join(cache, "baseline-" + commit[:12])
    binary = os.path.join(folder, "build", "tesvo")
    if not os.access(binary, os.X_OK):
        source = os.path.join(folder, "src")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(source)
        sh("git -C %s archive %s | tar -x -C %s" % (shlex.quote(REPO), commit, shlex.quote(source)),
           shell=True)
        sh(["cmake", "-S", source, "-B", os.path.join(folder, "build"), "-DCMAKE_BUILD_TYPE=Release",
            "-DTESVO_TESTS=OFF"], stdout=subprocess.DEVNULL)
        sh(["cmake", "--build", os.path.join(folder, "build"), "-j", str(jobs), "--target", "tesvo"],
           stdout=subprocess.DEVNULL)
    return binary, "%s (%s)" % (spec, commit[:12])


def closing_line(path):
    """What a tesvo run did, from its saved output: its closing counts and
    how many rows it did not find."""
    try:
        with open(path, "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
    except OSError:
        return "?"
    counts = [l for l in lines[-1000:] if l.startswith(("replaced ", "would replace ", "renamed ",
                                                        "would rename ", "restored ", "would restore "))
              and l.endswith((" files.", " names."))]
    missing = sum(1 for l in lines if l.startswith("not found: "))
    said = " ".join(counts) or (lines[-1][:120] if lines else "no output")
    return said + ("; %d not found" % missing if missing else "")


def shown_argv(argv):
    """A command as the report shows it: files of the cache by their name."""
    out = []
    for a in argv:
        if os.sep in a:
            option, sep, path = a.rpartition("=") if a.startswith("-") else ("", "", a)
            a = option + sep + os.path.basename(path)
        out.append(shlex.quote(a))
    return " ".join(out)


def json_check(path):
    """Whether every line of a -o=json output is a JSON object with a
    type, and how many of each type there are."""
    counts = {}
    with open(path, "rb") as f:
        for number, line in enumerate(f, 1):
            try:
                kind = json.loads(line)["type"]
            except (ValueError, KeyError, TypeError):
                return "line %d is not a JSON object with a type" % number
            counts[kind] = counts.get(kind, 0) + 1
    return "every line JSON: " + ", ".join("%s %d" % kv for kv in counts.items())


def side_by_side(args):
    """--compare: the groups' variants timed in turns, round by round, on
    the warm tree; each ratio is the median of the per-round ratios."""
    import random
    import pairs_run

    chosen = GROUPS if args.compare == "all" else [g for g in args.compare.split(",") if g]
    unknown = [g for g in chosen if g not in GROUPS]
    if unknown:
        sys.exit("unknown group %s; the groups are %s" % (", ".join(unknown), ",".join(GROUPS)))
    lock_cache(args.cache)
    began = time.perf_counter()
    ensure_packages()
    full = ensure_tree(args.cache)
    pristine = os.path.join(full, args.subset) if args.subset else full
    if args.tesvo and (args.floor or "floor" not in chosen):
        tesvo, floor = os.path.abspath(args.tesvo), args.floor and os.path.abspath(args.floor)
    else:
        tesvo, floor = build(args.build, args.build_jobs)
        tesvo = os.path.abspath(args.tesvo) if args.tesvo else tesvo
    who = {"A": tesvo, "floor": floor}
    shown = {"A": args.tesvo or "this worktree's build"}
    if args.baseline:
        who["B"], shown["B"] = baseline_binary(args.baseline, args.cache, args.build_jobs)

    work = os.path.join(args.cache, "work")
    scratch = os.path.join(args.cache, "scratch")
    fresh_copy(pristine, work)
    before = tree_digest(work)
    file_list = os.path.join(args.cache, "every-file.lst")
    with open(file_list, "wb") as f:
        f.write(subprocess.run(["find", ".", "-type", "f", "-print0"], cwd=work, check=True,
                               stdout=subprocess.PIPE).stdout)
    counts = pairs_run.identifiers(full, args.cache)
    names = sorted(counts)
    random.Random(pairs_run.SEED).shuffle(names)
    table = pairs_run.write_tables(names, [1000], args.cache, "sample")[1000][0]

    groups = [g for g in comparison_groups(file_list, table, args.journal_off)
              if g["key"] in chosen]
    skipped = {}
    features = {}
    for group in groups:
        for v in group["variants"]:
            if v["who"] != "rg" and not who.get(v["who"]):
                skipped[v["key"]] = "no --baseline given"
            elif v["needs"]:
                if v["needs"] not in features:
                    features[v["needs"]] = probe(tesvo, v["needs"])
                ok, why = features[v["needs"]]
                if not ok:
                    skipped[v["key"]] = why
            if v["after"] in skipped and v["key"] not in skipped:
                skipped[v["key"]] = "needs " + v["after"]
    # A variant left with nothing to be compared to is not run either.
    for group in groups:
        for v in group["variants"]:
            key = v["key"]
            partners = [b if a == key else a for _t, a, b, _bound in group["ratios"] if key in (a, b)]
            if key not in skipped and partners and all(p in skipped for p in partners):
                skipped[key] = "nothing to compare it with (%s skipped)" % ", ".join(partners)
    for key, why in skipped.items():
        log("skipping %s: %s" % (key, why))

    for name in os.listdir(args.cache):
        if name.startswith("side-") and name.endswith(".out"):
            os.remove(os.path.join(args.cache, name))  # an earlier run's outputs
    samples = {}
    cpu_times = {}
    memory = {}
    journal = {}
    digests = {}
    load_before = "%.2f %.2f %.2f" % os.getloadavg()

    def out_path(key):
        return os.path.join(args.cache, "side-%s.out" % key)

    def run_one(v, first, tree=None, env=None, state=None):
        key = v["key"]
        if v["tree"] == "fresh":
            fresh_copy(pristine, scratch)
            tree = scratch
        elif v["tree"] == "same":
            tree = work
        if v["who"] == "rg":
            argv = v["args"]
        else:
            argv = [who[v["who"]]] + v["args"]
            if env is None and v["who"] != "floor":
                state, env = fresh_state(args.cache)
        out = open(out_path(key), "wb") if first else subprocess.DEVNULL
        try:
            seconds, rss, cpu, code = timed(argv, tree, stdout=out, env=env)
        finally:
            if first:
                out.close()
        if code != 0 and not (v["who"] == "rg" and code == 1):
            log("  %-12s exit code %d" % (key, code))
        samples.setdefault(key, []).append(seconds)
        cpu_times.setdefault(key, []).append(cpu)
        memory[key] = max(memory.get(key, 0), rss)
        if v["needs"] in ("journal", "durable"):
            journal.setdefault(key, []).append(folder_bytes(state))
        log("  %-12s %8.3f s %8d KiB %8.2f s CPU" % (key, seconds, rss, cpu))
        if first and v["tree"] != "same":
            digests[key] = tree_digest(tree)
        return tree, env, state

    for r in range(args.runs):
        log("round %d of %d, load %.2f" % (r + 1, args.runs, os.getloadavg()[0]))
        for group in groups:
            roots = [v for v in group["variants"] if v["key"] not in skipped and not v["after"]]
            if not roots:
                continue
            turn = r % len(roots)
            for v in roots[turn:] + roots[:turn]:
                tree, env, state = run_one(v, r == 0)
                for d in group["variants"]:
                    if d["after"] == v["key"] and d["key"] not in skipped:
                        run_one(d, r == 0, tree, env, state)
    load_after = "%.2f %.2f %.2f" % os.getloadavg()
    intact = differing(before, tree_digest(work))
    shutil.rmtree(scratch, ignore_errors=True)
    shutil.rmtree(os.path.join(args.cache, "state"), ignore_errors=True)

    # What each run did, and the checks of the first round.
    does = {}
    for group in groups:
        for v in group["variants"]:
            key = v["key"]
            if key in skipped or key not in samples:
                continue
            path = out_path(key)
            if v["who"] == "rg":
                with open(path, "rb") as f:
                    does[key] = "%d files" % len(f.read().splitlines())
            elif "-o=json" in v["args"]:
                does[key] = json_check(path)
            else:
                does[key] = closing_line(path)
            if key in digests:
                changed = differing(before, digests[key])
                does[key] += "; %d files differ from the tree before" % len(changed)
                if key in journal:
                    old = sum(os.lstat(os.path.join(work, p)).st_size for p in changed
                              if os.path.isfile(os.path.join(work, p)))
                    journal[key] = (statistics.median(journal[key]), old)
    checks = {}
    for group in groups:
        for title, a, b, _bound in group["ratios"]:
            if a in digests and b in digests and a != "undo":
                checks[title] = ("same tree" if digests[a] == digests[b] else
                                 "trees differ in %d files" % len(differing(digests[a], digests[b])))
            if group["key"] == "versus" and a in samples and b in samples:
                with open(out_path(a), "rb") as fa, open(out_path(b), "rb") as fb:
                    same = fa.read() == fb.read()
                checks[title] = checks.get(title, "") + ("; " if title in checks else "") + (
                    "same output" if same else "OUTPUTS DIFFER")
    def files_of(key):
        said = re.search(r"(\d+) files", does.get(key, ""))
        return int(said.group(1)) if said else None

    for group in groups:
        for title, a, b, _bound in group["ratios"]:
            if group["key"] == "patterns" and a in does and b in does:
                mine, theirs = files_of(a), files_of(b)
                checks[title] = ("the same %d files" % mine if mine == theirs else
                                 "tesvo %s files, rg %s" % (mine, theirs))
    if "undo" in digests:
        back = differing(before, digests["undo"])
        checks["-u ÷ the run"] = ("the tree is as before the run" if not back else
                                  "%d FILES NOT RESTORED" % len(back))

    lines = ["# Side by side", "",
             "tesvo: %s (`%s`)%s; %d rounds, page cache warm, %d cores; load average "
             "(1, 5, 15 min) %s before, %s after; %.1f minutes in all; tree %s%s." % (
                 shown["A"], tesvo,
                 "; baseline: %s (`%s`)" % (shown["B"], who["B"]) if "B" in who else "",
                 args.runs, CORES, load_before, load_after, (time.perf_counter() - began) / 60,
                 pristine, "" if not intact else " (WORKING COPY CHANGED in %d files)" % len(intact)),
             "",
             "PATTERN is `%s`, NO_LITERAL `%s`; rg runs as `%s`." % (
                 PATTERN, NO_LITERAL, " ".join(shlex.quote(a) for a in rg_search("-P", "PATTERN"))),
             ""]
    if skipped:
        lines += ["Skipped:", ""]
        lines += ["- %s: %s" % (k, why) for k, why in skipped.items()]
        lines.append("")
    lines += ["| Group | Variant | Command | Median | Fastest - slowest | CPU (median) | Peak memory | Does |",
              "|---|---|---|---|---|---|---|---|"]
    for group in groups:
        for v in group["variants"]:
            key = v["key"]
            if key not in samples:
                continue
            s = samples[key]
            argv = v["args"] if v["who"] == "rg" else [v["who"]] + v["args"]
            command_text = shown_argv(argv)
            lines.append("| %s | %s | `%s` | %.3f s | %.3f - %.3f s | %.2f s | %.1f MiB | %s |" % (
                group["key"], v["label"], command_text.replace("|", "\\|"), statistics.median(s),
                min(s), max(s), statistics.median(cpu_times[key]), memory[key] / 1024,
                does.get(key, "").replace("|", "\\|")))
    lines += ["", "| Ratio | Median of per-round ratios | Range | Bound | Checks |", "|---|---|---|---|---|"]
    for group in groups:
        for title, a, b, bound in group["ratios"]:
            if a not in samples or b not in samples:
                reasons = [skipped[k] for k in (a, b) if k in skipped]
                reasons.sort(key=lambda r: r.startswith("nothing to compare"))
                why = reasons[0] if reasons else "not run"
                lines.append("| %s | — | — | %s | skipped: %s |" % (
                    title, "—" if bound is None else "<= %g×" % bound, why.replace("|", "\\|")))
                continue
            ratios = [x / y for x, y in zip(samples[a], samples[b]) if y]
            m = statistics.median(ratios)
            lines.append("| %s | %.2f× | %.2f - %.2f× | %s | %s |" % (
                title, m, min(ratios), max(ratios),
                "—" if bound is None else "<= %g× (%s)" % (bound, "met" if m <= bound else "MISSED"),
                checks.get(title, "")))
    for key, value in journal.items():
        if isinstance(value, tuple) and value[1]:
            size, old = value
            lines.append("| journal of %s ÷ old bytes of the changed files | %.3f× | %d / %d bytes | "
                         "<= 0.35× (%s) | |" % (key, size / old, size, old,
                                               "met" if size / old <= 0.35 else "MISSED"))
    report_text = "\n".join(lines) + "\n"
    print(report_text)
    with open(os.path.join(args.cache, "side-by-side.json"), "w") as f:
        json.dump({"samples": samples, "cpu": cpu_times, "memory": memory, "skipped": skipped,
                   "does": does, "checks": checks, "journal": journal, "tesvo": tesvo,
                   "baseline": who.get("B"), "intact": not intact}, f, indent=1)
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "side-by-side.md"), "w") as f:
            f.write(report_text)
    if intact:
        sys.exit("the working copy changed")


def all_cases(cases, caches):
    """Each case once for each page cache state: (key, title, from, to,
    kind, cold)."""
    out = []
    for cache in caches:
        for key, title, old, new, kind in cases:
            if cache == "cold":
                out.append((key + "-cold", title + ", cold cache", old, new, kind, True))
            else:
                out.append((key, title, old, new, kind, False))
    return out


def drop_caches():
    """Empties the page cache, dentries and inodes: the next run reads from
    the disk."""
    subprocess.run(["sync"])
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def pack(table):
    return {"|".join(k): v for k, v in table.items()}


def unpack(table):
    return {tuple(k.split("|")): v for k, v in table.items()}


def report(args, results):
    """Writes docs/benchmark.md and docs/benchmark.svg from one run's results."""
    for name in ("runs", "peer_runs", "rpl_bound"):
        setattr(args, name, results["args"][name])
    cases = [c for c in all_cases(CASES, ["warm", "cold"]) if c[0] in results["cases"]]
    tools = results["tools"]
    samples = unpack(results["samples"])
    over_bound = {tuple(k.split("|")) for k in results["over_bound"]}
    write_markdown(args, cases, tools, samples, unpack(results["memory"]),
                   unpack(results["cpu"]), over_bound, results["rewritten"],
                   results["intact"], results["rename_check"], results["info"])
    write_svg(args, cases, tools, samples, over_bound, results["info"])
    log("wrote", os.path.join(args.out, "benchmark.md"), "and benchmark.svg")


# ---------------------------------------------------------------- report

def version(argv):
    try:
        out = subprocess.run(argv, capture_output=True, text=True).stdout
        return out.strip().splitlines()[0]
    except (OSError, IndexError):
        return "?"


def machine_info(binaries, floor_line):
    model = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    except (ValueError, OSError):
        memory = 0
    revision = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True).stdout.strip()
    dirty = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--", "src", "CMakeLists.txt"],
                           capture_output=True, text=True).stdout.strip()
    if revision and dirty:
        revision += " with uncommitted changes in src"
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "cores": os.cpu_count(),
        "cpu": model,
        "memory": "%.0f GiB" % memory,
        "system": "%s %s" % (platform.system(), platform.release()),
        "revision": revision or "?",
        "floor": floor_line,
        "sed": version(["sed", "--version"]),
        "perl": version(["perl", "-e", "print qq(perl $^V)"]),
        "sd": version(["sd", "--version"]),
        "rpl": version(["rpl", "--version"]),
    }


def median(values):
    return statistics.median(values) if values else None


def floor_ratio(case, samples, tool="tesvo", floor="floor"):
    """tool ÷ floor: the median of the ratios of the two runs of each
    round, which ran side by side."""
    pairs = zip(samples.get((case, tool), []), samples.get((case, floor), []))
    return median([t / f for t, f in pairs if f])


def spread(values):
    """(slowest - fastest) ÷ fastest of a tool's runs, or None."""
    if len(values) < 2 or not min(values):
        return None
    return (max(values) - min(values)) / min(values)


def floor_warning(case, samples, floor):
    """A warning when the floor's own runs varied by more than 20 %: the
    machine was not quiet, and every ratio to it is doubtful."""
    varied = spread(samples.get((case, floor), []))
    if varied is not None and varied > 0.20:
        return " ⚠ %s varied %.0f %%" % (LABELS[floor], varied * 100)
    return ""


def cell_time(case, tool, samples, over_bound, bound):
    if (case, tool) in over_bound:
        return "> %.0f s" % bound
    m = median(samples.get((case, tool), []))
    return "—" if m is None else "%.2f s" % m


def cell_ratio(case, tool, samples, over_bound, bound):
    base = median(samples.get((case, "tesvo"), []))
    if not base:
        return "—"
    if (case, tool) in over_bound:
        return "> %.0f×" % (bound / base)
    m = median(samples.get((case, tool), []))
    return "—" if m is None else "%.2f×" % (m / base)


def write_markdown(args, cases, tools, samples, memory, cpu_times, over_bound,
                   rewritten, intact, rename_check, info):
    bound = args.rpl_bound
    lines = []
    add = lines.append
    add("# Whole-run benchmark")
    add("")
    add("Linux 6.1 kernel sources (Debian `linux-source-6.1`), %s." % info["floor"])
    add("Machine: %s cores (%s), %s RAM, %s; %s; tesvo at %s." % (
        info["cores"], info["cpu"], info["memory"], info["system"], info["date"], info["revision"]))
    add("")
    add("Page cache warm: one untimed pass of the read floor, of `find` and of tesvo")
    add("first. Every round runs each tool once per case, in an order that rotates")
    add("from round to round; the times are medians of %d rounds for tesvo and the" % args.runs)
    add("read floor and of %d for sed, perl and sd; rpl runs once per case and is" % args.peer_runs)
    add("stopped after %.0f s. Wall time of the whole command; peak memory is the" % bound)
    add("largest resident set of any one process of the run. Ratios are to tesvo")
    add("in the same case (above 1 means slower than tesvo). CPU is user and")
    add("system time of all processes of the run. tesvo, the parallel floor, rg")
    add("and sd use every core; tesvo -j=1, the one-thread floor, sed, perl and")
    add("rpl one. Cold-cache cases drop the page cache right before every run.")
    add("The floor with leases also opens each file for writing and takes and")
    add("drops its write lease, as tesvo does with every file it may rewrite.")
    add("")
    add("| Case | tesvo | parallel floor | tesvo ÷ parallel floor | tesvo -j=1 | floor, 1 thread | -j=1 ÷ floor | floor with leases | -j=1 ÷ floor with leases | rg | sed -i | perl -pi | sd | rpl -R -w |")
    add("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for key, title, *_ in cases:
        def ratio(tool, floor):
            paired = floor_ratio(key, samples, tool, floor)
            if not paired:
                return "—"
            return "%.2f×%s" % (paired, floor_warning(key, samples, floor))
        row = [title, cell_time(key, "tesvo", samples, over_bound, bound),
               cell_time(key, "pfloor", samples, over_bound, bound), ratio("tesvo", "pfloor"),
               cell_time(key, "tesvo1", samples, over_bound, bound),
               cell_time(key, "floor", samples, over_bound, bound), ratio("tesvo1", "floor"),
               cell_time(key, "lfloor", samples, over_bound, bound), ratio("tesvo1", "lfloor")]
        for tool in ("rg", "sed", "perl", "sd", "rpl"):
            if tool in tools:
                row.append(cell_time(key, tool, samples, over_bound, bound) + " (" +
                           cell_ratio(key, tool, samples, over_bound, bound) + ")")
            else:
                row.append("—")
        add("| " + " | ".join(row) + " |")
    add("")
    add("The ratios to the floors are medians of the per-round ratios (the two ran")
    add("side by side in each round); ⚠ marks a floor whose runs varied by more")
    add("than 20 % (slowest ÷ fastest), so that the ratio beside it is doubtful.")
    add("Peer cells give the median wall time and its ratio to tesvo's median.")
    add("")
    add("## Every run")
    add("")
    add("| Case | Tool | Median | Runs (s) | Spread | vs tesvo | CPU (median) | Peak memory |")
    add("|---|---|---|---|---|---|---|---|")
    for key, title, *_ in cases:
        for tool in tools:
            runs = samples[(key, tool)]
            every = ", ".join("%.2f" % s for s in runs) if runs else "—"
            rss = memory[(key, tool)]
            cpu = median(cpu_times[(key, tool)])
            varied = spread(runs)
            add("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                title, LABELS[tool].replace("|", "\\|"),
                cell_time(key, tool, samples, over_bound, bound), every,
                "—" if varied is None else "%.0f %%" % (varied * 100),
                cell_ratio(key, tool, samples, over_bound, bound),
                "—" if cpu is None else "%.2f s" % cpu,
                "%.1f MiB" % (rss / 1024) if rss else "—"))
    add("")
    add("## Same job")
    add("")
    for key, title, *_ in cases:
        if key in rewritten:
            add("- %s: tesvo's closing line `%s`." % (title, rewritten[key]))
    add("- The working copy is %s after all runs of the cases that replace a string" %
        ("byte for byte intact" if not intact else "NOT intact (%d files differ)" % len(intact)))
    add("  by itself (every file hashed before and after).")
    if rename_check:
        add("- The rename changed %d files with tesvo; compared with tesvo's tree:" %
            len(rename_check.get("tesvo-changed", [])))
        for tool in tools:
            if tool in rename_check:
                diff = rename_check[tool]
                if diff:
                    sample = ", ".join("`%s`" % d for d in diff[:4])
                    add("  `%s` differs in %d files (%s%s)." % (
                        LABELS[tool], len(diff), sample, ", …" if len(diff) > 4 else ""))
                else:
                    add("  `%s` gives the same tree." % LABELS[tool])
    add("- Each peer gets exactly the masked files: `find . -type f` with one")
    add("  `-name` per pattern (case-sensitive, as tesvo matches on Linux; no links),")
    add("  rpl the same patterns through `-x`. sed and perl run under `LC_ALL=C`, so")
    add("  they treat bytes; their `\\b` counts `A-Za-z0-9_` as word bytes, while")
    add("  tesvo counts `$` and `@` as identifier bytes too (so `$kmalloc` is not")
    add("  a whole word to tesvo but is to them); sd's `\\b` is Unicode-aware.")
    add("  sed -i, perl -pi and sd write a new file and rename it over the old")
    add("  one, and sed and perl do so for every file they are given, match or not;")
    add("  tesvo writes only files that hold a match, in place.")
    add("")
    add("Versions: %s; %s; %s; %s." % (info["sed"], info["perl"], info["sd"], info["rpl"]))
    add("")
    add("![Whole-run benchmark](benchmark.svg)")
    add("")
    add("Regenerate with `bench/whole_run.py` (this run took %s)." % info["elapsed"])
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "benchmark.md"), "w") as f:
        f.write("\n".join(lines) + "\n")


def write_svg(args, cases, tools, samples, over_bound, info):
    """Horizontal bars, one group per case, time on a log scale."""
    import math
    bound = args.rpl_bound
    colors = {"tesvo": "#1f77b4", "tesvo1": "#aec7e8", "floor": "#7f7f7f", "lfloor": "#a0a0a0",
              "pfloor": "#c7c7c7", "rg": "#8c564b", "sed": "#ff7f0e",
              "perl": "#2ca02c", "sd": "#9467bd", "rpl": "#d62728"}
    values = []
    for key, *_ in cases:
        for tool in tools:
            m = median(samples[(key, tool)])
            if (key, tool) in over_bound:
                m = bound
            if m:
                values.append(m)
    if not values:
        return
    low = 10 ** math.floor(math.log10(min(values) / 2))
    high = 10 ** math.ceil(math.log10(max(values)))
    left, width, bar, gap = 330, 520, 14, 3
    high *= 3  # room for the labels right of the longest bar
    top = 70
    group = len(tools) * (bar + gap) + 22
    height = top + len(cases) * group + 50

    def x(v):
        return left + width * (math.log10(v) - math.log10(low)) / (math.log10(high) - math.log10(low))

    out = []
    out.append('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
               'font-family="sans-serif" font-size="12">' % (left + width + 110, height))
    out.append('<rect width="100%" height="100%" fill="white"/>')
    out.append('<text x="10" y="22" font-size="15" font-weight="bold">tesvo whole run, Linux 6.1 '
               'sources: wall time (log scale, shorter is better)</text>')
    out.append('<text x="10" y="42">%s cores, %s, %s; medians, page cache warm</text>' % (
        info["cores"], escape(info["cpu"]), info["date"]))
    decade = low
    while decade <= high * 1.0001:
        gx = x(decade)
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>' % (gx, top - 8, gx, height - 40))
        out.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#555">%s s</text>' % (
            gx, height - 24, ("%g" % decade)))
        decade *= 10
    y = top
    for key, title, *_ in cases:
        out.append('<text x="10" y="%d" font-weight="bold">%s</text>' % (y + 4, escape(title)))
        y += 12
        for tool in tools:
            m = median(samples[(key, tool)])
            stopped = (key, tool) in over_bound
            if stopped:
                m = bound
            out.append('<text x="%d" y="%d" text-anchor="end">%s</text>' % (
                left - 8, y + bar - 3, escape(LABELS[tool])))
            if m:
                out.append('<rect x="%d" y="%d" width="%.1f" height="%d" fill="%s"%s/>' % (
                    left, y, max(x(m) - left, 1), bar, colors.get(tool, "#333"),
                    ' fill-opacity="0.5"' if stopped else ""))
                label = ("> %.0f s" % bound) if stopped else ("%.2f s" % m)
                base = median(samples[(key, "tesvo")])
                if tool in ("floor", "lfloor", "pfloor"):
                    one = tool != "pfloor"
                    paired = floor_ratio(key, samples, "tesvo1" if one else "tesvo", tool)
                    if paired:
                        label += "  (%s takes %.2f× this)" % (
                            "tesvo -j=1" if one else "tesvo", paired)
                elif tool != "tesvo" and base:
                    label += "  (%s%.1f× tesvo)" % ("> " if stopped else "", m / base)
                out.append('<text x="%.1f" y="%d">%s</text>' % (x(m) + 5, y + bar - 3, label))
            y += bar + gap
        y += 10
    out.append("</svg>")
    with open(os.path.join(args.out, "benchmark.svg"), "w") as f:
        f.write("\n".join(out) + "\n")


def escape(text):
    return str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


if __name__ == "__main__":
    main()
