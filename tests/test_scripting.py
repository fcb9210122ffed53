"""Aiming and scripting a run: left-out names (-x), file lists (-f), the
exit status (-s) and quiet output (-q)."""
import errno
import os
import shutil
import signal
import subprocess
import unittest

import harness
from harness import lines

MASK_LINE = "file mask: *.c;*.cpp;*.h;*.asm;*.inc;"
POSIX_ONLY = "FIFOs and errno texts are POSIX cases"
HOLDFILE = os.path.join(os.path.dirname(harness.EXE), "holdfile.exe")


ERROR_FILE_NOT_FOUND = 2
ERROR_CANT_RESOLVE_FILENAME = 1921


def system_text(code):
    """The Windows text for an error code as FormatMessageA gives it, with
    its own line end: the path then starts the next line."""
    return subprocess.run(harness.RUNNER + [HOLDFILE, "--text", str(code)],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          timeout=300, check=True).stdout


def not_found(path):
    """The error line for a file `path` that does not exist."""
    if not harness.WINDOWS:
        return os.strerror(errno.ENOENT) + " : " + path
    return system_text(ERROR_FILE_NOT_FOUND) + b" : " + path.encode("latin-1")


class ScriptingTest(harness.TempDirTest):
    def tree(self, files):
        for rel in files:
            self.write(rel, "old")

    def contents(self, files):
        return {rel: self.read(rel).decode() for rel in files}

    def output(self, items, mask_line=MASK_LINE, quiet=False):
        """The expected output of a walk: items are ("d", rel folder) or
        ("r", rel file), in the walk's order; the count follows."""
        want = [] if quiet else [mask_line]
        count = 0
        for kind, rel in items:
            parts = rel.split("/") if rel else []
            if kind == "d":
                want.append(self.root(*parts))
            else:
                want.append(self.replaced(*parts))
                count += 1
        want.append("replaced %d files." % count)
        return lines(*want)

    def assertRun(self, want, out):
        # Native listings are sorted by name; Windows lists in the file
        # system's order, so there only the set of lines is compared.
        if harness.WINDOWS:
            self.assertEqual(sorted(want.splitlines()), sorted(out.splitlines()))
        else:
            self.assertEqual(want, out)


