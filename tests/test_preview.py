"""Seeing a change before making it: -n runs without writing anything, -d
shows each file's change as the unified diff that `diff -u` writes, and the
-n -d output turns the tree, through patch -p1 or git apply, into the tree
that the real run makes.

patch, git and diff run on this machine; under Wine they work on the
folder that tesvo.exe reaches as drive Z:.
"""
import os
import random
import re
import shutil
import subprocess
import unittest

import harness

END = b"\r\n" if harness.WINDOWS else b"\n"
# Times long past: a read would move the access time of such a file (even
# with relatime), so the dry run shows whether it read without a trace.
PAST_NS = (1500000000 * 10**9 + 123456700, 1400000000 * 10**9 + 987654300)


def context(first, count):
    return b"".join(b"line %d\n" % n for n in range(first, first + count))


# A tree of contents that are easy to get wrong in a diff.
AWKWARD = {
    "crlf.c": b"int old_name;\r\nx = 1;\r\nold_name();\r\n",
    "no_final_lf.c": b"first\nsecond old_name",
    "only.c": b"old_name",
    "empty.c": b"",
    "untouched.h": b"old_names are not old_name_x\n",
    # Six unchanged lines between two changes share a hunk; seven do not.
    "gap6.c": b"old_name\n" + context(1, 6) + b"old_name\n" + context(7, 4),
    "gap7.c": context(1, 4) + b"old_name\n" + context(5, 7) + b"old_name\n",
    "high.c": bytes(range(0x80, 0x100)) + b"\n\x80old_name\xff\n\xe9t\xe9\n",
    "diff_syntax.h": (b"--- a/x.c\n+++ b/x.c\n@@ -1 +1 @@\n-- old_name\n"
                      b"++ old_name\n\\ No newline at end of file\n"
                      b"@@ old_name @@"),
    "mixed.inc": b"old_name\r\nold_name\nold_name\r",
    "sub/deeper/far.cpp": (context(1, 1) + b"old_name x;\n" + context(2, 20)
                           + b"y = old_name;\n" + context(22, 3)),
    "sub/read_only.c": b"old_name\n",
}


def copy_tree(source, target):
    # copy2 keeps the times, to the nanosecond.
    shutil.copytree(source, target, symlinks=True, copy_function=shutil.copy2)


def read_quietly(path):
    """The bytes of a file, read without moving its access time where the
    system allows that."""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NOATIME", 0))
    except PermissionError:
        fd = os.open(path, os.O_RDONLY)
    with os.fdopen(fd, "rb") as f:
        return f.read()


def snapshot(top):
    """Every file below `top` with its bytes, mode and times."""
    files = {}
    for root, dirs, names in os.walk(top):
        for name in names:
            path = os.path.join(root, name)
            data = read_quietly(path)
            st = os.lstat(path)
            files[os.path.relpath(path, top)] = (
                data, st.st_size, st.st_mode, st.st_mtime_ns, st.st_atime_ns,
                st.st_ctime_ns)
    return files


def contents(top):
    return {rel: entry[0] for rel, entry in snapshot(top).items()}


def settle(top):
    """Reads every file once: under Wine each read moves the access time of
    a file whose access time is old (Wine reads without O_NOATIME), and
    after one read no further read does."""
    for root, dirs, names in os.walk(top):
        for name in names:
            path = os.path.join(root, name)
            if os.access(path, os.R_OK):
                with open(path, "rb") as f:
                    f.read()


def unified_diff(old, new, rel):
    proc = subprocess.run(
        ["diff", "-u", "--label", "a/" + rel, "--label", "b/" + rel, old, new],
        stdout=subprocess.PIPE, check=False)
    if proc.returncode not in (0, 1):
        raise AssertionError("diff failed on %s" % rel)
    return proc.stdout


