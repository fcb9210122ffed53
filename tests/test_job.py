"""The whole job: the walk over a real tree and the rewrite of its files."""
import errno
import os
import resource
import signal
import subprocess
import sys
import time
import unittest

import harness
from harness import join, lines, shown

MASK_LINE = "file mask: *.c;*.cpp;*.h;*.asm;*.inc;"
POSIX_ONLY = "POSIX file system case"


def err(code):
    """The system's text for an error, as the tool shows it on POSIX."""
    return os.strerror(code)


class JobTest(harness.TempDirTest):
    def error(self, code, *parts):
        return err(code) + " : " + self.root(*parts)


class WholeTree(JobTest):
    def test_tree_is_walked_files_first_then_subfolders_depth_first(self):
        w = self.write
        w("a.c", "int old;\n")
        w("z.c", "old")
        w("m.h", "old = old_x + xold;")  # pattern order beats name order
        w("b.h", "no match\n")
        w("c.txt", "old")                 # not in the mask
        w("p%s%n.c", "old")               # never a format
        w("sub/d.cpp", "old_old old")
        w("sub/deeper/e.inc", "x=old")
        w(".x/f.asm", "old")
        w("..x/g.c", "old")
        w("x.c/h.h", "old")               # a folder named like a pattern
        os.mkdir(os.path.join(self.dir, "empty"))
        out = self.run_ok("old", "new")
        self.assertEqual(lines(
            MASK_LINE,
            self.root(),
            self.replaced("a.c"),
            self.replaced("p%s%n.c"),
            self.replaced("z.c"),
            self.replaced("m.h"),
            self.root("..x"),
            self.replaced("..x", "g.c"),
            self.root(".x"),
            self.replaced(".x", "f.asm"),
            self.root("empty"),
            self.root("sub"),
            self.replaced("sub", "d.cpp"),
            self.root("sub", "deeper"),
            self.replaced("sub", "deeper", "e.inc"),
            self.root("x.c"),
            self.replaced("x.c", "h.h"),
            "replaced 9 files.",
        ), out)
        for rel, want in [("a.c", "int new;\n"), ("m.h", "new = old_x + xold;"),
                          ("b.h", "no match\n"), ("c.txt", "old"),
                          ("sub/d.cpp", "old_old new"), ("sub/deeper/e.inc", "x=new")]:
            self.assertEqual(want.encode(), self.read(rel), rel)

    @unittest.skipIf(harness.WINDOWS, POSIX_ONLY)
    def test_links_fifos_and_odd_names(self):
        w = self.write
        w("a.c", "old")
        w("sub/s.c", "old")
        w("B.c", "old")
        d = self.dir
        # Names are bytes, listed in byte order.
        with open(os.path.join(os.fsencode(d), b"\xe9.c"), "wb") as f:
            f.write(b"old")
        os.mkfifo(os.path.join(d, "fifo.c"))
        os.symlink("a.c", os.path.join(d, "link.c"))
        os.symlink("sub", os.path.join(d, "dl.c"))          # link to a folder
        os.symlink("sub", os.path.join(d, "dirlink"))
        os.symlink(".", os.path.join(d, "loop"))            # a link loop
        os.symlink("/nonexistent", os.path.join(d, "dang.h"))
        outside = d + "-outside"
        os.mkdir(outside)
        self.addCleanup(lambda: (os.remove(os.path.join(outside, "o.c")),
                                 os.rmdir(outside)))
        with open(os.path.join(outside, "o.c"), "w") as f:
            f.write("old")
        os.symlink(outside, os.path.join(d, "out"))
        long_name = "n" * 250 + ".c"
        os.mkfifo(os.path.join(d, long_name))
        out = self.run_ok("old", "new")
        self.assertEqual(lines(
            MASK_LINE,
            self.root(),
            "skip file by attribute : dl.c",
            "skip file by attribute : fifo.c",
            "skip file by attribute : link.c",
            "skip file by attribute : " + long_name,
            "skip file by attribute : dang.h",
            self.replaced("B.c"),
            self.replaced("a.c"),
            self.replaced(b"\xe9.c".decode("latin-1")),
            self.root("sub"),
            self.replaced("sub", "s.c"),
            "replaced 4 files.",
        ), out)
        self.assertTrue(os.path.islink(os.path.join(d, "link.c")))
        with open(os.path.join(outside, "o.c")) as f:
            self.assertEqual("old", f.read())

    def test_empty_mask_enters_every_folder_and_opens_no_file(self):
        self.write("a.c", "old")
        self.write("s/t/b.c", "old")
        self.write("s/.h/c", "old")
        out = self.run_ok("-m=", "old", "new")
        self.assertEqual(lines(
            "file mask: ", self.root(), self.root("s"), self.root("s", ".h"),
            self.root("s", "t"), "replaced 0 files."), out)
        self.assertEqual(b"old", self.read("a.c"))

    def test_pattern_given_twice_rewrites_with_the_new_length(self):
        # (arguments, before, after, count): the second pass reads what the
        # first one left, whatever its length now.
        cases = [
            (["old", "old"], "old", "old", 2),
            (["-w", "old", "oldd"], "old", "olddd", 2),
            (["-w", "aa", "a"], "aaaa", "a", 2),
            (["old", "older"], "old", "older", 1),
        ]
        for args, before, after, count in cases:
            with self.subTest(args=args):
                self.write("f.c", before)
                out = self.run_ok("-m=*.c;*.c", *args)
                self.assertEqual(lines(
                    "file mask: *.c;*.c;", self.root(),
                    *([self.replaced("f.c")] * count),
                    "replaced %d files." % count), out)
                self.assertEqual(after.encode(), self.read("f.c"))

    @unittest.skipIf(harness.WINDOWS, POSIX_ONLY)
    def test_long_paths_and_names(self):
        parts = ["d" * 200 + str(i) for i in range(5)]
        rel = os.path.join(*parts, "f" * 240 + ".c")
        self.write(rel, "old")
        out = self.run_ok("old", "new")
        folders = [self.root(*parts[:i]) for i in range(len(parts) + 1)]
        self.assertEqual(lines(MASK_LINE, *folders,
                               self.replaced(*rel.split(os.sep)),
                               "replaced 1 files."), out)
        self.assertEqual(b"new", self.read(rel))

    def test_four_gibibytes_or_more_is_skipped_unopened(self):
        for name, size in [("big.c", 5 << 30), ("four.c", 4 << 30)]:
            with open(os.path.join(self.dir, name), "wb") as f:
                f.truncate(size)  # sparse: no room or time needed
        self.write("a.c", "old")
        out = self.run_ok("old", "new")
        self.assertEqual(lines(
            MASK_LINE, self.root(),
            "skip too large file : big.c",
            "skip too large file : four.c",
            self.replaced("a.c"), "replaced 1 files."), out)


