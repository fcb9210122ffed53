"""Limits of the system that the run's own files, memory and workers use
up: open descriptors, address space, disk room, inotify instances.  Under
each, one worker and many print the same and leave the same tree; only a
file that fails with nothing else in flight gets an error line."""
import errno
import json
import os
import resource
import subprocess
import sys
import unittest

import harness
from harness import lines

JOBS = ("-j=1", "-j=8")

# Runs argv[1:] with its output thrown away and prints its peak resident
# memory in KiB; exits as it did.
PEAK_OF_CHILD = """
import os, sys
pid = os.fork()
if pid == 0:
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    os.execv(sys.argv[1], sys.argv[1:])
_pid, status, usage = os.wait4(pid, 0)
print(usage.ru_maxrss)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def limited(kind, value):
    def apply():
        resource.setrlimit(kind, (value, value))
    return apply


def err(code):
    return os.strerror(code)


class Limits(harness.TempDirTest):
    def snapshot(self, top=None):
        top = top or self.dir
        files = {}
        for folder, _subfolders, names in os.walk(top):
            for name in names:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    files[os.path.relpath(path, top)] = f.read()
        return files

    def clear(self):
        for entry in os.listdir(self.dir):
            subprocess.run(["rm", "-rf", os.path.join(self.dir, entry)], check=True)

    def same_for_every_count(self, make_tree, args, jobs=JOBS, **kwargs):
        """Runs `args` on a fresh `make_tree()` with each of `jobs`; all must
        print the same and leave the same tree.  Returns the output."""
        results = []
        for count in jobs:
            self.clear()
            make_tree()
            out, code = self.tesvo(count, *args, **kwargs)
            results.append((count, out, code, self.snapshot()))
        first = results[0]
        for other in results[1:]:
            self.assertEqual(first[1], other[1], other[0])
            self.assertEqual(first[2], other[2], other[0])
            self.assertEqual(first[3], other[3], other[0])
        return first[1]


@unittest.skipIf(harness.WINDOWS, "POSIX resource limits")
class OwnLimits(Limits):
    def descriptor_tree(self):
        # 180 folders of 4 files, 3 levels deep: more folders than the limit
        # leaves descriptors for if each queued one stayed open.
        for a in range(18):
            for b in range(10):
                for i in range(4):
                    self.write("d%02d/e%02d/f%d.c" % (a, b, i), "int old;\n")

    def test_descriptors(self):
        out = self.same_for_every_count(
            self.descriptor_tree, ["-q", "old", "new"], jobs=JOBS + ("-j=64",),
            preexec_fn=limited(resource.RLIMIT_NOFILE, 100))
        self.assertNotIn(err(errno.EMFILE).encode(), out)
        self.assertTrue(out.endswith(lines("replaced 720 files.")), out[-200:])

    @unittest.skipUnless(os.path.exists("/proc/self/status"), "Linux /proc")
    def test_descriptor_table_grown_before_the_workers(self):
        # Started by a small parent (a shell that forks it) the process gets
        # the smallest table of descriptors; grown later, with the workers
        # sharing it, each growth would stall them all.  It is grown before
        # anything else: while the list of -f= has not come yet.
        self.write("a.c", "old")
        fifo = os.path.join(self.dir, "list")
        os.mkfifo(fifo)
        shell = subprocess.Popen(["sh", "-c", '"$@"; true', "sh", harness.EXE,
                                  "-f=list", "old", "new"], cwd=self.dir,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            children = "/proc/%d/task/%d/children" % (shell.pid, shell.pid)
            name = "Name:\t%s\n" % os.path.basename(harness.EXE)[:15]
            status = ""
            while not (status.startswith(name) and "\nState:\tS" in status):
                with open(children) as f:
                    found = f.read().split()
                if found:
                    try:
                        with open("/proc/%s/status" % found[0]) as f:
                            status = f.read()
                    except FileNotFoundError:
                        status = ""
            size = int(status.split("\nFDSize:\t", 1)[1].split()[0])
            with open(fifo, "w") as f:
                f.write("a.c\n")
            out, errors = shell.communicate(timeout=60)
        finally:
            if shell.poll() is None:
                shell.kill()
                shell.communicate()
        self.assertEqual(b"", errors)
        self.assertTrue(out.endswith(lines("replaced 1 files.")), out)
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        self.assertGreaterEqual(size, min(4096, hard))

    def can_run_under(self, limit):
        """Whether the executable starts at all under an address-space
        limit (a sanitizer build reserves far more than any limit)."""
        proc = subprocess.run([harness.EXE], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              preexec_fn=limited(resource.RLIMIT_AS, limit), timeout=60)
        return proc.returncode == 1 and not proc.stderr

    def test_address_space(self):
        limit = 900 * 1000 * 1000
        if not self.can_run_under(limit):
            self.skipTest("this build cannot run under an address-space limit (sanitizers)")

        def tree():
            for i in range(24):
                self.write("f%02d.c" % i, "aa\n" * ((4 << 20) // 3))
            self.write("big.c", "aa\n" * (25 << 20))

        out = self.same_for_every_count(tree, ["-q", "-d", "aa", "b"],
                                        preexec_fn=limited(resource.RLIMIT_AS, limit))
        # The large file's diff does not fit even alone; every other file
        # is rewritten, and the large one is left as it was.
        self.assertIn(lines(err(errno.ENOMEM) + " : " + self.root("big.c")), out)
        self.assertEqual(1, out.count(err(errno.ENOMEM).encode()))
        self.assertTrue(out.endswith(lines("replaced 24 files.")), out[-200:])
        self.assertEqual(b"aa\n" * (25 << 20), self.read("big.c"))

    def test_workers_within_a_small_address_space(self):
        # 20 folders of 3 files under 80 MB of address space: the workers'
        # threads leave the room the listings and files need, as one
        # worker does.  Then files of growing size whose diffs need many
        # times their size: under a limit that the largest fits alone,
        # every count of workers rewrites the same files.
        # (limit in bytes, tree, arguments, what one worker makes of it)
        def folders():
            for d in range(20):
                for f in range(3):
                    self.write("d%02d/f%d.c" % (d, f), "int old;\n")

        def growing():
            for i in range(1, 9):
                self.write("f%02d.c" % i, "old x\n" * (100000 * i))

        cases = [
            (80000 * 1024, folders, ["-q", "old", "new"], "replaced 60 files."),
            (160 << 20, growing, ["-q", "-d", "old", "new"], "replaced 8 files."),
        ]
        for limit, tree, args, count in cases:
            with self.subTest(limit=limit):
                if not self.can_run_under(limit):
                    self.skipTest("this build cannot run under an address-space limit "
                                  "(sanitizers)")
                out = self.same_for_every_count(
                    tree, args, jobs=("-j=1", "-j=15"),
                    preexec_fn=limited(resource.RLIMIT_AS, limit))
                self.assertNotIn(err(errno.ENOMEM).encode(), out)
                self.assertTrue(out.endswith(lines(count)), out[-300:])

    def test_memory_held_within_the_budget(self):
        # 16 files whose diffs take several times their size each: with
        # many workers the run still holds no more than its budget
        # (256 MiB) beside a fixed part (the program, its workers' stacks,
        # the heap's own slack), as one worker does.
        if not self.can_run_under(1 << 30):
            # The same builds that cannot run under a limit: their own heap
            # keeps freed blocks back, and their shadow memory is resident.
            self.skipTest("a sanitizer's heap and shadow memory are no part of the run's "
                          "(sanitizers)")

        def tree():
            for i in range(16):
                self.write("f%02d.c" % i, "old\n" * 1000000)

        fixed = 128 << 20
        peaks = {}
        for count in ("-j=1", "-j=15"):
            self.clear()
            tree()
            # Measured from a small process of its own: a child's peak
            # starts from its parent's at the fork, and this one's is large.
            proc = subprocess.run([sys.executable, "-c", PEAK_OF_CHILD, harness.EXE, count,
                                   "-q", "-d", "old", "new"], cwd=self.dir,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
            self.assertEqual(b"", proc.stderr)
            self.assertEqual(0, proc.returncode)
            self.assertEqual(b"new\n" * 1000000, self.read("f15.c"))
            peaks[count] = int(proc.stdout) * 1024  # KiB on Linux
        for count, peak in peaks.items():
            self.assertLessEqual(peak, (256 << 20) + fixed, (count, peaks))

    def test_file_list_without_end(self):
        limit = 1 << 30
        if not self.can_run_under(limit):
            self.skipTest("this build cannot run under an address-space limit (sanitizers)")
        out, code = self.tesvo("-f=/dev/zero", "a", "b",
                               preexec_fn=limited(resource.RLIMIT_AS, limit))
        self.assertEqual(1, code)
        self.assertEqual(lines(err(errno.ENOMEM) + " : /dev/zero"), out)


# Mounts a tmpfs with room left for one of two growing files to grow, and
# runs tesvo with each list of arguments (a count of workers and the pair)
# on a fresh copy of the same files.
INNER_FULL_TMPFS = r"""
import json, os, subprocess, sys
exe, top = sys.argv[1], sys.argv[2]
runs = json.loads(sys.argv[3])
r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", top],
                   capture_output=True)