class PreviewTest(harness.TempDirTest):
    REFUSED = os.path.join("sub", "read_only.c")

    def setUp(self):
        super().setUp()
        self.locked = []
        self.refusal_checked = True

    def tearDown(self):
        self.unlock()
        super().tearDown()

    def lock(self, work):
        """Makes the read-only file of `work` one that the tool cannot open
        for writing.  Under Wine, run as root, the read-only mode does not
        keep it out, an immutable file does (where the file system and our
        rights let us make one)."""
        path = os.path.join(work, self.REFUSED)
        if not harness.WINDOWS or not os.path.exists(path):
            return
        try:
            done = subprocess.run(["chattr", "+i", path],
                                  stderr=subprocess.DEVNULL).returncode == 0
        except FileNotFoundError:
            done = False
        if done:
            self.locked.append(path)
        else:
            self.refusal_checked = False

    def unlock(self):
        while self.locked:
            subprocess.run(["chattr", "-i", self.locked.pop()], check=True)

    def make_tree(self, files, top):
        for rel, data in files.items():
            path = self.write(os.path.join(top, rel), data)
            os.utime(path, ns=PAST_NS)
        os.chmod(os.path.join(self.dir, top, self.REFUSED), 0o444)

    def rel(self, shown_path, work):
        """The diff name of a path as the tool printed it in `work`."""
        start = harness.shown(work).encode() + harness.SEP.encode()
        self.assertTrue(shown_path.startswith(start), shown_path)
        return shown_path[len(start):].decode("latin-1").replace(harness.SEP, "/")

    def expected_outputs(self, dry_out, base, work):
        """From the output of a dry run in `work`: the real run's output, the
        dry run's with each file's diff (from `base` to `work` as the real
        run left it) after its line, and the count of files."""
        real, dry_with_diffs = b"", b""
        replaced = 0
        self.assertTrue(dry_out.endswith(END))
        for line in dry_out[:-len(END)].split(END):
            diff = b""
            if line.startswith(b"would replace: "):
                path = line[len(b"would replace: "):]
                rel = self.rel(path, work)
                diff = unified_diff(os.path.join(base, rel),
                                    os.path.join(work, rel), rel)
                real_line = b"replaced: " + path
                replaced += 1
            elif line.startswith(b"would replace ") and line.endswith(b" files."):
                real_line = b"replaced " + line[len(b"would replace "):]
            else:
                self.assertFalse(line.startswith(b"replaced"), line)
                real_line = line
            real += real_line + END
            dry_with_diffs += line + END + diff
        return real, dry_with_diffs, replaced

    def assert_patch_gives(self, patch, base, result, name="preview.patch"):
        """`patch -p1` and `git apply` of `patch` on copies of `base` both
        make the tree `result`."""
        patch_file = os.path.join(self.dir, name)
        with open(patch_file, "wb") as f:
            f.write(patch)
        for tool in ("patch", "git"):
            with self.subTest(tool=tool):
                target = os.path.join(self.dir, "by_" + tool)
                self.assertEqual(result, self.apply(tool, patch_file, base, target))

    def apply(self, tool, patch_file, base, target):
        """The tree `tool` makes of a copy of `base` in `target` from the
        patch."""
        copy_tree(base, target)
        if tool == "patch":
            command = ["patch", "-p1", "-s", "--no-backup-if-mismatch",
                       "-i", patch_file]
        else:
            command = ["git", "apply", patch_file]
        env = dict(os.environ, GIT_CEILING_DIRECTORIES=os.path.dirname(target))
        proc = subprocess.run(command, cwd=target, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env)
        self.assertEqual(0, proc.returncode, proc.stdout + proc.stderr)
        return contents(target)

    def check_preview(self, base, *args, like_diff_u=True):
        """Runs the whole comparison on a copy of the tree in `base`; returns
        the -n -d output.  `like_diff_u`: each file is changed once, and its
        diff is held against what diff -u shows for the whole change."""
        work = os.path.join(self.dir, "work")
        copy_tree(base, work)
        if harness.WINDOWS:
            settle(work)
        self.lock(work)
        before = snapshot(work)

        dry_out = self.run_ok("-n", *args, cwd=work)
        self.assertEqual(before, snapshot(work), "-n changed the tree")
        dry_diff_out = self.run_ok("-n", "-d", *args, cwd=work)
        self.assertEqual(before, snapshot(work), "-n -d changed the tree")
        diff_out = self.run_ok("-d", *args, cwd=work)
        real, dry_with_diffs, replaced = self.expected_outputs(dry_out, base, work)
        self.assertGreater(replaced, 0)
        # The same diffs with and without -n, after the real run's lines.
        # (Every diff line starts with its mark, and under Wine a line of the
        # tool's own may follow a diff's LF without a CR.)
        self.assertEqual(re.sub(rb"(?m)^would replace", b"replaced", dry_diff_out),
                         diff_out)
        if like_diff_u:
            self.assertEqual(dry_with_diffs, dry_diff_out)
        self.unlock()
        result = contents(work)
        self.assertNotEqual(contents(base), result)

        # A plain real run, at the same path, prints the dry run's lines with
        # the two words changed and makes the same tree.
        shutil.move(work, os.path.join(self.dir, "after_diff_run"))
        copy_tree(base, work)
        self.lock(work)
        self.assertEqual(real, self.run_ok(*args, cwd=work))
        self.unlock()
        self.assertEqual(result, contents(work))

        self.assert_patch_gives(dry_diff_out, base, result)
        return dry_diff_out