class FileTreatment(JobTest):
    def stat(self, rel):
        return os.stat(os.path.join(self.dir, rel))

    def settled_times(self, rel):
        """Reads `rel` until a read no longer moves its access time (the
        tool's own read must not move it either); None where every read
        does."""
        for _ in range(100):
            self.read(rel)
            first = self.stat(rel)
            self.read(rel)
            if self.stat(rel).st_atime_ns == first.st_atime_ns:
                return first.st_atime_ns, first.st_mtime_ns
        return None

    def test_times_kept_with_t_and_set_without(self):
        # Multiples of 100 ns, the finest that every platform stores.
        old_ns = (1500000000 * 10**9 + 123456700, 1400000000 * 10**9 + 987654300)
        for keep in (True, False):
            with self.subTest(keep=keep):
                self.write("a.c", "old")
                self.write("b.c", "none")
                for rel in ("a.c", "b.c"):
                    os.utime(os.path.join(self.dir, rel), ns=old_ns)
                settled = self.settled_times("a.c")
                args = ["-t"] if keep else []
                self.run_ok(*args, "old", "new")
                a, b = self.stat("a.c"), self.stat("b.c")
                self.assertEqual(old_ns[1], b.st_mtime_ns)  # never written
                if keep:
                    self.assertEqual(old_ns[1], a.st_mtime_ns)
                    if settled is not None and not harness.WINDOWS:
                        self.assertEqual(settled[0], a.st_atime_ns)
                else:
                    self.assertGreater(a.st_mtime_ns, time.time_ns() - 600 * 10**9)
                self.assertEqual(b"new", self.read("a.c"))

    def test_inode_hard_links_and_mode_are_kept(self):
        path = self.write("a.c", "old old")
        os.chmod(path, 0o640)
        os.link(path, os.path.join(self.dir, "other.txt"))
        before = self.stat("a.c")
        self.run_ok("old", "longer")
        after = self.stat("a.c")
        self.assertEqual(b"longer longer", self.read("other.txt"))
        self.assertEqual((before.st_ino, 2, 0o100640),
                         (after.st_ino, after.st_nlink, after.st_mode))

    @unittest.skipIf(harness.WINDOWS, "POSIX error texts")
    def test_read_only_file_is_refused_even_for_root(self):
        for content in ("old", "no match"):
            with self.subTest(content=content):
                path = self.write("r.c", content)
                os.chmod(path, 0o444)
                self.write("w.c", "old")
                out = self.run_ok("old", "new")
                self.assertEqual(lines(
                    MASK_LINE, self.root(), self.error(errno.EACCES, "r.c"),
                    self.replaced("w.c"), "replaced 1 files."), out)
                self.assertEqual(content.encode(), self.read("r.c"))
                os.chmod(path, 0o644)

    @unittest.skipIf(harness.WINDOWS, "POSIX error texts")
    def test_file_held_open_by_another_process_is_busy(self):
        path = self.write("held.c", "old")
        self.write("free.c", "old")
        for how in ("read", "write"):
            with self.subTest(how=how):
                holder = subprocess.Popen(
                    [sys.executable, "-c",
                     "import fcntl, sys\n"
                     "f = open(sys.argv[1], 'rb' if sys.argv[2] == 'read' else 'r+b')\n"
                     "if sys.argv[2] == 'flock': fcntl.flock(f, fcntl.LOCK_EX)\n"
                     "print('held', flush=True)\n"
                     "sys.stdin.read()\n", path, how],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                try:
                    self.assertEqual(b"held\n", holder.stdout.readline())
                    self.write("free.c", "old")
                    out = self.run_ok("old", "new")
                finally:
                    holder.communicate(b"")
                self.assertEqual(lines(
                    MASK_LINE, self.root(), self.replaced("free.c"),
                    self.error(errno.EBUSY, "held.c"), "replaced 1 files."), out)
                self.assertEqual(b"old", self.read("held.c"))

    @unittest.skipIf(harness.WINDOWS or os.geteuid() != 0, "needs root to run as another user")
    def test_without_a_lease_an_exclusive_lock_keeps_the_file(self):
        # Not the owner and without CAP_LEASE, the tool gets no lease and
        # falls back to flock.
        ids = harness.other_user(self)
        harness.open_to_others(self, self.dir)
        path = self.write("held.c", "old")
        os.chmod(path, 0o666)

        def as_other(*args):
            # setpriv, not a uid change before exec: the tool itself may lie
            # in a folder that only root may enter.
            proc = subprocess.run(harness.as_user(ids, [harness.EXE] + list(args)),
                                  cwd=self.dir, stdout=subprocess.PIPE, timeout=600)
            self.assertEqual(0, proc.returncode, proc.stdout)
            return proc.stdout

        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl, sys\n"
             "f = open(sys.argv[1], 'rb')\n"
             "fcntl.flock(f, fcntl.LOCK_EX)\n"
             "print('held', flush=True)\n"
             "sys.stdin.read()\n", path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(b"held\n", holder.stdout.readline())
            out = as_other("old", "new")
        finally:
            holder.communicate(b"")
        self.assertEqual(lines(MASK_LINE, self.root(), self.error(errno.EBUSY, "held.c"),
                               "replaced 0 files."), out)
        self.assertEqual(b"old", self.read("held.c"))
        out = as_other("old", "new")
        self.assertEqual(lines(MASK_LINE, self.root(), self.replaced("held.c"),
                               "replaced 1 files."), out)

    @unittest.skipUnless(sys.platform.startswith("linux") and not harness.WINDOWS,
                         "Linux leases")
    def test_opening_a_file_during_its_rewrite_waits_and_does_not_end_the_run(self):
        # Large enough that the rewrite holds the file for a while.
        path = self.write("big.c", b"old\n" + b"x" * (128 << 20) + b"\nold")
        self.write("z.c", "old")
        proc = subprocess.Popen([harness.EXE, "old", "new"], cwd=self.dir,
                                stdout=subprocess.PIPE)
        refused = None
        try:
            key = ":%d " % os.stat(path).st_ino
            while proc.poll() is None and refused is None:
                with open("/proc/locks") as f:
                    leased = any("LEASE" in l and key in l for l in f)
                if leased:
                    try:
                        os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
                        refused = False
                    except BlockingIOError:
                        refused = True
        finally:
            out, _ = proc.communicate()
        if refused is None:
            self.skipTest("the rewrite ended before its lease could be seen")
        # The open was kept out, and the lease-break signal did no harm.  A
        # break noticed before the write leaves the file to the opener.
        self.assertTrue(refused)
        self.assertEqual(0, proc.returncode)
        with open(path, "rb") as f:
            head = f.read(4)
        if head == b"old\n":
            big = self.error(errno.EBUSY, "big.c")
            count = 1
        else:
            self.assertEqual(b"new\n", head)
            big = self.replaced("big.c")
            count = 2
        self.assertEqual(lines(MASK_LINE, self.root(), big, self.replaced("z.c"),
                               "replaced %d files." % count), out)

    @unittest.skipIf(harness.WINDOWS, "POSIX signals")
    def test_interrupt_never_leaves_a_half_written_file(self):
        # Large enough that the write takes a while; the signal is sent as
        # soon as the write has begun (the modification time moves).
        body = b"x" * (128 << 20)
        path = self.write("big.c", b"old\n" + body)
        written = os.stat(path).st_mtime_ns
        proc = subprocess.Popen([harness.EXE, "old", "newer"], cwd=self.dir,
                                stdout=subprocess.PIPE)
        try:
            while proc.poll() is None and os.stat(path).st_mtime_ns == written:
                pass
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
        finally:
            proc.communicate()
        with open(path, "rb") as f:
            self.assertEqual(b"newer\n", f.read(6))
            self.assertEqual(len(body), len(f.read()))

    @unittest.skipIf(harness.WINDOWS, "POSIX file-size limit")
    def test_file_size_limit_refuses_before_writing(self):
        self.write("grow.c", "old " * 240)          # 960 bytes, would pass 1000
        self.write("over.c", "old " * 500)          # 2000 bytes, over already
        self.write("fits.c", "old " * 10)

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))

        out = self.run_ok("old", "older", preexec_fn=limit)
        self.assertEqual(lines(
            MASK_LINE, self.root(),
            self.replaced("fits.c"),
            self.error(errno.EFBIG, "grow.c"),
            self.error(errno.EFBIG, "over.c"),
            "replaced 1 files."), out)
        self.assertEqual(b"old " * 240, self.read("grow.c"))
        self.assertEqual(b"old " * 500, self.read("over.c"))
        self.assertEqual(b"older " * 10, self.read("fits.c"))