class LeftOutNames(ScriptingTest):
    FILES = [
        "a.c", "a.gen.c", ".git/HEAD.c", ".git/refs/r.c", ".hg/h.c",
        ".svn/s.c", "sub/.git", "sub/b.c", "sub/deep/.hg/e.c",
        "sub/deep/.svn/d.c", "sub/vendor/v.c", "vendor/w.c",
    ]
    # (options, the walk's folder and replaced lines)
    CASES = [
        # Version-control stores, folders and the .git file of a submodule,
        # are left out at every level without a line.
        ([], [("d", ""), ("r", "a.c"), ("r", "a.gen.c"), ("d", "sub"),
              ("r", "sub/b.c"), ("d", "sub/deep"), ("d", "sub/vendor"),
              ("r", "sub/vendor/v.c"), ("d", "vendor"), ("r", "vendor/w.c")]),
        # -x= alone leaves nothing out.
        (["-x="], [("d", ""), ("r", "a.c"), ("r", "a.gen.c"), ("d", ".git"),
                   ("r", ".git/HEAD.c"), ("d", ".git/refs"),
                   ("r", ".git/refs/r.c"), ("d", ".hg"), ("r", ".hg/h.c"),
                   ("d", ".svn"), ("r", ".svn/s.c"), ("d", "sub"),
                   ("r", "sub/.git"), ("r", "sub/b.c"), ("d", "sub/deep"),
                   ("d", "sub/deep/.hg"), ("r", "sub/deep/.hg/e.c"),
                   ("d", "sub/deep/.svn"), ("r", "sub/deep/.svn/d.c"),
                   ("d", "sub/vendor"), ("r", "sub/vendor/v.c"),
                   ("d", "vendor"), ("r", "vendor/w.c")]),
        # A later -x= replaces an earlier one and the default: .git is
        # walked again; the patterns hold for folders and files alike.
        (["-x=.git", "/X=vendor;*.gen.c"],
         [("d", ""), ("r", "a.c"), ("d", ".git"), ("r", ".git/HEAD.c"),
          ("d", ".git/refs"), ("r", ".git/refs/r.c"), ("d", ".hg"),
          ("r", ".hg/h.c"), ("d", ".svn"), ("r", ".svn/s.c"), ("d", "sub"),
          ("r", "sub/.git"), ("r", "sub/b.c"), ("d", "sub/deep"),
          ("d", "sub/deep/.hg"), ("r", "sub/deep/.hg/e.c"),
          ("d", "sub/deep/.svn"), ("r", "sub/deep/.svn/d.c")]),
        (["-x=sub;.git"], [("d", ""), ("r", "a.c"), ("r", "a.gen.c"),
                           ("d", ".hg"), ("r", ".hg/h.c"), ("d", ".svn"),
                           ("r", ".svn/s.c"), ("d", "vendor"),
                           ("r", "vendor/w.c")]),
    ]

    def test_left_out_names_are_neither_entered_nor_opened(self):
        for options, items in self.CASES:
            with self.subTest(options=options):
                self.tree(self.FILES)
                out = self.run_ok(*options, "-m=*", "old", "new")
                self.assertRun(self.output(items, "file mask: *;"), out)
                replaced = {rel for kind, rel in items if kind == "r"}
                self.assertEqual(
                    {rel: "new" if rel in replaced else "old" for rel in self.FILES},
                    self.contents(self.FILES))

    def test_x_needs_its_equals_sign(self):
        out, code = self.tesvo("-x", "old", "new")
        self.assertEqual(1, code)
        self.assertTrue(out.startswith(lines("Error-illegal option : -x")), out)


