"""The memory a run holds: within its budget beside a fixed part at every
count of workers, and under a memory cgroup the same result for each."""
import os
import random
import subprocess
import sys
import tempfile
import unittest

import harness
from harness import lines
from test_limits import Limits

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


@unittest.skipIf(harness.WINDOWS, "POSIX resource limits and memory cgroups")
class Memory(Limits):
    def peak_of(self, *args):
        """Runs the tool with `args` and returns its peak resident memory in
        bytes, measured from a small process of its own: a child's peak
        starts from its parent's at the fork, and this one's is large."""
        proc = subprocess.run([sys.executable, "-c", PEAK_OF_CHILD, harness.EXE, *args],
                              cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=300)
        self.assertEqual(b"", proc.stderr)
        self.assertEqual(0, proc.returncode, args)
        return int(proc.stdout) * 1024  # KiB on Linux

    def test_memory_held_within_the_budget(self):
        # 16 files whose edits hold several times their size each (the
        # occurrences of a million matches, their diff, their JSON line,
        # the journal's record of an incompressible file): with many
        # workers the run still holds no more than its budget (256 MiB)
        # beside a fixed part (the program, its workers' stacks, the heap's
        # own slack), as one worker does.
        if not self.can_run_under(1 << 30):
            # The same builds that cannot run under a limit: their own heap
            # keeps freed blocks back, and their shadow memory is resident.
            self.skipTest("a sanitizer's heap and shadow memory are no part of the run's "
                          "(sanitizers)")
        # The table outside the tree, which each case makes anew.
        handle, table = tempfile.mkstemp(suffix=".tsv")
        with os.fdopen(handle, "w") as f:
            f.write("old\tnew\nzzz\tyyy\n")
        self.addCleanup(os.remove, table)

        def matches(files=16):
            for i in range(16 - files, 16):
                self.write("f%02d.c" % i, "old\n" * 1000000)

        def incompressible():
            # 8 MiB each that deflate to no less, with a match in each 64 KiB.
            rnd = random.Random(16)
            for i in range(16):
                self.write("f%02d.c" % i, b"".join(rnd.randbytes(64 << 10) + b"\nold\n"
                                                   for _ in range(128)))

        # (what is held, tree, arguments)
        cases = [
            ("occurrences and diff of one pair", matches, ["-q", "-d", "old", "new"]),
            ("of a table", matches, ["-q", "-d", "-p=" + table]),
            # Each of a pattern's edits holds more: half the files will do.
            ("of a pattern", lambda: matches(8), ["-q", "-d", "-e", "o(l)d", "n${1}w"]),
            ("JSON lines", matches, ["-q", "-o=json", "old", "new"]),
            ("journal records", incompressible, ["-q", "old", "new"]),
        ]
        fixed = 32 << 20
        for what, tree, args in cases:
            peaks = {}
            for count in ("-j=1", "-j=15"):
                self.clear()
                tree()
                peaks[count] = self.peak_of(count, *args)
                self.assertNotIn(b"old\n", self.read("f15.c"), (what, count))
            with self.subTest(what):
                for count, peak in peaks.items():
                    self.assertLessEqual(peak, (256 << 20) + fixed, (count, peaks))

    def cgroup_within(self, limit):
        """A memory cgroup of the test's own, below the one this process is
        in, limited to `limit` bytes: its path, or None where the system
        has none to give (cgroup v2's memory.max, v1's memory.limit_in_bytes;
        making one takes root)."""
        try:
            with open("/proc/self/cgroup") as f:
                groups = [line.rstrip("\n").split(":", 2) for line in f]
            with open("/proc/self/mountinfo") as f:
                mounts = [line.split() for line in f]
        except OSError:
            return None
        for fields in mounts:
            kind = fields[fields.index("-") + 1]
            point = fields[4]
            for _hierarchy, controllers, path in groups:
                if kind == "cgroup2" and controllers == "":
                    knob = "memory.max"
                    parent = point + path
                    try:
                        with open(os.path.join(parent, "cgroup.subtree_control")) as f:
                            if "memory" not in f.read().split():
                                continue
                    except OSError:
                        continue
                elif kind == "cgroup" and "memory" in controllers.split(",") and \
                        "memory" in fields[-1].split(","):
                    knob = "memory.limit_in_bytes"
                    parent = point + path
                else:
                    continue
                group = os.path.join(parent, "tesvo-test-%d" % os.getpid())
                try:
                    os.mkdir(group)
                except OSError:
                    continue
                self.addCleanup(os.rmdir, group)
                try:
                    with open(os.path.join(group, knob), "w") as f:
                        f.write(str(limit))
                except OSError:
                    continue
                return group
        return None

    def test_memory_cgroup(self):
        # The kind of case, scaled down: 12 files of 0.1-1.2 M
        # matching lines (47 MB) whose diffs take several times their size.
        # Under a memory cgroup that one worker's run fits in, but not a
        # budget of 256 MiB, the budget shrinks to a quarter of the group's
        # limit, and the out-of-memory killer ends no count of workers:
        # -j=1 and -j=15 print the same and leave the same tree, with -d
        # and with -n -d.
        if not self.can_run_under(1 << 30):
            self.skipTest("a sanitizer's shadow memory alone passes the group's limit "
                          "(sanitizers)")
        group = self.cgroup_within(160 << 20)
        if group is None:
            self.skipTest("no memory cgroup can be made here (cgroup v1 or v2 with the "
                          "memory controller, as root)")

        def join_group():
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

        def tree():
            for i in range(1, 13):
                self.write("f%02d.c" % i, "old x\n" * (100000 * i))

        for args, count in ((["-d", "old", "new"], "replaced 12 files."),
                            (["-n", "-d", "old", "new"], "would replace 12 files.")):
            with self.subTest(args=args):
                # A run that the killer ends leaves its output cut short and
                # a code of -9: same_for_every_count compares both.
                out = self.same_for_every_count(tree, args, jobs=("-j=1", "-j=15"),
                                                preexec_fn=join_group)
                self.assertTrue(out.endswith(lines(count)), out[-300:])


if __name__ == "__main__":
    harness.main()
