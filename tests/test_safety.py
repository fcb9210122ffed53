"""Never outside the tree and an honest record, against real races,
signals, closed and failing output, deep trees and other users."""
import errno
import os
import resource
import signal
import subprocess
import sys
import time
import unittest

import harness
from harness import join, lines

MASK_LINE = "file mask: *.c;*.cpp;*.h;*.asm;*.inc;"
POSIX = not harness.WINDOWS
SHIM = os.path.join(os.path.dirname(harness.EXE), "swap_shim.so")


def err(code):
    return os.strerror(code)


def new_content(data, old=b"old", new=b"newer"):
    return data.replace(old, new)


class SafetyTest(harness.TempDirTest):
    def error(self, code, *parts):
        return err(code) + " : " + self.root(*parts)

    def popen(self, args, **kwargs):
        return subprocess.Popen([harness.EXE] + list(args), cwd=self.dir, **kwargs)


@unittest.skipUnless(POSIX, "POSIX handles and links")
class RaceWon(SafetyTest):
    """A folder, an ancestor or a file swapped for a link to a folder
    outside the tree right before its open: nothing outside changes."""

    def test_swap_for_a_link_right_before_the_open(self):
        outside = self.dir + "-outside"
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", outside]))
        # (name whose open triggers the swap, what is swapped, the link's
        # target, the lines between the root line and the count, count)
        cases = [
            ("b", "a/b", "b", lambda: [
                self.root("a"), self.replaced("a", "x.c"),
                self.error(errno.ENOTDIR, "a", "b")], 1),
            # The walk holds b open: the file it rewrites is the one in the
            # tree, now below "a.moved", not the one the link shows.
            ("f.c", "a", "", lambda: [
                self.root("a"), self.replaced("a", "x.c"),
                self.root("a", "b"), self.replaced("a", "b", "f.c")], 2),
            ("f.c", "a/b/f.c", "b/f.c", lambda: [
                self.root("a"), self.replaced("a", "x.c"),
                self.root("a", "b"), self.error(errno.ELOOP, "a", "b", "f.c")], 1),
        ]
        for trigger, swapped, target, middle, count in cases:
            with self.subTest(swapped=swapped):
                subprocess.run(["rm", "-rf", outside, os.path.join(self.dir, "a")])
                for rel in ("b/f.c", "f.c"):
                    os.makedirs(os.path.dirname(os.path.join(outside, rel)), exist_ok=True)
                    with open(os.path.join(outside, rel), "w") as f:
                        f.write("old")
                self.write("a/x.c", "old")
                self.write("a/b/f.c", "old")
                env = dict(os.environ, LD_PRELOAD=SHIM, TESVO_SWAP_AT=trigger,
                           TESVO_SWAP_FROM=os.path.join(self.dir, swapped),
                           TESVO_SWAP_TO=os.path.join(outside, target),
                           ASAN_OPTIONS="verify_asan_link_order=0")
                out = self.run_ok("old", "newer", env=env)
                self.assertTrue(os.path.islink(os.path.join(self.dir, swapped)))
                self.assertEqual(lines(MASK_LINE, self.root(), *middle(),
                                       "replaced %d files." % count), out)
                for rel in ("b/f.c", "f.c"):
                    with open(os.path.join(outside, rel)) as f:
                        self.assertEqual("old", f.read(), rel)
                if swapped == "a":
                    self.assertEqual(b"newer", self.read("a.moved/b/f.c"))
                subprocess.run(["rm", "-rf", os.path.join(self.dir, "a.moved"),
                                os.path.join(self.dir, "a")])

    def test_start_folder_swapped_for_a_link(self):
        # The start folder moved away and a link to a folder beside it put
        # in its place: before the walk's first open, and while the list
        # is awaited on standard input.  The run works in the folder it
        # was started in, wherever that went; its lines show the path that
        # the system gives for it once it is open.
        # (arguments, when the swap comes, the list, the start folder as
        # shown, the lines between the mask line and the count)
        cases = [
            (["old", "newer"], "*", None, "proj.moved",
             lambda top: [top, "replaced: " + join(top, "a.c")]),
            (["-f=-", "old", "newer"], "<stdin>", b"a.c\n", "proj",
             lambda top: ["replaced: " + join(top, "a.c")]),
        ]
        for args, trigger, listed, shown_as, middle in cases:
            with self.subTest(trigger=trigger):
                subprocess.run(["rm", "-rf", os.path.join(self.dir, "B")])
                self.write("B/proj/a.c", "old")
                self.write("B/victim/a.c", "old")
                proj = os.path.join(self.dir, "B", "proj")
                env = dict(os.environ, LD_PRELOAD=SHIM, TESVO_SWAP_AT=trigger,
                           TESVO_SWAP_FROM=proj, TESVO_SWAP_TO="victim",
                           ASAN_OPTIONS="verify_asan_link_order=0")
                out = self.run_ok(*args, cwd=proj, env=env, input=listed)
                self.assertTrue(os.path.islink(proj))
                self.assertEqual(b"old", self.read("B/victim/a.c"))
                self.assertEqual(b"newer", self.read("B/proj.moved/a.c"))
                self.assertEqual(lines(MASK_LINE, *middle(self.root("B", shown_as)),
                                       "replaced 1 files."), out)


