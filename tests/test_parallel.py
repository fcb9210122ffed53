"""The run on several workers prints what the run on one prints and leaves
the same tree: names of one file in several folders, a file that two
patterns select, files another process holds, an interrupt."""
import os
import signal
import subprocess
import sys
import time
import unittest

import harness
from harness import lines

# Wine is slow to start threads in numbers; four show the same.
MANY = "-j=4" if harness.WINDOWS else "-j=8"
HOLDFILE = os.path.join(os.path.dirname(harness.EXE), "holdfile.exe")


def windows_path(*parts):
    return "Z:" + os.path.join(*parts).replace("/", "\\")


class Parallel(harness.TempDirTest):
    def snapshot(self):
        """{relative path: (content, every name of the same file)} of the
        tree."""
        files = {}
        names_of = {}
        for folder, _subfolders, names in os.walk(self.dir):
            for name in names:
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, self.dir)
                with open(path, "rb") as f:
                    files[rel] = f.read()
                names_of.setdefault(os.stat(path).st_ino, []).append(rel)
        same = {rel: tuple(sorted(group)) for group in names_of.values() for rel in group}
        return {rel: (content, same[rel]) for rel, content in files.items()}

    def clear(self):
        for entry in os.listdir(self.dir):
            subprocess.run(["rm", "-rf", os.path.join(self.dir, entry)], check=True)

    def make_tree(self):
        """Folders of every size, files with and without a match, one file
        under five names in five folders, a file large enough to be in
        flight while many small ones pass it."""
        self.clear()
        w = self.write
        for f in range(12):
            for i in range(f * 5 % 17 + 1):
                w("d%02d/f%03d.c" % (f, i),
                  "int old;\n" * (i % 4) + "x" * (i * 37 % 1000) + "\nold_not;\n")
        w("d03/sub/deep/a.h", "old")
        w("d03/sub/b.c", "(old)")
        os.makedirs(os.path.join(self.dir, "empty/inner"))
        w("d07/big.c", "old " * 300000)
        w("shared/one.c", "old\n")
        for f in (0, 4, 7, 11):
            os.link(os.path.join(self.dir, "shared/one.c"),
                    os.path.join(self.dir, "d%02d" % f, "link.c"))

    def same_with_one_and_many(self, *args, prepare=None):
        """Runs `args` with -j=1 and with several workers on the same tree;
        both must print the same bytes and leave the same tree."""
        results = []
        for jobs in ("-j=1", MANY):
            self.make_tree()
            cleanup = prepare() if prepare else None
            try:
                out, code = self.tesvo(jobs, *args)
            finally:
                if cleanup:
                    cleanup()
            results.append((out, code, self.snapshot()))
        (out1, code1, tree1), (out_many, code_many, tree_many) = results
        self.assertEqual(0, code1, out1)
        self.assertEqual(out1, out_many)
        self.assertEqual(code1, code_many)
        self.assertEqual(tree1, tree_many)
        return out1, tree1

    def test_pattern_twice_and_names_of_one_file(self):
        # Each rewrite doubles the occurrences: the content counts the
        # rewrites, and none may be lost to a "busy" or run out of order.
        out, tree = self.same_with_one_and_many("-m=*.c;*.c;*.h", "old", "old old")
        self.assertNotIn(b"busy", out.lower())
        self.assertNotIn(b"sharing violation", out.lower())
        one = tree[os.path.join("shared", "one.c")][0]
        # Five names, two patterns each: ten rewrites of one file.
        self.assertEqual(one.count(b"old"), 2 ** 10)
        self.assertEqual(len(tree[os.path.join("shared", "one.c")][1]), 5)
        self.assertEqual(out.count(b"replaced: "), int(out.split()[-2]))

    @unittest.skipIf(harness.WINDOWS, "POSIX mounts")
    def test_file_reached_twice_through_a_bind_mount(self):
        # A bind mount shows a folder's files again, each with one name:
        # the jobs on each file still run one after the other.  "d07b" comes
        # right after "d07", so the jobs on its large file meet.
        def bind():
            return harness.bind_mount(self, os.path.join(self.dir, "d07"),
                                      os.path.join(self.dir, "d07b"))

        out, tree = self.same_with_one_and_many("old", "old old", prepare=bind)
        self.assertNotIn(b"busy", out.lower())
        self.assertIn(os.path.join("d07b", "big.c").encode(), out)
        self.assertEqual(tree[os.path.join("d07", "big.c")][0].count(b"old"), 4 * 300000)

    def test_default_workers_print_what_one_prints(self):
        out1, _ = self.same_with_one_and_many("old", "new")
        self.make_tree()
        self.assertEqual(out1, self.run_ok("old", "new"))

    def test_file_list_prints_what_one_prints(self):
        # The tree's files in two orders, so that folders come back, with
        # one file under its five names and twice under one, and lines
        # among the jobs; with -r, a name the list meets again after its
        # rename and the new name.
        list_file = self.dir + ".list"
        self.addCleanup(lambda: os.path.exists(list_file) and os.remove(list_file))

        def write_list():
            paths = sorted(os.path.relpath(os.path.join(folder, name), self.dir)
                           for folder, _, names in os.walk(self.dir) for name in names)
            self.write("r/old.c", "old")
            extra = ["missing.c", "../outside.c", "d03/sub/../b.c", "d03/sub", "empty",
                     "./shared/one.c", self.root("d07", "big.c"), "r/old.c", "r/new.c",
                     "r/old.c"]
            listed = paths + extra + paths[::-1]
            with open(list_file, "wb") as f:
                f.write(b"".join(p.encode() + b"\0" for p in listed))

        out, tree = self.same_with_one_and_many("-m=*.c;*.c;*.h", "-f=" + list_file,
                                                "old", "old+", prepare=write_list)
        # Five names listed twice, one of them once more: eleven times, two
        # patterns each.
        one = tree[os.path.join("shared", "one.c")][0]
        self.assertEqual(b"old" + b"+" * 22 + b"\n", one)
        self.assertIn(lines("skip file outside the folder : ../outside.c",
                            "skip file outside the folder : d03/sub/../b.c"), out)
        out, tree = self.same_with_one_and_many("-r", "-d", "-f=" + list_file, "old", "new",
                                                prepare=write_list)
        # The new name is found (only the rename names it), and the old
        # one is gone (its error line follows the rename).
        renamed = out.index(b"renamed: " + self.root("r", "old.c").encode())
        self.assertEqual(1, out.count(self.root("r", "new.c").encode()), out)
        self.assertIn(self.root("r", "old.c").encode(), out[out.index(b"\n", renamed):])
        self.assertEqual((b"new", (os.path.join("r", "new.c"),)),
                         tree[os.path.join("r", "new.c")])

    def test_files_held_by_another_process(self):
        held = ["d02/f001.c", "d07/big.c", "shared/one.c"]

        def hold():
            if harness.WINDOWS:
                procs = [subprocess.Popen(harness.RUNNER + [HOLDFILE, windows_path(self.dir, rel)],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.DEVNULL) for rel in held]
            else:
                procs = [subprocess.Popen(
                    [sys.executable, "-c",
                     "import sys\nf = open(sys.argv[1], 'rb')\nprint('held', flush=True)\n"
                     "sys.stdin.read()\n", os.path.join(self.dir, rel)],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE) for rel in held]
            for proc in procs:
                self.assertEqual(b"held", proc.stdout.readline().strip())

            def release():
                for proc in procs:
                    proc.communicate(b"")
            return release

        out, tree = self.same_with_one_and_many("old", "new", prepare=hold)
        # Every name of the held file is refused, and nothing else.
        refused = [line for line in out.splitlines() if b" : " in line]
        self.assertEqual(len(refused), 7, out)
        self.assertEqual(tree[os.path.join("d07", "big.c")][0], b"old " * 300000)

    @unittest.skipIf(harness.WINDOWS, "POSIX signals")
    def test_interrupt_prints_a_prefix_and_leaves_files_old_or_new(self):
        # More folders than the walk may run ahead of the workers: once the
        # output pipe is full, the walk waits, the workers soon run dry,
        # and the interrupt comes with most of the tree still to do.
        names = ["d%03d/f%d.c" % (f, i) for f in range(400) for i in range(10)]

        def make():
            self.clear()
            for rel in names:
                self.write(rel, "old\n" + "x" * 2000)

        make()
        whole = self.run_ok("-j=1", "old", "new")
        make()
        proc = subprocess.Popen([harness.EXE, MANY, "old", "new"], cwd=self.dir,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        harness.interrupt_once_output_waits(proc)
        out, err = proc.communicate(timeout=120)
        self.assertEqual(b"", err)
        self.assertEqual(-signal.SIGINT, proc.returncode)
        self.assertTrue(whole.startswith(out), out[-300:])
        printed = {line[len(b"replaced: "):].decode() for line in out.splitlines()
                   if line.startswith(b"replaced: ")}
        # The pipe's lines, the queue's 64 folders and the files in flight:
        # a good part of the tree is left.
        self.assertGreater(len(printed), 0)
        self.assertLess(len(printed), len(names) * 3 // 4)
        for rel in names:
            want = b"new\n" if self.root(rel) in printed else b"old\n"
            self.assertEqual(want, self.read(rel)[:4], rel)


    @unittest.skipIf(harness.WINDOWS, "POSIX signals")
    def test_interrupt_of_a_file_list_prints_a_prefix(self):
        # The list's lines among its jobs: none may come after a job that
        # the stop left out.
        names = ["d%03d/f%d.c" % (f, i) for f in range(400) for i in range(10)]
        listed = [n if i % 7 else "gone/" + n for i, n in enumerate(names)]
        list_file = self.dir + ".list"
        self.addCleanup(os.remove, list_file)
        with open(list_file, "w") as f:
            f.write("".join(p + "\n" for p in listed))

        def make():
            self.clear()
            for rel in names:
                self.write(rel, "old\n" + "x" * 2000)

        make()
        whole = self.run_ok("-j=1", "-f=" + list_file, "old", "new")
        make()
        proc = subprocess.Popen([harness.EXE, MANY, "-f=" + list_file, "old", "new"],
                                cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        harness.interrupt_once_output_waits(proc)
        out, err = proc.communicate(timeout=120)
        self.assertEqual(b"", err)
        self.assertEqual(-signal.SIGINT, proc.returncode)
        self.assertTrue(whole.startswith(out), out[-300:])
        self.assertLess(len(out), len(whole) * 3 // 4)
        printed = {line[len(b"replaced: "):].decode() for line in out.splitlines()
                   if line.startswith(b"replaced: ")}
        self.assertGreater(len(printed), 0)
        for rel in names:
            want = b"new\n" if self.root(rel) in printed else b"old\n"
            self.assertEqual(want, self.read(rel)[:4], rel)

    @unittest.skipIf(harness.WINDOWS, "POSIX signals")
    def test_stop_waits_until_no_worker_is_writing(self):
        # Ctrl-Z stops every thread, whichever one it reaches: a run
        # stopped with a file half written would leave it so for as long
        # as it stays stopped.  The files cannot be read meanwhile (an open
        # waits for the run's lease), but the run's descriptors tell: from
        # the write to the cut, a file's position is not at its end (the
        # replacement shrinks the files).  Each file fits a worker's read
        # buffer, so that it is read in one go: a file read in pieces is
        # not at its end between them either.
        old = b"old " * 200000
        new = b"o " * 200000
        names = ["f%03d.c" % i for i in range(160)]
        for name in names:
            self.write(name, old)
        # A group of its own, whose parent (this test) is in another group
        # of the session: the system drops stop signals sent to an orphaned
        # group, as the test's own group may be under a test runner.
        proc = subprocess.Popen([harness.EXE, MANY, "old", "o"], cwd=self.dir,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                process_group=0)
        stops = 0
        while proc.poll() is None and stops < 50:
            proc.send_signal(signal.SIGTSTP)
            while proc.poll() is None and not self.stopped(proc.pid):
                time.sleep(0.001)
            if proc.poll() is not None:
                break
            stops += 1
            self.assertEqual([], self.half_written(proc.pid))
            proc.send_signal(signal.SIGCONT)
            time.sleep(0.003)
        self.assertEqual(0, proc.wait(timeout=120))
        self.assertEqual(b"", proc.stderr.read())
        proc.stderr.close()
        self.assertGreater(stops, 0)
        for name in names:
            self.assertEqual(new, self.read(name), name)

    @unittest.skipIf(harness.WINDOWS, "POSIX signals")
    def test_stop_signals_in_pairs_never_stop_a_write(self):
        # Two stop signals at once, round after round, reach two threads at
        # once: each stop still waits for the writes, the handler stays
        # set, and a SIGKILL while stopped after the last round leaves every
        # file old or new.  Runs follow one another until the rounds are
        # done.
        old = b"old " * 250000
        new = b"o " * 250000
        names = ["f%02d.c" % i for i in range(64)]
        rounds, last = 0, 5000
        while rounds < last:
            for name in names:
                self.write(name, old)
            proc = subprocess.Popen([harness.EXE, MANY, "old", "o"], cwd=self.dir,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    process_group=0)
            # Before the work begins a stop signal stops the run at once.
            while proc.poll() is None and not self.catches(proc.pid, signal.SIGTSTP):
                pass
            while proc.poll() is None:
                proc.send_signal(signal.SIGTSTP)
                proc.send_signal(signal.SIGTSTP)
                while proc.poll() is None and not self.stopped(proc.pid):
                    pass
                if proc.poll() is not None:
                    break
                rounds += 1
                self.assertEqual([], self.half_written(proc.pid), rounds)
                self.assertTrue(self.catches(proc.pid, signal.SIGTSTP), rounds)
                if rounds == last:
                    proc.kill()
                    break
                proc.send_signal(signal.SIGCONT)
            code = proc.wait(timeout=120)
            self.assertEqual(b"", proc.stderr.read())
            proc.stderr.close()
            for name in names:
                if code == 0:
                    self.assertEqual(new, self.read(name), name)
                else:
                    self.assertEqual(-signal.SIGKILL, code)
                    self.assertIn(self.read(name), (old, new), name)

    def half_written(self, pid):
        """The files of the tree open in process `pid` whose position is
        inside them."""
        found = []
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                    position = int(f.readline().split()[1])
                if target.startswith(self.dir + os.sep) and target.endswith(".c"):
                    # At 0 the file may just be open, not yet read.
                    if 0 < position != os.stat(target).st_size:
                        found.append((target, position, os.stat(target).st_size))
            except OSError:
                continue
        return found

    @staticmethod
    def catches(pid, sig):
        """Whether process `pid` has a handler for `sig`."""
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (sig - 1) & 1)
        return False

    @staticmethod
    def stopped(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "T"
        except OSError:
            return False


if __name__ == "__main__":
    harness.main()