class AwkwardContents(PreviewTest):
    def section(self, out, name):
        """The diff printed for the file `name` of the top folder."""
        start = out.index(b"--- a/%s\n" % name.encode())
        end = out.find(b"\n--- a/", start + 1)
        return out[start:] if end < 0 else out[start:end + 1]

    def check_tree(self, to):
        self.make_tree(AWKWARD, "base")
        base = os.path.join(self.dir, "base")
        out = self.check_preview(base, "old_name", to)
        refused = harness.shown(os.path.join(self.dir, "work", self.REFUSED)).encode()
        if self.refusal_checked:
            # Its error line, in the dry run as in the real one.
            self.assertIn(b" : " + refused + END, out)
            self.assertNotIn(b"would replace: " + refused, out)
        self.assertEqual(1, self.section(out, "gap6.c").count(b"\n@@ "))
        self.assertEqual(2, self.section(out, "gap7.c").count(b"\n@@ "))
        self.assertIn(b"\n x = 1;\r\n",
                      self.section(out, "crlf.c"))
        self.assertNotIn(b"--- a/empty.c", out)
        self.assertNotIn(b"--- a/untouched.h", out)
        return out

    def test_one_line_replacement(self):
        out = self.check_tree("new_name")
        self.assertIn(b"@@ -1 +1 @@\n-old_name\n\\ No newline at end of file\n"
                      b"+new_name\n\\ No newline at end of file\n",
                      self.section(out, "only.c"))

    def test_replacement_with_line_feeds(self):
        out = self.check_tree("two\nlines")
        self.assertIn(b"@@ -1 +1,2 @@\n-old_name\n\\ No newline at end of file\n"
                      b"+two\n+lines\n\\ No newline at end of file\n",
                      self.section(out, "only.c"))

    def test_file_handed_over_twice(self):
        # Both patterns match "twice.c", and the replacement holds the
        # search text: the real run replaces in it a second time, in what
        # its first rewrite left, and so must the dry run's preview.
        self.make_tree(AWKWARD, "base")
        self.write(os.path.join("base", "twice.c"), "old_name;\n")
        out = self.check_preview(os.path.join(self.dir, "base"), "-m=*.c;tw*",
                                 "old_name", "old_name(old_name)",
                                 like_diff_u=False)
        self.assertIn(b"-old_name(old_name);\n+old_name(old_name)(old_name(old_name));\n",
                      out)

    def test_search_text_with_a_line_feed(self):
        self.make_tree(AWKWARD, "base")
        self.check_preview(os.path.join(self.dir, "base"), "-w", "old_name\n", "x")


