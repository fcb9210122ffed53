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
thread and on all cores (the parallel floor walks folders in parallel too);
ripgrep searches the same files on all cores, read-only.

Peers, each given exactly the masked files (sd and rg spread them over all
cores, the others work on one thread):
  sed   find . -type f ( -name '*.c' -o ... ) -print0 | xargs -0 sed -i 's/\\bX\\b/Y/g'
  perl  the same list | xargs -0 perl -pi -e 's/\\bX\\b/Y/g'
  sd    the same list | xargs -0 sd '\\bX\\b' 'Y'
  rpl   rpl -R -w -F -x '*.c' ... X Y .   (stopped at --rpl-bound seconds)
  rg    rg -j CORES --no-ignore --hidden -F -w -c -g '*.c' ... X .   (read-only)

    bench/whole_run.py --patterns [--runs N] [--tesvo PATH]

--patterns times, warm and read-only on the unpacked tree itself, tesvo's
dry run with -e beside ripgrep with the same pattern and globs, in its
PCRE2 mode (-P) and with its default engine, and prints the medians:
  tesvo -n -e PATTERN X
  rg -j CORES --no-ignore --hidden -w -c [-P] -g '*.c' ... PATTERN .

--subset FOLDER works on that folder of the kernel tree alone (a quick
check that the script works; its figures mean little), --out writes the
report elsewhere than docs/.
"""
import argparse
import datetime
import hashlib
import json
import os
import platform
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
# (key, pattern) of --patterns: one with literals in it, one without.
PATTERN_CASES = [
    ("pci_rw", r"pci_(read|write)_config_(byte|word|dword)"),
    ("cfg", r"[a-z]+_cfg_[a-z]+"),
]
TOOLS = ["tesvo", "tesvo1", "floor", "pfloor", "rg", "sed", "perl", "sd", "rpl"]
CORES = os.cpu_count() or 1
LABELS = {
    "tesvo": "tesvo",
    "tesvo1": "tesvo -j=1",
    "floor": "read floor, 1 thread",
    "pfloor": "read floor, %d threads" % CORES,
    "rg": "rg -j %d (read-only)" % CORES,
    "sed": "find | xargs sed -i",
    "perl": "find | xargs perl -pi",
    "sd": "find | xargs sd",
    "rpl": "rpl -R -w",
}
SLOW = {"sed", "perl", "sd"}
FAST = {"tesvo", "tesvo1", "floor", "pfloor", "rg"}
READ_ONLY = {"floor", "pfloor", "rg"}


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


def build(build_dir):
    sh(["cmake", "-S", REPO, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
        "-DTESVO_BENCHMARKS=ON", "-DTESVO_TESTS=OFF"], stdout=subprocess.DEVNULL)
    sh(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 4),
        "--target", "tesvo", "read_floor"], stdout=subprocess.DEVNULL)
    return (os.path.join(build_dir, "tesvo"),
            os.path.join(build_dir, "bench", "read_floor"))


def fresh_copy(source, target):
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


def pattern_command(tool, tesvo, pattern):
    """argv of --patterns for one tool: "tesvo", "rgP" or "rg"."""
    if tool == "tesvo":
        return [tesvo, "-n", "-e", pattern, "X"]
    globs = []
    for p in MASK:
        globs += ["-g", p]
    engine = ["-P"] if tool == "rgP" else []
    return (["rg", "-j", str(CORES), "--no-ignore", "--hidden", "--no-messages", "-w", "-c"]
            + engine + globs + [pattern, "."])


def run_patterns(args, tesvo, tree):
    """Times the pattern cases, warm; prints one line per case."""
    tools = ["tesvo", "rgP", "rg"]
    for _key, pattern in PATTERN_CASES:
        for tool in tools:
            timed(pattern_command(tool, tesvo, pattern), tree)  # warms the cache
    lines = []
    for key, pattern in PATTERN_CASES:
        medians = {}
        for tool in tools:
            seconds = []
            for _ in range(max(args.runs, 1)):
                took, _rss, _cpu, code = timed(pattern_command(tool, tesvo, pattern), tree)
                if code not in (0, 1):
                    log("  %s %s exit code %d" % (key, tool, code))
                seconds.append(took)
            medians[tool] = median(seconds)
            log("  %-7s %-5s %s" % (key, tool, " ".join("%.3f" % t for t in seconds)))
        lines.append("%-7s tesvo -n -e %.3f s  rg -P %.3f s (%.2fx)  rg %.3f s (%.2fx)  '%s'" % (
            key, medians["tesvo"], medians["rgP"], medians["tesvo"] / medians["rgP"],
            medians["rg"], medians["tesvo"] / medians["rg"], pattern))
    print("\n".join(lines))


def timed(argv, cwd, bound=None, stdout=subprocess.DEVNULL):
    """Runs argv in cwd; returns (seconds, peak RSS in KiB of the largest
    process of the run, CPU seconds of all its processes, exit code), or
    seconds None when bound passed.

    GNU time reports the peak: a child forked straight from this Python
    process would count Python's own pages in its ru_maxrss."""
    report = os.path.join(os.environ.get("TMPDIR", "/tmp"), "tesvo-bench-time.%d" % os.getpid())
    wrapped = ["/usr/bin/time", "-o", report, "-f", "%M %U %S"] + argv
    start = time.perf_counter()
    child = subprocess.Popen(wrapped, cwd=cwd, stdout=stdout,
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
    parser.add_argument("--out", default=os.path.join(REPO, "docs"))
    parser.add_argument("--caches", default="warm,cold",
                        help="page cache states to time: warm, cold or both")
    parser.add_argument("--subset", help="work on this folder of the tree only (a quick check)")
    parser.add_argument("--patterns", action="store_true",
                        help="only time -e beside rg -P and rg, warm, and print the medians")
    parser.add_argument("--report", action="store_true",
                        help="only rewrite the report from the last run's results.json in the cache")
    args = parser.parse_args()
    if args.report:
        with open(os.path.join(args.cache, "results.json")) as f:
            report(args, json.load(f))
        return
    tools = [t for t in args.tools.split(",") if t]
    caches = [c for c in args.caches.split(",") if c]
    if "cold" in caches and os.geteuid() != 0:
        sys.exit("the cold cache needs root (to drop the page cache)")
    cases = all_cases([c for c in CASES if c[0] in args.cases.split(",")], caches)

    began = time.perf_counter()
    ensure_packages()
    pristine = ensure_tree(args.cache)
    if args.subset:
        pristine = os.path.join(pristine, args.subset)
    if args.tesvo and (args.floor or args.patterns):
        binaries = (os.path.abspath(args.tesvo), os.path.abspath(args.floor or args.tesvo))
    else:
        binaries = build(args.build)
    for b in binaries:
        if not os.access(b, os.X_OK):
            sys.exit("missing binary: " + b)
    if args.patterns:
        run_patterns(args, binaries[0], pristine)
        return

    work = os.path.join(args.cache, "work")
    scratch = os.path.join(args.cache, "scratch")
    fresh_copy(pristine, work)
    before = tree_digest(work)

    log("warm-up: read floor, find and tesvo, untimed")
    timed(command("floor", binaries, "", ""), work)
    subprocess.run("find . > /dev/null", shell=True, cwd=work)
    timed(command("tesvo", binaries, CASES[0][2], CASES[0][3]), work)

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
                if cold:
                    drop_caches()
                if tool == "tesvo" and key not in rewritten:
                    out_path = os.path.join(args.cache, "tesvo-%s.out" % key)
                    with open(out_path, "wb") as out:
                        record(key, tool, timed(argv, tree, bound, stdout=out))
                    with open(out_path, "rb") as out:
                        last = out.read().rstrip().split(b"\n")[-1].decode("ascii", "replace")
                    rewritten[key] = last
                else:
                    record(key, tool, timed(argv, tree, bound))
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
    add("")
    add("| Case | tesvo | parallel floor | tesvo ÷ parallel floor | tesvo -j=1 | floor, 1 thread | -j=1 ÷ floor | rg | sed -i | perl -pi | sd | rpl -R -w |")
    add("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for key, title, *_ in cases:
        def ratio(tool, floor):
            paired = floor_ratio(key, samples, tool, floor)
            if not paired:
                return "—"
            return "%.2f×%s" % (paired, floor_warning(key, samples, floor))
        row = [title, cell_time(key, "tesvo", samples, over_bound, bound),
               cell_time(key, "pfloor", samples, over_bound, bound), ratio("tesvo", "pfloor"),
               cell_time(key, "tesvo1", samples, over_bound, bound),
               cell_time(key, "floor", samples, over_bound, bound), ratio("tesvo1", "floor")]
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
    colors = {"tesvo": "#1f77b4", "tesvo1": "#aec7e8", "floor": "#7f7f7f",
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
                if tool in ("floor", "pfloor"):
                    paired = floor_ratio(key, samples, "tesvo1" if tool == "floor" else "tesvo", tool)
                    if paired:
                        label += "  (%s takes %.2f× this)" % (
                            "tesvo -j=1" if tool == "floor" else "tesvo", paired)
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