if r.returncode != 0:
    print(json.dumps({"refused": r.stderr.decode(errors="replace")}))
    sys.exit(0)
results = []
for args in runs:
    for name in os.listdir(top):
        os.unlink(os.path.join(top, name))
    for name in ("a.c", "b.c"):
        with open(os.path.join(top, name), "wb") as f:
            f.write(b"old " * 40000)   # 160 kB that grow by 80 kB
    with open(os.path.join(top, "filler"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
    # Room for one growth of 80 kB, not for two.
    size = os.path.getsize(os.path.join(top, "filler"))
    os.truncate(os.path.join(top, "filler"), size - 120 * 1024)
    run = subprocess.run([exe, "-q", "-m=*.c"] + args, cwd=top, capture_output=True)
    files = {n: open(os.path.join(top, n), "rb").read().decode()
             for n in ("a.c", "b.c")}
    results.append({"out": run.stdout.decode(), "code": run.returncode, "files": files})
print(json.dumps(results))
"""


@unittest.skipIf(harness.WINDOWS, "a tiny tmpfs is a Linux case")
class FullDisk(Limits):
    def test_room_for_one_of_two_growing_files(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a tmpfs in a private namespace")
        top = os.path.join(self.dir, "mnt")
        os.mkdir(top)
        # The pair from the command line, and from a table: the room of
        # growing files is reserved by what the pairs in force add.
        table = os.path.join(self.dir, "pairs.tsv")
        with open(table, "w") as f:
            f.write("old\tolder\n")
        runs = [[count] + pair for pair in (["old", "older"], ["-p=" + table])
                for count in JOBS]
        results = harness.run_unshared(self, INNER_FULL_TMPFS,
                                       [harness.EXE, top, json.dumps(runs)], timeout=240)
        root = harness.shown(top)
        for args, result in zip(runs, results):
            with self.subTest(args=args):
                self.assertEqual(0, result["code"])
                self.assertEqual(lines("replaced: " + harness.join(root, "a.c"),
                                       err(errno.ENOSPC) + " : " + harness.join(root, "b.c"),
                                       "replaced 1 files."), result["out"].encode())
                self.assertEqual("older " * 40000, result["files"]["a.c"])
                self.assertEqual("old " * 40000, result["files"]["b.c"])


# Holds every inotify instance its user may still have, but `keep`: prints
# how many it holds, then waits until its standard input ends.
HOLD_INOTIFY = r"""
import ctypes, os, resource, sys
libc = ctypes.CDLL(None, use_errno=True)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
while True:
    fd = libc.inotify_init()
    if fd < 0:
        break
    held.append(fd)
for fd in held[:int(sys.argv[1])]:
    os.close(fd)
print(len(held) - int(sys.argv[1]), flush=True)
sys.stdin.read()
"""


@unittest.skipIf(harness.WINDOWS, "inotify is a Linux case")
class InotifyInstances(Limits):
    def test_few_instances_left_for_a_run_without_leases(self):
        # A user of its own: the instances are counted per user, and other
        # tests run as the usual other user at the same time.
        ids = harness.other_user(self, "tesvo-inotify")
        harness.open_to_others(self, self.dir)

        def tree():
            for i in range(40):
                path = self.write("d%d/f%02d.c" % (i % 4, i), "int old;\n")
                os.chmod(path, 0o666)
            for i in range(4):
                os.chmod(os.path.join(self.dir, "d%d" % i), 0o755)

        holder = subprocess.Popen(harness.as_user(ids, [sys.executable, "-c", HOLD_INOTIFY, "2"]),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            held = int(holder.stdout.readline())
            self.assertGreater(held, 0)
            results = []
            for count in JOBS:
                self.clear()
                tree()
                proc = subprocess.run(harness.as_user(ids, [harness.EXE, count, "-q", "old", "new"]),
                                      cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      timeout=600)
                self.assertEqual(b"", proc.stderr)
                results.append((proc.stdout, proc.returncode, self.snapshot()))
        finally:
            holder.communicate(b"")
        self.assertEqual(results[0], results[1])
        out = results[0][0]
        self.assertNotIn(err(errno.EBUSY).encode(), out)
        self.assertTrue(out.endswith(lines("replaced 40 files.")), out[-300:])


if __name__ == "__main__":
    harness.main()