@unittest.skipUnless(POSIX, "POSIX descriptors")
class NonblockingFileSystem(SafetyTest):
    def test_files_are_read_and_written_whole_where_nonblocking_is_honoured(self):
        # Files stay open without blocking after their open; a file system
        # that refuses such transfers gets them blocking, nothing lost.
        contents = {"grow.c": b"old " * 5000, "shrink.c": b"x old " + b"y" * 70000,
                    "none.c": b"nothing here\n" * 100}
        for name, data in contents.items():
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(data)
        env = dict(os.environ, LD_PRELOAD=SHIM, TESVO_REFUSE_NONBLOCKING="1",
                   ASAN_OPTIONS="verify_asan_link_order=0")
        out = self.run_ok("old", "newer", env=env)
        self.assertEqual(lines(MASK_LINE, self.root(), self.replaced("grow.c"),
                               self.replaced("shrink.c"), "replaced 2 files."), out)
        for name, data in contents.items():
            self.assertEqual(new_content(data), self.read(name), name)


@unittest.skipUnless(POSIX, "POSIX descriptors")
class StandardOutput(SafetyTest):
    def test_closed_output_reaches_no_file(self):
        # Several folders, so that descriptors are freed and taken again.
        names = ["d%d/f%03d.c" % (i % 5, i) for i in range(400)]
        for name in names:
            self.write(name, "old\n")
        proc = subprocess.run([harness.EXE, "old", "new"], cwd=self.dir,
                              preexec_fn=lambda: os.close(1),
                              stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((0, b""), (proc.returncode, proc.stderr))
        for name in names:
            self.assertEqual(b"new\n", self.read(name), name)

    def test_output_that_cannot_be_written_fails_the_run_after_the_job(self):
        # Enough lines to fill the output buffer more than once.
        for i in range(300):
            self.write("d%d/f.c" % (i % 7) if i % 2 else "f%03d.c" % i, "old " * 10)
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([harness.EXE, "old", "newer"], cwd=self.dir,
                                  stdout=full, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(1, proc.returncode)
        self.assertEqual(b"tesvo: standard output: " + err(errno.ENOSPC).encode() + b"\n",
                         proc.stderr)
        for root, _, files in os.walk(self.dir):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    self.assertEqual(b"newer " * 10, f.read())


def make_big_files(test, count, size):
    """`count` files of about `size` bytes that grow when "old" becomes
    "newer"; returns their names and contents."""
    data = (b"old " + b"x" * 60 + b"\n") * (size // 65)
    names = ["big%d.c" % i for i in range(count)]
    for name in names:
        test.write(name, data)
    return names, data


def wait_for_first_write(proc, paths):
    """Waits until the run has begun writing one of `paths`; False when it
    ended before."""
    written = {p: os.stat(p).st_mtime_ns for p in paths}
    while proc.poll() is None:
        if any(os.stat(p).st_mtime_ns != t for p, t in written.items()):
            return True
    return False


def ending_signals():
    names = ["SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM", "SIGUSR1", "SIGUSR2",
             "SIGPIPE", "SIGALRM", "SIGVTALRM", "SIGPROF", "SIGXCPU", "SIGPWR",
             "SIGSTKFLT"]
    found = [getattr(signal, n) for n in names if hasattr(signal, n)]
    return found + [signal.SIGRTMIN, signal.SIGRTMIN + 5, signal.SIGRTMAX]


@unittest.skipUnless(POSIX, "POSIX signals")
class Signals(SafetyTest):
    def check_after_signal(self, names, data, out, code, sig):
        """Every file exactly old or new, each new one with its line, no
        line without a new file, and the process ended by `sig`."""
        self.assertEqual(-sig, code, out)
        shown = set(l for l in out.decode("latin-1").splitlines()
                    if l.startswith("replaced: "))
        for name in names:
            now = self.read(name)
            self.assertIn(now, (data, new_content(data)), name)
            self.assertEqual(now != data, self.replaced(name) in shown, name)
        self.assertNotIn("replaced %d files." % len(names), out.decode("latin-1"))

    def test_each_ending_signal_waits_for_the_file_being_written(self):
        def no_core():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

        for sig in ending_signals():
            hit = 0
            for trial in range(3):
                with self.subTest(signal=sig, trial=trial):
                    names, data = make_big_files(self, 3, 24 << 20)
                    paths = [os.path.join(self.dir, n) for n in names]
                    proc = self.popen(["old", "newer"], stdout=subprocess.PIPE,
                                      preexec_fn=no_core)
                    begun = wait_for_first_write(proc, paths)
                    if begun:
                        proc.send_signal(sig)
                    out, _ = proc.communicate(timeout=120)
                    if begun:
                        hit += 1
                        self.check_after_signal(names, data, out, proc.returncode, sig)
            self.assertGreater(hit, 0, "no trial caught the run writing (signal %d)" % sig)

    def test_interrupt_with_output_to_a_pipe_keeps_every_line(self):
        names = []
        for i in range(400):
            names.append("d%d/f%03d.c" % (i % 5, i))
            self.write(names[-1], b"old " * 20000)
        paths = [os.path.join(self.dir, n) for n in names]
        data = b"old " * 20000
        proc = self.popen(["old", "newer"], stdout=subprocess.PIPE)
        begun = wait_for_first_write(proc, paths[:5] + paths[-5:])
        if not begun:
            self.fail("the run ended before a write was seen")
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=120)
        self.assertEqual(-signal.SIGINT, proc.returncode)
        text = out.decode("latin-1")
        changed = 0
        for name in names:
            now = self.read(name)
            self.assertIn(now, (data, new_content(data)), name)
            line = self.replaced(*name.split("/"))
            self.assertEqual(now != data, line in text, name)
            changed += now != data
        self.assertLess(changed, len(names), "the signal came too late to tell")


@unittest.skipUnless(POSIX, "POSIX paths")
class DeepTrees(SafetyTest):
    LEVELS = 300

    def names(self):
        return ["%03d" % i + "d" * 37 for i in range(self.LEVELS)]

    def make_deep(self):
        """The 300 levels below self.dir, with a file at the bottom and one
        halfway; returns the folders' names."""
        names = self.names()
        fd = os.open(self.dir, os.O_RDONLY)
        for i, name in enumerate(names):
            os.mkdir(name, dir_fd=fd)
            below = os.open(name, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = below
            if i in (self.LEVELS // 2, self.LEVELS - 1):
                f = os.open("f.c", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd)
                os.write(f, b"old")
                os.close(f)
        os.close(fd)
        return names

    def read_at(self, names, file_name):
        fd = os.open(self.dir, os.O_RDONLY)
        for name in names:
            below = os.open(name, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = below
        f = os.open(file_name, os.O_RDONLY, dir_fd=fd)
        data = os.read(f, 100)
        os.close(f)
        os.close(fd)
        return data

    def test_tree_three_hundred_levels_deep(self):
        names = self.make_deep()
        out = self.run_ok("old", "new")
        expected = [MASK_LINE]
        for i in range(self.LEVELS + 1):
            expected.append(self.root(*names[:i]))
            if i - 1 in (self.LEVELS // 2, self.LEVELS - 1):
                expected.append(self.replaced(*names[:i], "f.c"))
        expected.append("replaced 2 files.")
        self.assertEqual(lines(*expected), out)
        self.assertEqual(b"new", self.read_at(names, "f.c"))
        self.assertEqual(b"new", self.read_at(names[:self.LEVELS // 2 + 1], "f.c"))

    def test_start_folder_as_deep(self):
        names = self.make_deep()

        def enter():
            os.chdir(self.dir)
            for name in names:
                os.chdir(name)

        proc = subprocess.run([harness.EXE, "old", "new"], preexec_fn=enter,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((0, b""), (proc.returncode, proc.stderr))
        self.assertEqual(lines(MASK_LINE, self.root(*names),
                               self.replaced(*names, "f.c"), "replaced 1 files."),
                         proc.stdout)
        self.assertEqual(b"new", self.read_at(names, "f.c"))


@unittest.skipUnless(POSIX, "POSIX users and permissions")
class OtherUser(SafetyTest):
    def setUp(self):
        super().setUp()
        self.ids = harness.other_user(self)
        harness.open_to_others(self, self.dir)

    def run_as(self, *args, cwd=None):
        proc = subprocess.run(harness.as_user(self.ids, [harness.EXE] + list(args)),
                              cwd=cwd or self.dir, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(b"", proc.stderr)
        return proc.stdout, proc.returncode

    def shareable(self, rel, data):
        path = self.write(rel, data)
        os.chmod(path, 0o666)
        os.chmod(os.path.dirname(path), 0o755)
        return path

    def test_folder_that_cannot_be_read_is_reported_and_the_run_goes_on(self):
        self.shareable("a/f.c", "old")
        self.shareable("locked/g.c", "old")
        self.shareable("search-only/h.c", "old")
        self.shareable("z/i.c", "old")
        os.chmod(os.path.join(self.dir, "locked"), 0o700)
        os.chmod(os.path.join(self.dir, "search-only"), 0o711)
        out, code = self.run_as("old", "new")
        self.assertEqual(0, code)
        self.assertEqual(lines(
            MASK_LINE, self.root(),
            self.root("a"), self.replaced("a", "f.c"),
            self.error(errno.EACCES, "locked"),
            self.error(errno.EACCES, "search-only"),
            self.root("z"), self.replaced("z", "i.c"),
            "replaced 2 files."), out)
        self.assertEqual(b"old", self.read("locked/g.c"))

    def test_start_folder_that_cannot_be_read(self):
        self.shareable("search-only/h.c", "old")
        os.chmod(os.path.join(self.dir, "search-only"), 0o711)
        for args in (["old", "new"], ["-f=-", "old", "new"]):
            with self.subTest(args=args):
                out, code = self.run_as(*args, cwd=os.path.join(self.dir, "search-only"))
                self.assertEqual(0, code)
                self.assertEqual(lines(MASK_LINE, self.error(errno.EACCES, "search-only"),
                                       "replaced 0 files."), out)
        self.assertEqual(b"old", self.read("search-only/h.c"))

    HOLDER = r"""
import os, sys, time
f = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
print("held", flush=True)
n = 0
while not os.path.exists(sys.argv[2]):
    os.write(f, b"appended %06d\n" % n)
    n += 1
    time.sleep(0.005)
print(n, flush=True)
"""

    def test_file_appended_to_by_another_process_loses_no_byte(self):
        data = b"old " * (1 << 20)
        new = b"n " * (1 << 20)
        for holder_is_root in (False, True):
            for trial in range(4):
                with self.subTest(holder_is_root=holder_is_root, trial=trial):
                    path = self.shareable("held.c", data)
                    stop = os.path.join(self.dir, "stop")
                    holder_argv = [sys.executable, "-c", self.HOLDER, path, stop]
                    if not holder_is_root:
                        holder_argv = harness.as_user(self.ids, holder_argv)
                    holder = subprocess.Popen(holder_argv, stdout=subprocess.PIPE)
                    self.assertEqual(b"held\n", holder.stdout.readline())
                    time.sleep(0.02)
                    out, code = self.run_as("-m=held.c", "old", "n")
                    open(stop, "w").close()
                    appended = int(holder.stdout.readline())
                    holder.wait()
                    holder.stdout.close()
                    os.remove(stop)
                    self.assertEqual(0, code)
                    tail = b"".join(b"appended %06d\n" % i for i in range(appended))
                    now = self.read("held.c")
                    rewritten = now.startswith(new)
                    if rewritten:
                        line = self.replaced("held.c")
                        self.assertEqual(new + tail, now)
                    else:
                        line = self.error(errno.EBUSY, "held.c")
                        self.assertEqual(data + tail, now)
                    self.assertEqual(lines("file mask: held.c;", self.root(), line,
                                           "replaced %d files." % rewritten), out)
                    if not holder_is_root:
                        # This user's own process is seen holding the file.
                        self.assertEqual(self.error(errno.EBUSY, "held.c"), line)

    # Maps the file shared, closes its descriptor and writes through the
    # mapping until told to stop: byte 3 of slot n % SLOTS (a blank) gets
    # a letter for the round, n // SLOTS.  Prints the number of writes.
    MAPPER = r"""
import ctypes, mmap, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                      ctypes.c_int, ctypes.c_long]
path, stop, slots = sys.argv[1], sys.argv[2], int(sys.argv[3])
fd = os.open(path, os.O_RDWR)
size = os.fstat(fd).st_size
at = libc.mmap(None, size, mmap.PROT_READ | mmap.PROT_WRITE, mmap.MAP_SHARED, fd, 0)
os.close(fd)
view = (ctypes.c_char * size).from_address(at)
print("mapped", flush=True)
n = 0
while not os.path.exists(stop):
    view[(n % slots) * (size // slots) + 3] = b"abcdefghijklmnopqrstuvwxyz"[n // slots % 26]
    n += 1
print(n, flush=True)
"""

    def test_file_written_through_another_process_mapping_is_left_alone(self):
        # The descriptor is gone; the writes change neither size nor
        # times, and no watch sees them: without a lease only the process's
        # maps tell.  The owner's lease is refused while the mapping lives.
        slots = 1024
        for owner in (False, True):
            with self.subTest(owner=owner):
                data = bytearray(b"old " * (1 << 18))
                path = self.shareable("mapped.c", bytes(data))
                stop = os.path.join(self.dir, "stop")
                mapper = subprocess.Popen(
                    harness.as_user(self.ids, [sys.executable, "-c", self.MAPPER, path, stop,
                                               str(slots)]),
                    stdout=subprocess.PIPE)
                try:
                    self.assertEqual(b"mapped\n", mapper.stdout.readline())
                    args = ("-m=mapped.c", "old", "new")
                    out, code = self.tesvo(*args) if owner else self.run_as(*args)
                finally:
                    open(stop, "w").close()
                    writes = int(mapper.stdout.readline())
                    mapper.wait()
                    mapper.stdout.close()
                    os.remove(stop)
                self.assertEqual(0, code)
                self.assertEqual(lines("file mask: mapped.c;", self.root(),
                                       self.error(errno.EBUSY, "mapped.c"),
                                       "replaced 0 files."), out)
                step = len(data) // slots
                for n in range(max(0, writes - slots), writes):
                    data[(n % slots) * step + 3] = b"abcdefghijklmnopqrstuvwxyz"[n // slots % 26]
                self.assertEqual(bytes(data), self.read("mapped.c"))


@unittest.skipUnless(POSIX, "POSIX nanosecond times")
class Times(SafetyTest):
    def test_t_keeps_access_and_modification_time_to_the_nanosecond(self):
        # Long ago, so that the tool's own read would move the access time
        # under any atime rule.
        ns = (1400000000 * 10**9 + 123456789, 1500000000 * 10**9 + 987654321)
        path = self.write("a.c", "old")
        os.utime(path, ns=ns)
        self.run_ok("-t", "old", "new")
        st = os.stat(path)
        self.assertEqual(ns, (st.st_atime_ns, st.st_mtime_ns))
        self.assertEqual(b"new", self.read("a.c"))


if __name__ == "__main__":
    harness.main()