class FileList(ScriptingTest):
    """The run takes its files from a list, in list order, and walks
    nothing: no folder lines."""

    def setUp(self):
        super().setUp()
        self.top = self.dir
        self.dir = os.path.join(self.top, "tree")
        os.mkdir(self.dir)

    def list_run(self, paths, *options, sep="\n", code=0):
        data = "".join(p + sep for p in paths).encode("latin-1")
        self.write("list.txt", data)
        out, got = self.tesvo(*options, "-f=list.txt", "old", "new")
        self.assertEqual(code, got, out)
        return out

    def test_listed_paths_in_list_order(self):
        self.tree(["a.c", "b.txt", "sub/c.c", "with space/d e.c", "z.c",
                   ".git/g.c", "sub/.hg/h.c"])
        self.write("../outside/o.c", "old")
        listed = ["./z.c", "missing.c", "b.txt", "../outside/o.c",
                  "with space/d e.c", "sub/c.c", ".git/g.c", "sub/.hg/h.c",
                  self.root("a.c"), os.path.join(self.top, "outside", "o.c"),
                  "sub/../a.c", "sub/gone/x.c"]
        out = self.list_run(listed)
        self.assertEqual(
            lines(MASK_LINE, self.replaced("z.c"))
            + lines(not_found(self.root("missing.c")))
            + lines("skip file outside the folder : ../outside/o.c",
                    self.replaced("with space", "d e.c"),
                    self.replaced("sub", "c.c"),
                    self.replaced("a.c"),
                    "skip file outside the folder : "
                    + os.path.join(self.top, "outside", "o.c"),
                    "skip file outside the folder : sub/../a.c")
            + lines(not_found(self.root("sub", "gone", "x.c")))
            + lines("replaced 4 files."), out)
        self.assertEqual(b"old", self.read("b.txt"))
        self.assertEqual(b"old", self.read(".git/g.c"))
        self.assertEqual(b"old", self.read("sub/.hg/h.c"))
        self.assertEqual(b"old", self.read("../outside/o.c"))

    def test_line_ends_and_nul_separators(self):
        cases = [("\n", ["a.c", "b c.c"]), ("\r\n", ["a.c", "b c.c"]),
                 ("\0", ["a.c", "b c.c"]), ("\n\n", ["./a.c", "", "b c.c"])]
        for sep, paths in cases:
            with self.subTest(sep=sep):
                self.tree(["a.c", "b c.c"])
                out = self.list_run(paths, sep=sep)
                self.assertEqual(lines(MASK_LINE, self.replaced("a.c"),
                                       self.replaced("b c.c"),
                                       "replaced 2 files."), out)

    def test_mask_and_patterns_given_twice_apply_to_listed_files(self):
        self.tree(["a.c", "b.h"])
        # As in the walk, a file selected by two patterns is done twice.
        self.write("list.txt", "a.c\nb.h\n")
        out, code = self.tesvo("-w", "-m=*.c;a.*", "-f=list.txt", "old", "[old]")
        self.assertEqual(0, code, out)
        self.assertEqual(lines("file mask: *.c;a.*;", self.replaced("a.c"),
                               self.replaced("a.c"), "replaced 2 files."), out)
        self.assertEqual(b"[[old]]", self.read("a.c"))
        self.assertEqual(b"old", self.read("b.h"))

    def test_dry_run_and_diff_of_a_list_match_the_real_run(self):
        # Listed twice and selected by two patterns: the dry run must show
        # what the real run does to the content its earlier passes left.
        self.write("a.c", "int old;\r\nold = 1;\n")
        self.write("sub/b.c", "old")
        self.write("list.txt", "./a.c\nsub/b.c\na.c\n")
        args = ("-w", "-d", "-m=*.c;a.*", "-f=list.txt", "old", "old old")
        dry, code = self.tesvo("-n", *args)
        self.assertEqual(0, code, dry)
        self.assertEqual(b"int old;\r\nold = 1;\n", self.read("a.c"))
        real, code = self.tesvo(*args)
        self.assertEqual(0, code, real)
        self.assertEqual(real.replace(b"replaced", b"would replace"), dry)
        # The diff bytes stand in the output exactly, CR LF included.
        self.assertIn(b"\n-int old;\r\n-old = 1;\n+int old old;\r\n", real)
        self.assertEqual(b"int " + b"old " * 15 + b"old;\r\n" + b"old " * 16 + b"= 1;\n",
                         self.read("a.c"))

    def test_links_on_the_way_are_never_followed(self):
        self.tree(["sub/c.c", "../outside/o.c", "../outside/deep/p.c"])
        os.symlink("../outside", os.path.join(self.dir, "out"))
        os.symlink(os.path.join(self.top, "outside"),
                   os.path.join(self.dir, "sub", "abs"))
        os.symlink("c.c", os.path.join(self.dir, "sub", "l.c"))
        listed = ["out/o.c", "out/deep/p.c", "sub/abs/o.c", "./out/o.c",
                  self.root("out", "o.c"), "sub/l.c"]
        out = self.list_run(listed)
        want = ["skip file outside the folder : " + p for p in listed]
        if harness.WINDOWS:
            # Wine shows a Unix link to a file as a plain file and follows
            # it on the open; the backend then refuses the file.
            want[-1] = system_text(ERROR_CANT_RESOLVE_FILENAME) + b" : " + \
                self.root("sub", "l.c").encode()
        self.assertEqual(lines(MASK_LINE, *want, "replaced 0 files."), out)
        self.assertEqual(b"old", self.read("../outside/o.c"))
        self.assertEqual(b"old", self.read("../outside/deep/p.c"))
        self.assertEqual(b"old", self.read("sub/c.c"))

    @unittest.skipIf(harness.WINDOWS, POSIX_ONLY)
    def test_entries_that_are_not_files(self):
        os.mkdir(os.path.join(self.dir, "dir.c"))
        os.mkfifo(os.path.join(self.dir, "fifo.c"))
        self.write("f.c", "old")
        out = self.list_run(["fifo.c", "dir.c", "f.c/x.c"])
        self.assertEqual(lines(
            MASK_LINE, "skip file by attribute : " + self.root("fifo.c"),
            os.strerror(errno.EISDIR) + " : " + self.root("dir.c"),
            os.strerror(errno.ENOTDIR) + " : " + self.root("f.c", "x.c"),
            "replaced 0 files."), out)

    def test_list_that_cannot_be_read(self):
        self.write("a.c", "old")
        out, code = self.tesvo("-f=nolist", "old", "new")
        self.assertEqual(1, code)
        self.assertEqual(lines(not_found("nolist")), out)
        self.assertEqual(b"old", self.read("a.c"))

    def test_f_needs_a_file_name(self):
        for option in ["-f", "-f="]:
            with self.subTest(option=option):
                out, code = self.tesvo(option, "old", "new")
                self.assertEqual(1, code)
                self.assertTrue(out.startswith(
                    lines("Error-illegal option : " + option)), out)

    @unittest.skipIf(harness.WINDOWS, "POSIX signals")
    def test_signal_while_the_list_is_read_ends_the_run(self):
        # A list that never comes (a stalled producer, a terminal left
        # waiting): the signal must end the run, with nothing done.
        self.write("a.c", "old")
        proc = subprocess.Popen([harness.EXE, "-f=-", "old", "new"], cwd=self.dir,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            # Asleep means waiting for the list: nothing else blocks before it.
            stat = "/proc/%d/stat" % proc.pid
            while True:
                with open(stat) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "S":
                        break
            proc.send_signal(signal.SIGTERM)
            # The list stays open: only the signal can end the run.
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.fail("still waiting for the list after SIGTERM")
            self.assertEqual(-signal.SIGTERM, proc.returncode)
            self.assertEqual((b"", b""), (proc.stdout.read(), proc.stderr.read()))
            self.assertEqual(b"old", self.read("a.c"))
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()


@unittest.skipIf(shutil.which("git") is None, "git is not installed")
class GitLsFiles(ScriptingTest):
    def git(self, *args):
        return subprocess.run(["git", "-C", self.dir] + list(args),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              check=True).stdout

    def test_standard_input_fed_by_git_ls_files(self):
        self.git("init", "-q")
        self.tree(["a.c", "sp ace.c", "notes.txt", "sub/b.h", "untracked.c"])
        self.git("add", "a.c", "sp ace.c", "notes.txt", "sub/b.h")
        for options in [[], ["-z"]]:
            with self.subTest(options=options):
                self.tree(["a.c", "sp ace.c", "notes.txt", "sub/b.h"])
                listing = self.git("ls-files", *options)
                out, code = self.tesvo("-f=-", "old", "new", input=listing)
                self.assertEqual(0, code, out)
                self.assertEqual(lines(MASK_LINE, self.replaced("a.c"),
                                       self.replaced("sp ace.c"),
                                       self.replaced("sub", "b.h"),
                                       "replaced 3 files."), out)
                self.assertEqual(b"old", self.read("untracked.c"))
                self.assertEqual(b"old", self.read("notes.txt"))

    def test_walk_leaves_the_git_store_alone(self):
        self.git("init", "-q")
        self.tree(["a.c", "sub/b.c"])
        self.git("add", ".")
        store = os.path.join(self.dir, ".git")
        before = self.store_bytes(store)
        out = self.run_ok("-m=*", "old", "new")
        self.assertNotIn(b".git", out)
        self.assertEqual(before, self.store_bytes(store))
        self.assertEqual(b"AM a.c\nAM sub/b.c\n", self.git("status", "--porcelain"))

    def store_bytes(self, store):
        found = {}
        for root, _, names in os.walk(store):
            for name in names:
                with open(os.path.join(root, name), "rb") as f:
                    found[os.path.relpath(os.path.join(root, name), store)] = f.read()
        return found

    @unittest.skipIf(harness.WINDOWS, "Windows names hold no line feed")
    def test_nul_separated_names_may_hold_line_ends(self):
        self.git("init", "-q")
        self.tree(["line\nfeed.c", "a.c"])
        self.git("add", ".")
        out, code = self.tesvo("-f=-", "old", "new",
                               input=self.git("ls-files", "-z"))
        self.assertEqual(0, code, out)
        self.assertEqual(lines(MASK_LINE, self.replaced("a.c"),
                               self.replaced("line\nfeed.c"),
                               "replaced 2 files."), out)


class StatusExit(ScriptingTest):
    def read_only(self, rel):
        os.chmod(os.path.join(self.dir, rel), 0o444)

    def test_exit_codes_tell_the_outcome(self):
        # (files, read-only files, options, exit code with -s)
        cases = [
            (["a.c"], [], [], 0),
            (["a.c"], [], ["-m=*.h"], 2),
            ([], [], [], 2),
            (["a.c"], ["a.c"], [], 3),
            (["a.c", "b.c"], ["b.c"], [], 3),
        ]
        for i, (files, locked, options, code) in enumerate(cases):
            with self.subTest(files=files, locked=locked, options=options):
                for rel in files:
                    self.write(os.path.join(str(i), "s", rel), "old")
                    self.write(os.path.join(str(i), "plain", rel), "old")
                for rel in locked:
                    for run in ("s", "plain"):
                        os.chmod(os.path.join(self.dir, str(i), run, rel), 0o444)
                os.makedirs(os.path.join(self.dir, str(i), "s"), exist_ok=True)
                os.makedirs(os.path.join(self.dir, str(i), "plain"), exist_ok=True)
                out, got = self.tesvo("-s", *options, "old", "new",
                                      cwd=os.path.join(self.dir, str(i), "s"))
                self.assertEqual(code, got, out)
                out, got = self.tesvo(*options, "old", "new",
                                      cwd=os.path.join(self.dir, str(i), "plain"))
                self.assertEqual(0, got, out)

    def test_listed_files_count_alike(self):
        self.tree(["a.c"])
        self.write("ok.txt", "a.c\n")
        self.write("bad.txt", "a.c\nmissing.c\n")
        self.write("outside.txt", "../x.c\n")
        for lst, code in [("ok.txt", 0), ("bad.txt", 3), ("outside.txt", 2)]:
            with self.subTest(list=lst):
                self.write("a.c", "old")
                out, got = self.tesvo("-s", "-f=" + lst, "old", "new")
                self.assertEqual(code, got, out)

    def test_command_line_error_stays_1(self):
        out, code = self.tesvo("-s", "old")
        self.assertEqual(1, code)


class Quiet(ScriptingTest):
    def test_no_mask_and_no_folder_lines(self):
        self.tree(["a.c", "sub/b.c"])
        out = self.run_ok("-q", "old", "new")
        self.assertRun(self.output([("r", "a.c"), ("r", "sub/b.c")],
                                   quiet=True), out)
        self.tree(["a.c", "sub/b.c"])
        self.write("list", "sub/b.c\n")
        out = self.run_ok("/Q", "-f=list", "old", "new")
        self.assertEqual(self.output([("r", "sub/b.c")], quiet=True), out)

    def test_skip_lines_carry_the_whole_path(self):
        self.tree(["a.c", "sub/z.c"])
        os.mkdir(os.path.join(self.dir, "empty"))
        # A link to a folder is neither walked nor opened, on both systems.
        os.symlink("../empty", os.path.join(self.dir, "sub", "l.c"))
        out = self.run_ok("-q", "old", "new")
        self.assertRun(lines(self.replaced("a.c"),
                             "skip file by attribute : " + self.root("sub", "l.c"),
                             self.replaced("sub", "z.c"),
                             "replaced 2 files."), out)


if __name__ == "__main__":
    harness.main()