class FolderTimes(PreviewTest):
    @unittest.skipIf(harness.WINDOWS, "Wine lists folders without O_NOATIME")
    def test_dry_run_leaves_the_access_times_of_folders(self):
        for rel in ("a.c", "sub/b.c", "sub/deeper/c.c", "other/d.h"):
            self.write(rel, "old\n")
        folders = [self.dir] + [os.path.join(self.dir, rel)
                                for rel in ("sub", "sub/deeper", "other")]
        # Long past: a listing would move such an access time, even with
        # relatime.
        for folder in folders:
            os.utime(folder, ns=PAST_NS)
        self.run_ok("-n", "-d", "old", "new")
        self.assertEqual([PAST_NS] * len(folders),
                         [(os.lstat(f).st_atime_ns, os.lstat(f).st_mtime_ns)
                          for f in folders])
        self.assertEqual(b"old\n", self.read("sub/deeper/c.c"))


class AwkwardNames(PreviewTest):
    def test_patches_reach_every_name(self):
        # Names that a diff header must quote for patch and git apply to
        # read them whole, beside names that need no quoting.
        names = ["with space.c", " lead.c", "trail .c", "my dir/in dir.c"]
        if not harness.WINDOWS:
            names += ["caf\xe9.c", "tab\there.c", "line\nfeed.c", "cr\rname.c",
                      "quote\" and back\\slash.c", "del\x7f.c"]
        base = os.path.join(self.dir, "base")
        for name in names:
            self.write(os.path.join("base", name), b"old\nkeep\n")
        work = os.path.join(self.dir, "work")
        copy_tree(base, work)
        patch = self.run_ok("-n", "-d", "old", "new", cwd=work)
        self.assertEqual(len(names), patch.count(b"\n+new\n"))
        self.run_ok("old", "new", cwd=work)
        result = contents(work)
        self.assert_patch_gives(patch, base, result, "names.patch")


class HandedOverAgain(PreviewTest):
    """Files that a run handles more than once: two patterns that match one
    name, and hard links across folders.  A real run scans, each time, what
    its rewrite before left; a dry run must show exactly that, on any number
    of workers."""

    def make_linked_tree(self, top):
        def put(rel, data):
            self.write(os.path.join(top, rel), data)
        # The replacement holds the search text: every job on a file grows it.
        put("a/shared.c", b"old;\n")
        put("a/plain.c", b"x old y\n")
        put("a/other.h", b"old\n")
        put("b/untouched.c", b"nothing\n")
        put("c/d/far.c", b"1\n2\nold\n")
        # Two more names of a/shared.c, one in a folder after it and one in
        # a folder before it in the walk.
        os.link(os.path.join(self.dir, top, "a", "shared.c"),
                os.path.join(self.dir, top, "b", "also.c"))
        os.link(os.path.join(self.dir, top, "a", "shared.c"),
                os.path.join(self.dir, top, "0.c"))
        for n in range(30):
            put("many/f%02d.c" % n, b"old %d\n" % n)
            os.link(os.path.join(self.dir, top, "many", "f%02d.c" % n),
                    os.path.join(self.dir, top, "a", "m%02d.c" % n))

    def test_same_lines_as_the_real_run_at_any_job_count(self):
        args = ("-m=*.c;*.c", "old", "old(old)")
        self.make_linked_tree("real")
        real_out = {}
        for jobs in ("1", "8"):
            with self.subTest(jobs=jobs):
                work = os.path.join(self.dir, "work" + jobs)
                self.make_linked_tree("work" + jobs)
                if harness.WINDOWS:
                    settle(work)
                before = snapshot(work)
                dry = self.run_ok("-j=" + jobs, "-n", *args, cwd=work)
                dry_diff = self.run_ok("-j=" + jobs, "-n", "-d", *args, cwd=work)
                self.assertEqual(before, snapshot(work), "-n changed the tree")
                real_diff = self.run_ok("-j=" + jobs, "-d", *args, cwd=work)
                # The linked file, four jobs: each would replace in what the
                # one before left.
                self.assertIn(b"+old(old)(old(old))(old(old)(old(old)));\n", dry_diff)
                self.assertEqual(re.sub(rb"(?m)^would replace", b"replaced", dry_diff),
                                 real_diff)
                real_out[jobs] = re.sub(rb"(?m)^would replace", b"replaced", dry)
                shown_work = harness.shown(work).encode()
                real_out[jobs] = real_out[jobs].replace(shown_work, b"TOP")
        self.assertEqual(real_out["1"], real_out["8"])
        real = self.run_ok("-j=8", *args, cwd=os.path.join(self.dir, "real"))
        self.assertEqual(real_out["8"],
                         real.replace(harness.shown(os.path.join(self.dir, "real")).encode(),
                                      b"TOP"))

    @unittest.skipIf(harness.WINDOWS, "POSIX mounts")
    def test_file_reached_again_through_a_bind_mount(self):
        # A bind mount shows the folder's file under a second path, with
        # one link: the real run finds nothing left to replace there.
        self.write("d/x.c", "int old;\n")
        unmount = harness.bind_mount(self, os.path.join(self.dir, "d"),
                                     os.path.join(self.dir, "d2"))
        try:
            dry = {jobs: self.run_ok(jobs, "-n", "-d", "old", "new")
                   for jobs in ("-j=1", "-j=8")}
            self.assertEqual(b"int old;\n", self.read("d/x.c"))
            real = self.run_ok("-d", "old", "new")
        finally:
            unmount()
        self.assertEqual(dry["-j=1"], dry["-j=8"])
        self.assertIn(b"replaced 1 files.", real)
        self.assertEqual(re.sub(rb"(?m)^would replace", b"replaced", dry["-j=1"]), real)


