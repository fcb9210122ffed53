"""Names too (-r): the files the mask selects and the folders the walk
enters get their new names by the same pairs and rule as contents, each
after everything below it, never over an entry that exists, and -n -d
gives a patch that git apply and patch -p1 turn into the real run's tree.
"""
import ctypes
import errno
import os
import random
import re
import shutil
import subprocess
import threading
import unittest

import harness
import test_preview as preview
from harness import lines

MASK_LINE = "file mask: *.c;*.cpp;*.h;*.asm;*.inc;"
POSIX = not harness.WINDOWS
SHIM = os.path.join(os.path.dirname(harness.EXE), "swap_shim.so")


def names(top):
    """Every entry below `top`: folders end in "/", links in "@"."""
    found = []
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, top)
            if os.path.islink(path):
                rel += "@"
            elif os.path.isdir(path):
                rel += "/"
            found.append(rel)
    return sorted(found)


def make(top, entries):
    """Makes `entries` below `top`: "x/" a folder, "x@target" a link, else
    a file holding its own name."""
    for entry in entries:
        path = os.path.join(top, entry.split("@")[0].rstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if entry.endswith("/"):
            os.makedirs(path, exist_ok=True)
        elif "@" in entry:
            os.symlink(entry.split("@")[1], path)
        else:
            with open(path, "w") as f:
                f.write(entry + "\n")


class RenameTest(harness.TempDirTest):
    def error(self, code, *parts):
        return os.strerror(code) + " : " + self.root(*parts)


class Names(RenameTest):
    def test_table_of_names(self):
        # (arguments, entries before, entries after)
        cases = [
            # Whole words: the name is a text of its own; "." and the
            # start and end of the name delimit.
            (["buf_len", "buffer_length"],
             ["buf_len.c", "buf_len.h", "xbuf_len.c", "buf_len_x.c", "keep/buf_len",
              "buf_len.c.txt", "buf_len/buf_len/buf_len.inc", "xbuf_len/"],
             ["keep/", "keep/buf_len", "buf_len.c.txt", "buf_len_x.c", "buffer_length.c",
              "buffer_length.h", "buffer_length/", "buffer_length/buffer_length/",
              "buffer_length/buffer_length/buffer_length.inc", "xbuf_len.c", "xbuf_len/"]),
            # Plain search matches inside longer names too.
            (["-w", "buf_len", "bl"],
             ["xbuf_len.c", "buf_len_x.h", "xbuf_len/", "b/buf_lenbuf_len.c"],
             ["b/", "b/blbl.c", "bl_x.h", "xbl.c", "xbl/"]),
            # Only the extension, and names that are FROM whole.
            (["h", "hpp"],
             ["a.h", "h.c", "h/", "ah.h", "h/h.h", "x.hh"],
             ["ah.hpp", "a.hpp", "hpp.c", "hpp/", "hpp/hpp.hpp", "x.hh"]),
            (["-m=old", "old", "new"],
             ["old", "old.c", "d/old/", "old.old/"],
             ["d/", "d/new/", "new", "new.new/", "old.c"]),
            # Changing only the case is a rename, on any file system.
            (["abc", "ABC"], ["abc.c"], ["ABC.c"]),
        ]
        for args, before, after in cases:
            with self.subTest(args=args):
                top = os.path.join(self.dir, "t")
                shutil.rmtree(top, ignore_errors=True)
                make(top, before)
                out = self.run_ok("-r", *args, cwd=top)
                self.assertEqual(sorted(after), names(top), out)

    def test_lines_counts_and_the_dry_run(self):
        make(self.dir, ["old.c", "old/old.h", "old/keep.txt"])
        expected = [MASK_LINE, self.root(),
                    "replaced: " + self.root("old.c"),
                    "renamed: %s -> %s" % (self.root("old.c"), self.root("new.c")),
                    self.root("old"),
                    "replaced: " + self.root("old", "old.h"),
                    "renamed: %s -> %s" % (self.root("old", "old.h"), self.root("old", "new.h")),
                    "renamed: %s -> %s" % (self.root("old"), self.root("new")),
                    "replaced 2 files.", "renamed 3 names."]
        before = names(self.dir)
        dry = [re.sub(r"^(replaced|renamed)(:? )", lambda m: "would " + {
            "replaced": "replace", "renamed": "rename"}[m.group(1)] + m.group(2), line)
               for line in expected]
        self.assertEqual(lines(*dry), self.run_ok("-r", "-n", "old", "new"))
        self.assertEqual(before, names(self.dir))
        self.assertEqual(lines(*expected), self.run_ok("-r", "old", "new"))
        self.assertEqual(["new.c", "new/", "new/keep.txt", "new/new.h"], names(self.dir))
        self.assertEqual(b"new.c\n", self.read("new.c"))
        # Without -r no name changes and no rename count is printed.
        out = self.run_ok("new", "old")
        self.assertTrue(out.endswith(lines("replaced 2 files.")), out)
        self.assertEqual(["new.c", "new/", "new/keep.txt", "new/new.h"], names(self.dir))

    def test_written_as_the_other_toggles(self):
        for option in ("/r", "-R", "/Rx"):
            with self.subTest(option=option):
                shutil.rmtree(os.path.join(self.dir, "t"), ignore_errors=True)
                make(os.path.join(self.dir, "t"), ["old.c"])
                self.run_ok(option, "old", "new", cwd=os.path.join(self.dir, "t"))
                self.assertEqual(["new.c"], names(os.path.join(self.dir, "t")))
        shutil.rmtree(os.path.join(self.dir, "t"))
        make(os.path.join(self.dir, "t"), ["old.c"])
        self.run_ok("-r", "-r", "old", "new", cwd=os.path.join(self.dir, "t"))
        self.assertEqual(["old.c"], names(os.path.join(self.dir, "t")))

    def test_a_to_no_name_can_hold_stops_before_any_file(self):
        make(self.dir, ["old.c"])
        bad = "a\\b" if harness.WINDOWS else "a/b"
        out, code = self.tesvo("-r", "old", bad)
        self.assertEqual(1, code)
        self.assertTrue(out.startswith(lines(
            "Error-TO holds a byte that no name can hold : " + bad)), out)
        # The usage after it shows the whole built-in mask, though the mask
        # in force was already read.
        self.assertTrue(out.endswith(lines("\t    default mask : *.c;*.cpp;*.h;*.asm;*.inc\n")),
                        out)
        self.assertEqual(b"old.c\n", self.read("old.c"))
        # Without -r the text is only content.
        self.run_ok("old", bad)
        self.assertEqual(("%s.c\n" % bad).encode(), self.read("old.c"))

    def test_same_output_and_tree_at_any_job_count(self):
        entries = []
        for i in range(12):
            entries += ["old%d/old/f%d_old.c" % (i % 3, i), "old%d/old_%d.h" % (i % 3, i),
                        "old%d/old/x/old.inc" % (i % 3), "k/old_%d.c" % i, "k/new_%d.c" % (i % 4)]
        base = os.path.join(self.dir, "base")
        make(base, entries)
        work = os.path.join(self.dir, "work")
        results = []
        for jobs in ("-j=1", "-j=8", None):
            shutil.rmtree(work, ignore_errors=True)
            shutil.copytree(base, work, symlinks=True)
            out, code = self.tesvo(*([jobs] if jobs else []), "-r", "-s", "-w", "old", "new",
                                   cwd=work)
            results.append((code, out, names(work)))
        self.assertEqual(3, results[0][0])
        self.assertIn(b"renamed 41 names.", results[0][1])
        self.assertEqual(results[0], results[1])
        self.assertEqual(results[0], results[2])

    def test_a_listed_file_is_renamed_not_its_folders(self):
        make(self.dir, ["old/old.c", "old/other.c"])
        out = self.run_ok("-r", "-f=-", "old", "new", input=b"old/old.c\n")
        self.assertEqual(lines(MASK_LINE, "replaced: " + self.root("old", "old.c"),
                               "renamed: %s -> %s" % (self.root("old", "old.c"),
                                                      self.root("old", "new.c")),
                               "replaced 1 files.", "renamed 1 names."), out)
        self.assertEqual(["old/", "old/new.c", "old/other.c"], names(self.dir))


@unittest.skipUnless(POSIX, "the POSIX texts and links")
class Refused(RenameTest):
    def test_an_existing_name_is_never_replaced(self):
        make(self.dir, ["f/old.c", "f/new.c", "d/old/", "d/new/", "g/old.c", "g/new.c/",
                        "l/old.c", "l/new.c@nowhere"])
        before = names(self.dir)
        expected = [MASK_LINE, self.root()]
        for folder in ("d",):
            expected += [self.root(folder), self.root(folder, "new"), self.root(folder, "old"),
                         self.error(errno.EEXIST, folder, "old")]
        expected += [self.root("f"), "replaced: " + self.root("f", "old.c"),
                     self.error(errno.EEXIST, "f", "old.c"),
                     self.root("g"), "replaced: " + self.root("g", "old.c"),
                     self.error(errno.EEXIST, "g", "old.c"), self.root("g", "new.c"),
                     self.root("l"), "skip file by attribute : new.c",
                     "replaced: " + self.root("l", "old.c"),
                     self.error(errno.EEXIST, "l", "old.c"),
                     "replaced 3 files.", "renamed 0 names."]
        for dry in (["-n"], []):
            with self.subTest(dry=dry):
                out, code = self.tesvo("-r", "-s", *dry, "old", "new")
                self.assertEqual(3, code)
                want = [re.sub("^replaced", "would replace", line) if dry else line
                        for line in expected]
                if dry:
                    want[-1] = "would rename 0 names."
                self.assertEqual(lines(*want), out)
                self.assertEqual(before, names(self.dir))

    def test_a_name_an_earlier_rename_made_is_taken_in_the_dry_run_too(self):
        self.write("no.c")
        self.write("on.c")
        for dry in ("would rename", "renamed"):
            with self.subTest(dry=dry):
                out, code = self.tesvo("-r", "-s", "-w", *(["-n"] if dry[0] == "w" else []),
                                       "o", "n")
                self.assertEqual(3, code)
                self.assertIn(lines("%s: %s -> %s" % (dry, self.root("no.c"), self.root("nn.c")),
                                    self.error(errno.EEXIST, "on.c")), out)
        self.assertEqual(["nn.c", "on.c"], names(self.dir))

    def test_names_that_cannot_be_are_left_alone(self):
        table = os.path.join(self.dir, "empty.tsv")
        with open(table, "wb") as f:
            f.write(b"old\t\n")
        cases = [
            (["old", ".."], "Error-the new name would be \"..\", the folder above"),
            (["old", "."], "Error-the new name would be \".\", the folder itself"),
            (["-p=" + harness.shown(table)], "Error-the new name would be empty"),
        ]
        for args, error in cases:
            for dry in ([], ["-n"]):
                with self.subTest(args=args, dry=dry):
                    top = os.path.join(self.dir, "t")
                    shutil.rmtree(top, ignore_errors=True)
                    make(top, ["old/"])
                    out, code = self.tesvo("-r", "-s", *dry, *args, cwd=top)
                    would = "would " if dry else ""
                    self.assertEqual((3, lines(MASK_LINE, harness.shown(top),
                                               harness.join(harness.shown(top), "old"),
                                               error + " : " +
                                               harness.join(harness.shown(top), "old"),
                                               would + ("replace" if dry else "replaced") +
                                               " 0 files.",
                                               would + ("rename" if dry else "renamed") +
                                               " 0 names.")),
                                     (code, out))
                    self.assertEqual(["old/"], names(top))

    def test_links_keep_their_names(self):
        make(self.dir, ["real.c", "old.c@real.c", "old@."])
        out = self.run_ok("-r", "old", "new")
        self.assertEqual(lines(MASK_LINE, self.root(), "skip file by attribute : old.c",
                               "replaced 0 files.", "renamed 0 names."), out)
        self.assertEqual(["old.c@", "old@", "real.c"], names(self.dir))

    def test_folder_swapped_for_a_link_before_its_rename(self):
        outside = self.dir + "-outside"
        os.makedirs(outside)
        self.addCleanup(shutil.rmtree, outside)
        make(self.dir, ["old/old.c"])
        env = dict(os.environ, LD_PRELOAD=SHIM, TESVO_SWAP_AT="old.c",
                   TESVO_SWAP_FROM=os.path.join(self.dir, "old"), TESVO_SWAP_TO=outside,
                   ASAN_OPTIONS="verify_asan_link_order=0")
        out, code = self.tesvo("-r", "-s", "old", "new", env=env)
        # The walk holds the folder it is in: the file's rename is done
        # there; the folder's name is now a link's, which keeps it.
        self.assertEqual((3, lines(MASK_LINE, self.root(), self.root("old"),
                                   "replaced: " + self.root("old", "old.c"),
                                   "renamed: %s -> %s" % (self.root("old", "old.c"),
                                                          self.root("old", "new.c")),
                                   self.error(errno.ELOOP, "old"),
                                   "replaced 1 files.", "renamed 1 names.")), (code, out))
        self.assertEqual(["old.moved/", "old.moved/new.c", "old@"], names(self.dir))
        self.assertEqual([], os.listdir(outside))


@unittest.skipUnless(POSIX, "POSIX renames go by name")
class Raced(RenameTest):
    """Another program swaps names while the run renames: only the entry
    the walk saw ever gets a new name; any other found under the new name
    gets its own back at once, with an error line."""

    def swap_tree(self):
        top = os.path.join(self.dir, "t")
        subprocess.run(["rm", "-rf", top, os.path.join(self.dir, "out")], check=True)
        make(self.dir, ["out/foo.c", "t/foo.c", "t/foo/a.c"])
        return top

    @unittest.skipUnless(os.path.exists(SHIM), "the preloaded swap shim")
    def test_link_swapped_in_right_before_the_rename(self):
        # The entry moved aside and a link put under its name after the
        # run looked at it, right before the rename: the link must keep
        # its name.  (name swapped, lines after the mask line, names after)
        busy = os.strerror(errno.EBUSY)

        def t(*parts):
            return self.root("t", *parts)

        cases = [
            ("foo.c",
             [t(), "replaced: " + t("foo.c"), busy + " : " + t("foo.c"), t("foo"),
              "replaced: " + t("foo", "a.c"), "renamed: %s -> %s" % (t("foo"), t("bar"))],
             ["bar/", "bar/a.c", "foo.c.moved", "foo.c@"]),
            ("foo",
             [t(), "replaced: " + t("foo.c"), "renamed: %s -> %s" % (t("foo.c"), t("bar.c")),
              t("foo"), "replaced: " + t("foo", "a.c"), busy + " : " + t("foo")],
             ["bar.c", "foo.moved/", "foo.moved/a.c", "foo@"]),
        ]
        for swapped, middle, after in cases:
            with self.subTest(swapped=swapped):
                top = self.swap_tree()
                env = dict(os.environ, LD_PRELOAD=SHIM, TESVO_SWAP_RENAME=swapped,
                           TESVO_SWAP_FROM=os.path.join(top, swapped),
                           TESVO_SWAP_TO=os.path.join(self.dir, "out"),
                           ASAN_OPTIONS="verify_asan_link_order=0")
                out, code = self.tesvo("-s", "-r", "foo", "bar", cwd=top, env=env)
                self.assertEqual(lines(MASK_LINE, *middle, "replaced 2 files.",
                                       "renamed 1 names."), out)
                self.assertEqual(3, code)
                self.assertEqual(after, names(top))
                self.assertEqual(["foo.c"], names(os.path.join(self.dir, "out")))

    def test_names_swapped_by_a_racer(self):
        # A racer trades the names of the walked entry and another, over
        # and over, in one step each (RENAME_EXCHANGE).  Whatever the run
        # prints, no link and no entry it did not walk ends up with the new
        # name, and a "renamed" line means that the new name holds what
        # the run walked under the old one.
        libc = ctypes.CDLL(None, use_errno=True)
        if not hasattr(libc, "renameat2"):
            self.skipTest("no renameat2 in this C library")
        at_cwd, exchange = -100, 2
        # (the entry renamed, what the other name holds)
        cases = [
            ("foo.c", "zz@out"),
            ("foo/", "zz@out"),
            ("foo/", "zz/"),
        ]
        for renamed, other in cases:
            with self.subTest(renamed=renamed, other=other):
                top = os.path.join(self.dir, "t")
                for run in range(40):
                    subprocess.run(["rm", "-rf", top, os.path.join(self.dir, "out")],
                                   check=True)
                    make(self.dir, ["out/foo.c"])
                    entries = [renamed + "a.c" if renamed.endswith("/") else renamed,
                               "zz/b.c" if other == "zz/" else other.replace("@out", "@../out")]
                    make(top, entries)
                    new = "bar" if renamed.endswith("/") else "bar.c"
                    old = renamed.rstrip("/")
                    stop = threading.Event()

                    def race():
                        a = os.path.join(top, old).encode()
                        b = os.path.join(top, "zz").encode()
                        while not stop.is_set():
                            libc.renameat2(at_cwd, a, at_cwd, b, exchange)

                    racer = threading.Thread(target=race)
                    racer.start()
                    try:
                        out, code = self.tesvo("-s", "-r", "foo", "bar", cwd=top)
                    finally:
                        stop.set()
                        racer.join()
                    text = out.decode("latin-1")
                    now = names(top)
                    for entry in now:
                        if entry.endswith("@"):
                            self.assertIn(entry, ("foo@", "foo.c@", "zz@"), (run, text))
                    claimed = "renamed: %s -> %s" % (self.root("t", old), self.root("t", new))
                    if claimed in text:
                        walked = re.findall(re.escape(self.root("t", old)) + r"/(\w\.c)\n", text)
                        self.assertIn(new + ("/" if renamed.endswith("/") else ""), now)
                        for name in walked:
                            self.assertIn(new + "/" + name, now, (run, text))
                    else:
                        self.assertNotIn(new, [e.rstrip("/@") for e in now], (run, text))
                    if " : " + self.root("t", old) + "\n" in text:
                        self.assertEqual(3, code, (run, text))
                    self.assertEqual(["foo.c"], names(os.path.join(self.dir, "out")))


class DryRunTellsTheRealStory(RenameTest):
    # (name, files, -f= list or None, FROM, TO, a bind mount "b" of "a",
    # the real run's exit code with -s)
    CASES = [
        ("a new name too long", {"foo.c": "int foo;\n"}, None, "foo", "x" * 254, False, 3),
        ("a list naming the new name", {"foo.c": "int foo;\n"}, "foo.c\nbar.c\n", "foo", "bar",
         False, 0),
        ("a list naming the old name twice", {"foo.c": "int foo;\n"}, "foo.c\nfoo.c\n", "foo",
         "bar", False, 3),
        ("a list renaming a new name again", {"foo.c": "", "bar.c": "x"},
         "foo.c\nbaz.c\nbar.c\nbaz.c\n", "foo", "baz", False, 2),
        ("a name another rename took", {"no.c": "", "on.c": ""}, None, "-w o", "n", False, 3),
        ("one folder under two paths", {"a/foo.c": "int foo;\n", "a/foo/x.c": "foo\n"}, None,
         "foo", "qux", True, 0),
    ]

    def run_twins(self, case, files, listed, args, bind):
        """(exit code, lines) of the dry run and of the real run, each in
        its own copy of the tree, with the copy's path shown as TOP."""
        results = []
        for dry in (["-n"], []):
            top = os.path.join(self.dir, case, "dry" if dry else "real")
            for rel, data in files.items():
                self.write(os.path.join(top, rel), data)
            unmount = lambda: None
            if bind:
                unmount = harness.bind_mount(self, os.path.join(top, "a"),
                                             os.path.join(top, "b"))
            extra = ["-f=-"] if listed is not None else []
            try:
                out, code = self.tesvo("-r", "-s", *dry, *extra, *args, cwd=top,
                                       input=(listed or "").encode())
            finally:
                unmount()
            out = out.replace(harness.shown(top).encode(), b"TOP")
            results.append((code, re.sub(rb"(?m)^would (replace|rename)", lambda m: {
                b"replace": b"replaced", b"rename": b"renamed"}[m.group(1)], out)))
        return results

    def test_dry_run_prints_the_real_runs_lines_and_code(self):
        for number, (name, files, listed, old, new, bind, code) in enumerate(self.CASES):
            if bind and harness.WINDOWS:
                continue
            with self.subTest(name):
                dry, real = self.run_twins(str(number), files, listed, old.split() + [new],
                                           bind)
                self.assertEqual(real, dry)
                self.assertEqual(code, real[0])
                if name.startswith("a new name") and not harness.WINDOWS:
                    self.assertIn(b"File name too long : ", real[1])

    @unittest.skipIf(harness.WINDOWS, "POSIX mounts")
    def test_one_folder_under_two_paths_is_one_in_the_dry_run(self):
        # The second path shows the folder as the renames left it, however
        # far the workers had read ahead: one worker reads nothing ahead.
        for workers in ["-j=1", "-j=4"]:
            with self.subTest(workers):
                dry, real = self.run_twins("t" + workers, {"a/foo.c": "int foo;\n"}, None,
                                           [workers, "foo", "qux"], True)
                self.assertEqual((0, lines(MASK_LINE, "TOP", "TOP/a", "replaced: TOP/a/foo.c",
                                           "renamed: TOP/a/foo.c -> TOP/a/qux.c", "TOP/b",
                                           "replaced 1 files.", "renamed 1 names.")), real)
                self.assertEqual(real, dry)


class Patch(preview.PreviewTest):
    def test_dry_run_patch_makes_the_real_tree(self):
        base = os.path.join(self.dir, "base")
        files = {
            "old.c": b"old\n", "keep.c": b"x old y\n",
            "old/old.h": b"int old;\n", "old/README": b"old\n", "old/sub/x.c": b"x\n",
            "old/old/old.inc": b"old\nold\n", "old/old/old.c": b"a\n", "old/old/new.c": b"b\n",
            "old/empty.c": b"", "old y/old z.c": b"old\n",
        }
        for rel, data in files.items():
            path = os.path.join(base, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        work = os.path.join(self.dir, "work")
        preview.copy_tree(base, work)
        if harness.WINDOWS:
            preview.settle(work)
        before = preview.snapshot(work)
        dry = self.run_ok("-r", "-n", "-d", "old", "new", cwd=work)
        self.assertEqual(before, preview.snapshot(work))
        real = self.run_ok("-r", "-d", "old", "new", cwd=work)
        self.assertEqual(re.sub(rb"(?m)^would (replace|rename)",
                                lambda m: {b"replace": b"replaced",
                                           b"rename": b"renamed"}[m.group(1)], dry), real)
        result = preview.contents(work)
        self.assertIn("new/new/new.inc", result)
        self.assertIn("new/new/old.c", result)  # its new name was taken
        self.assertIn("new y/new z.c", result)
        self.assertEqual((b"new\n", b"old\n"), (result["new.c"], result["new/README"]))
        self.assert_patch_gives(dry, base, result)

    def test_patches_of_random_trees_make_the_real_tree(self):
        # Files to rename, files with content to change, both, and files
        # that only a renamed folder moves, in every order the walk meets
        # them; a new name that is taken is left alone in both runs.
        rng = random.Random(28)
        folders = ["", "foo/", "sub/", "foo/sub/", "sub/foo/", "foo_x/"]
        stems = ["foo", "z", "foo_x", "a", "bar", "zfoo", "x.foo", "bar_x"]
        exts = [".c", ".h", ".txt", ".inc"]
        datas = [b"", b"x\n", b"foo\n", b"int foo;\nint y;\n", b"a\nb\nfoo\nc\nd\ne\nf\n",
                 b"bar foo\n"]
        for tree in range(20 if harness.WINDOWS else 150):
            with self.subTest(tree=tree):
                files = {"foo.c" if rng.random() < 0.5 else "z.c": rng.choice(datas[2:])}
                for _ in range(rng.randint(1, 7)):
                    files[rng.choice(folders) + rng.choice(stems) + rng.choice(exts)] = \
                        rng.choice(datas)
                top = os.path.join(self.dir, "t%d" % tree)
                base = os.path.join(top, "base")
                for rel, data in files.items():
                    self.write(os.path.join(base, rel), data)
                work = os.path.join(top, "work")
                preview.copy_tree(base, work)
                args = ["-r", "-w"] if rng.random() < 0.3 else ["-r"]
                dry, dry_code = self.tesvo(*args, "-s", "-n", "-d", "foo", "bar", cwd=work)
                real, real_code = self.tesvo(*args, "-s", "-d", "foo", "bar", cwd=work)
                self.assertEqual((dry_code, re.sub(
                    rb"(?m)^would (replace|rename)",
                    lambda m: {b"replace": b"replaced", b"rename": b"renamed"}[m.group(1)],
                    dry)), (real_code, real))
                self.assert_patch_gives(dry, base, preview.contents(work),
                                        name="t%d.patch" % tree)
                for made in (top, os.path.join(self.dir, "by_patch"),
                             os.path.join(self.dir, "by_git")):
                    shutil.rmtree(made, ignore_errors=True)


if __name__ == "__main__":
    harness.main()