INNER_TMPFS = r"""
import json, os, subprocess, sys
exe, top = sys.argv[1], sys.argv[2]
r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", top],
                   capture_output=True)
if r.returncode != 0:
    print(json.dumps({"refused": r.stderr.decode(errors="replace")}))
    sys.exit(0)
""" + harness.FILL_SMALL_DISK + r"""os.chdir(top)
run = subprocess.run([exe, "-m=grow.c;fits.c", "old", sys.argv[3]],
                     capture_output=True)
files = {n: open(n, "rb").read().decode() for n in ("grow.c", "fits.c")}
print(json.dumps({"out": run.stdout.decode(), "code": run.returncode, "files": files}))
"""


@unittest.skipIf(harness.WINDOWS, "a tiny tmpfs is a Linux case")
class FullDisk(JobTest):
    def test_full_tmpfs_leaves_the_file_untouched(self):
        top = os.path.join(self.dir, "mnt")
        os.mkdir(top)
        cases = [("older", False), ("o", True)]
        for to, fits in cases:
            with self.subTest(to=to):
                result = harness.run_unshared(self, INNER_TMPFS,
                                              [harness.EXE, top, to], timeout=120)
                self.assertEqual(0, result["code"])
                root = shown(top)
                if fits:
                    grow = "replaced: " + join(root, "grow.c")
                    self.assertEqual("o " * 40000, result["files"]["grow.c"])
                else:
                    grow = err(errno.ENOSPC) + " : " + join(root, "grow.c")
                    self.assertEqual("old " * 40000, result["files"]["grow.c"])
                self.assertEqual(to + "\n" + "x" * 5000, result["files"]["fits.c"])
                self.assertEqual(lines("file mask: grow.c;fits.c;", root, grow,
                                       "replaced: " + join(root, "fits.c"),
                                       "replaced %d files." % (2 if fits else 1)),
                                 result["out"].encode())


if __name__ == "__main__":
    harness.main()