class RandomContents(PreviewTest):
    def test_patches_make_the_real_tree(self):
        # Short lines from few bytes: line feeds, carriage returns and
        # occurrences close together, texts that hold or remove line feeds.
        # diff -u may pair equal lines otherwise here, so only what the
        # patches make is compared.
        pieces = [b"a", b"b", b"\n", b"\r", b" ", b"x", b"old", b"\n\n"]
        texts = [(b"old", b"new"), (b"old", b"two\nlines"), (b"\n", b"x"),
                 (b"b\n", b"b"), (b"a\nb", b"old\nold\n"), (b"x", b"\n")]
        rng = random.Random(20261220)
        for number, (search, replacement) in enumerate(texts):
            with self.subTest(search=search, replacement=replacement):
                top = "base%d" % number
                files = {}
                for i in range(40):
                    files["f%02d.c" % i] = b"".join(
                        rng.choice(pieces) for _ in range(rng.randrange(120)))
                for rel, data in files.items():
                    self.write(os.path.join(top, rel), data)
                for name in ("work", "after_diff_run", "by_patch", "by_git"):
                    shutil.rmtree(os.path.join(self.dir, name), ignore_errors=True)
                self.check_preview(os.path.join(self.dir, top), "-w", search,
                                   replacement, like_diff_u=False)


class RealTree(PreviewTest):
    def test_system_headers(self):
        base = os.path.join(self.dir, "base")
        copied = 0
        for root, dirs, names in os.walk("/usr/include"):
            dirs.sort()
            for name in sorted(names):
                source = os.path.join(root, name)
                if (copied >= 300 or not name.endswith(".h")
                        or os.path.islink(source) or not os.path.isfile(source)):
                    continue
                target = os.path.join(base, os.path.relpath(source, "/usr/include"))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copy2(source, target)
                copied += 1
        if copied < 100:
            self.skipTest("too few headers in /usr/include")
        self.check_preview(base, "size_t", "tesvo_size_t")


class Toggles(PreviewTest):
    def test_written_as_the_other_toggles(self):
        cases = [
            (["-n"], True, False), (["/N"], True, False), (["-nx"], True, False),
            (["-n", "-n"], False, False), (["-d"], False, True),
            (["/D", "-n"], True, True), (["-d", "-D"], False, False),
        ]
        for options, dry, diff in cases:
            with self.subTest(options=options):
                self.write("a.c", "old\n")
                out = self.run_ok(*options, "old", "new")
                self.assertEqual(b"old\n" if dry else b"new\n", self.read("a.c"))
                word = "would replace" if dry else "replaced"
                shown = word + ": " + self.root("a.c")
                self.assertIn(harness.lines(shown)
                              + (b"--- a/a.c\n+++ b/a.c\n@@ -1 +1 @@\n-old\n+new\n"
                                 if diff else b"")
                              + harness.lines(word + " 1 files."), out)


if __name__ == "__main__":
    harness.main()
