"""What only the Windows build shows: "\\" paths, CRLF output, the system's
texts for locked and refused files, case-insensitive masks, drive roots,
hidden files.

Runs against tesvo.exe under Wine; other Windows processes under the same
Wine (tests/holdfile.cc, Wine's own attrib and cmd) play the other programs.
"""
import itertools
import json
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import join, lines, shown

MASK_LINE = "file mask: *.c;*.cpp;*.h;*.asm;*.inc;"
HOLDFILE = os.path.join(os.path.dirname(harness.EXE), "holdfile.exe")
PREFIX = harness.RUNNER[1] if len(harness.RUNNER) > 1 else None

ERROR_ACCESS_DENIED = 5
ERROR_SHARING_VIOLATION = 32
ERROR_INVALID_NAME = 123
ERROR_ALREADY_EXISTS = 183
ERROR_SHUTDOWN_IN_PROGRESS = 1115
ERROR_CANT_RESOLVE_FILENAME = 1921


def wine(*args, **kwargs):
    """Runs a Windows program under the tool's Wine."""
    return subprocess.run(harness.RUNNER + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=300, check=True,
                          **kwargs).stdout


def system_text(code):
    """The system's text for an error code, as FormatMessageA gives it."""
    return wine(HOLDFILE, "--text", str(code))


def windows_path(*parts):
    """The Windows path of a POSIX path under Wine's drive Z:."""
    return "Z:" + os.path.join(*parts).replace("/", "\\")


def release(proc):
    """Ends a holdfile process: its standard input ends."""
    if proc.stdin.closed:
        return
    proc.stdin.close()
    proc.wait(timeout=60)
    proc.stdout.close()


def short_name(folder, name=None):
    """The short name Wine gives `name` in `folder` (without a name: the one
    entry there that has a short name), as "dir /x" shows it."""
    out = wine("cmd", "/c", "dir", "/x", windows_path(folder))
    found = []
    for row in out.split(b"\r\n"):
        fields = row.split()
        if len(fields) >= 6 and b"~" in fields[-2] and fields[-1] not in (b".", b".."):
            if name is None or fields[-1] == name.encode():
                found.append(fields[-2].decode())
    if len(found) != 1:
        raise AssertionError("no one short name for %s in %r" % (name, out))
    return found[0]


def on_console(args, cwd):
    """What a Windows program writes to a console: under Wine, a terminal
    (here a pseudo-terminal), in UTF-8, without Wine's cursor controls."""
    main, side = pty.openpty()
    proc = subprocess.Popen(harness.RUNNER + args, cwd=cwd, stdin=side, stdout=side,
                            stderr=subprocess.DEVNULL, env=dict(os.environ, LANG="C.UTF-8"))
    os.close(side)
    # Until the program has ended and its console has been quiet for a
    # while: Wine's console host draws after it, and a wineserver it
    # started may hold the terminal open for longer.
    seen = b""
    deadline = time.monotonic() + 300
    quiet = 0
    while time.monotonic() < deadline:
        if not select.select([main], [], [], 0.2)[0]:
            quiet = quiet + 1 if proc.poll() is not None else 0
            if quiet >= 10:
                break
            continue
        quiet = 0
        try:
            got = os.read(main, 65536)
        except OSError:  # the other side is closed
            break
        if not got:
            break
        seen += got
    os.close(main)
    proc.wait(timeout=60)
    # Wine draws a blank as "cursor forward".
    seen = re.sub(rb"\x1b\[(\d*)C", lambda m: b" " * int(m.group(1) or 1), seen)
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", seen)


def not_checkable(why):
    return unittest.skip("not checkable under Wine: " + why)


@unittest.skipUnless(harness.WINDOWS, "Windows build only")
class WindowsTest(harness.TempDirTest):
    def error(self, code, *parts):
        # The text keeps its own CRLF, which the text-mode stream turns
        # into CR CR LF; the path then starts the next line.
        return system_text(code) + b" : " + self.root(*parts).encode("latin-1")

    def assertFolderLines(self, out, files, count, mask_line=MASK_LINE):
        """`out` is the run over the temporary folder alone, with the lines
        `files` in any order (the platform's listing order)."""
        for order in itertools.permutations(files):
            if out == lines(mask_line, self.root(), *order, "replaced %d files." % count):
                return
        self.fail("%r is not the folder line and, in some order, %r" % (out, files))


class Output(WindowsTest):
    def test_backslash_paths_under_z_and_crlf_lines(self):
        self.write("a.c", "old")
        self.write("sub/deeper/b.h", "old")
        out = self.run_ok("old", "new")
        self.assertEqual(lines(MASK_LINE, self.root(), self.replaced("a.c"),
                               self.root("sub"), self.root("sub", "deeper"),
                               self.replaced("sub", "deeper", "b.h"),
                               "replaced 2 files."), out)
        self.assertIn(b"\r\nZ:\\", out)
        self.assertNotIn(b"/", out.replace(b"\r\n", b""))

    def test_file_bytes_pass_the_text_mode_untouched(self):
        # CR LF, lone LF and CR, Ctrl-Z and zero bytes are text-mode
        # trouble; the files are read and written as bytes.
        data = b"old\r\nold\nold\rx\x1aold\x00old\r\n\x1a"
        self.write("crlf.c", data)
        self.run_ok("old", "new")
        self.assertEqual(data.replace(b"old", b"new"), self.read("crlf.c"))

    def test_drive_root_is_shown_without_its_backslash(self):
        if PREFIX is None:
            self.skipTest("no Wine prefix given")
        drive = None
        for letter in "tuvwxy":
            link = os.path.join(PREFIX, "dosdevices", letter + ":")
            if not os.path.lexists(link):
                drive = letter.upper()
                break
        if drive is None:
            self.skipTest("no free drive letter")
        os.symlink(self.dir, link)
        self.addCleanup(os.remove, link)
        self.write("a.c", "old")
        self.write("src/b.c", "old")
        out = wine("cmd", "/c", "cd /d %s:\\ && %s old new"
                   % (drive, windows_path(harness.EXE)))
        self.assertEqual(lines(MASK_LINE, drive + ":", "replaced: %s:\\a.c" % drive,
                               drive + ":\\src", "replaced: %s:\\src\\b.c" % drive,
                               "replaced 2 files."), out)


class Names(WindowsTest):
    """Names travel as the wide names; a line shows each character the code
    page (1252 here) holds as itself and "?" for the others."""

    def test_names_the_code_page_cannot_show_are_rewritten_and_marked(self):
        # No ANSI code page holds the emoji; 1252 has no CJK.  The two CJK
        # names look alike in the lines and are still two files.
        for rel in ["\U0001F600.c", "\u4e2d\u6587/b.c", "\u4e2d.c", "\u6587.c", "a.c"]:
            self.write(rel, "old")
        out = self.run_ok("old", "new", env=dict(os.environ, LANG="C.UTF-8"))
        rows = out.split(b"\r\n")
        self.assertIn(self.replaced("a.c").encode(), rows)
        self.assertEqual(3, rows.count(self.replaced("?.c").encode()), out)
        self.assertIn(self.root("??").encode(), rows)
        self.assertIn(self.replaced("??", "b.c").encode(), rows)
        self.assertTrue(out.endswith(lines("replaced 5 files.")), out)
        for rel in ["\U0001F600.c", "\u4e2d\u6587/b.c", "\u4e2d.c", "\u6587.c", "a.c"]:
            self.assertEqual(b"new", self.read(rel), rel)

    def test_start_folder_the_code_page_cannot_show_is_walked(self):
        # One letter outside the code page (its short name is longer than
        # itself), a longer name, and one the code page holds.  Redirected,
        # the start folder shows the short name, which opens it; a console
        # shows every name as it is.
        for i, folder in enumerate(["\u0142", "po\u0142ka", "\u4e2d\u6587", "\u00e9t\u00e9"]):
            with self.subTest(folder=folder):
                rel = "%d/%s/a.c" % (i, folder)
                self.write(rel, "old")
                cwd = os.path.join(self.dir, str(i), folder)
                out, code = self.tesvo("old", "new", cwd=cwd, env=dict(os.environ, LANG="C.UTF-8"))
                self.assertEqual(0, code, out)
                held = folder.encode("cp1252", "replace").decode("cp1252") == folder
                start = self.root(str(i), folder if held else short_name(os.path.dirname(cwd)))
                self.assertEqual(lines(MASK_LINE, start, "replaced: " + start + "\\a.c",
                                       "replaced 1 files."), out)
                self.assertEqual(b"new", self.read(rel))
                self.write(rel, "old")
                seen = on_console([harness.EXE, "old", "new"], cwd)
                self.assertIn(("replaced: " + self.root(str(i), folder) + "\\a.c").encode(), seen)
                self.assertEqual(b"new", self.read(rel))

    def test_name_the_code_page_maps_to_another_name_opens_the_listed_file(self):
        # Under code page 1252 "połka.c" best-fits to "polka.c", which is
        # another file here.  Each is rewritten once, through its own name.
        self.write("po\u0142ka.c", "old")
        self.write("polka.c", "old")
        out = self.run_ok("-w", "old", "oldold", env=dict(os.environ, LANG="C.UTF-8"))
        self.assertEqual(b"oldold", self.read("po\u0142ka.c"))
        self.assertEqual(b"oldold", self.read("polka.c"))
        self.assertFolderLines(out, [self.replaced("polka.c"), self.replaced("po?ka.c")], 2)

class CommandLine(WindowsTest):
    def test_an_argument_outside_the_code_page_is_refused_by_name(self):
        # Best fit would make "połka" "polka", another word.
        self.write("a.c", "polka old")
        self.write("list.txt", "a.c\n")
        env = dict(os.environ, LANG="C.UTF-8")
        for args, named in [(["po\u0142ka", "X"], "po?ka"),
                            (["old", "\u4e2d"], "?"),
                            (["-m=*\u0142.c", "old", "new"], "-m=*?.c"),
                            (["-x=\u0142", "old", "new"], "-x=?"),
                            (["-f=\u0142.txt", "old", "new"], "-f=?.txt")]:
            with self.subTest(args=args):
                out, code = self.tesvo(*args, env=env)
                self.assertEqual(1, code, out)
                self.assertTrue(out.startswith(lines(
                    "Error-argument outside the code page : " + named, "tesvo.exe ver.1.01")),
                    out)
                self.assertEqual(b"polka old", self.read("a.c"))

    def test_an_argument_in_the_code_page_is_taken_in_its_bytes(self):
        self.write("a.c", "x \xe9t\xe9 y".encode("latin-1"))
        self.write("\u00e9.txt", "a.c\n")
        self.run_ok("-f=\u00e9.txt", "\u00e9t\u00e9", "ete", env=dict(os.environ, LANG="C.UTF-8"))
        self.assertEqual(b"x ete y", self.read("a.c"))


class FileLists(WindowsTest):
    NAMES = ["\u00e9t\u00e9.c", "po\u0142ka.c", "\u4e2d.c"]

    def test_entries_in_utf8_in_the_code_page_and_by_short_name(self):
        env = dict(os.environ, LANG="C.UTF-8")
        for rel in self.NAMES + ["stra\u00dfe/a.c"]:
            self.write(rel, "old")
        short = short_name(self.dir, "polka.c")  # best fit of "połka.c" in the listing
        utf8 = "\n".join(self.NAMES + [windows_path(self.dir, "stra\u00dfe", "a.c")])
        cases = [
            # What git writes: UTF-8, here with an absolute path too.
            (utf8.encode() + b"\n", self.NAMES + ["stra\u00dfe/a.c"]),
            # With the mark Notepad puts in front.
            (b"\xef\xbb\xbf" + "\u00e9t\u00e9.c\r\n".encode(), ["\u00e9t\u00e9.c"]),
            # The ANSI code page: "\xe9" alone is no UTF-8.
            (b"\xe9t\xe9.c\n", ["\u00e9t\u00e9.c"]),
            (short.encode() + b"\n", ["po\u0142ka.c"]),
        ]
        self.addCleanup(os.remove, self.dir + ".list")
        for listed, changed in cases:
            with self.subTest(listed=listed):
                for rel in self.NAMES + ["stra\u00dfe/a.c"]:
                    self.write(rel, "old")
                with open(self.dir + ".list", "wb") as f:
                    f.write(listed)
                out = self.run_ok("-f=" + windows_path(self.dir + ".list"), "old", "new",
                                  env=env)
                self.assertTrue(out.endswith(lines("replaced %d files." % len(changed))), out)
                for rel in self.NAMES + ["stra\u00dfe/a.c"]:
                    self.assertEqual(b"new" if rel in changed else b"old", self.read(rel), rel)


    def test_a_short_name_listed_is_shown_diffed_and_renamed_by_its_long_name(self):
        self.write("sub_folder/foo_longname.c", "foo\n")
        folder = short_name(self.dir, "sub_folder")
        listed = folder + "\\" + short_name(os.path.join(self.dir, "sub_folder"),
                                              "foo_longname.c")
        self.assertNotIn("longname", listed)
        patch = self.run_ok("-f=-", "-r", "-w", "-n", "-d", "foo", "bar", input=listed.encode())
        self.assertIn(b"diff --git a/sub_folder/foo_longname.c b/sub_folder/bar_longname.c\n",
                      patch)
        out = self.run_ok("-f=-", "-r", "-w", "foo", "bar", input=listed.encode())
        self.assertEqual(lines(MASK_LINE, self.replaced("sub_folder", "foo_longname.c"),
                               "renamed: %s -> %s" % (self.root("sub_folder", "foo_longname.c"),
                                                      self.root("sub_folder", "bar_longname.c")),
                               "replaced 1 files.", "renamed 1 names."), out)
        self.assertEqual(["bar_longname.c"], os.listdir(os.path.join(self.dir, "sub_folder")))
        self.assertEqual(b"bar\n", self.read("sub_folder/bar_longname.c"))


class DiffHeaders(WindowsTest):
    def test_headers_are_utf8_so_that_patch_and_git_apply_find_the_files(self):
        # "\xe9" in 1252, "\u0142" outside it, a folder with "\xdf".
        rels = ["\u00e9t\u00e9.c", "po\u0142ka.c", "stra\u00dfe/a.c"]
        for rel in rels:
            self.write(rel, "x old y\n")
        out = self.run_ok("-n", "-d", "old", "new", env=dict(os.environ, LANG="C.UTF-8"))
        for rel in rels:
            self.assertIn(("--- a/" + rel + "\n+++ b/" + rel + "\n").encode(), out)
            self.assertEqual(b"x old y\n", self.read(rel), rel)
        patch_file = self.dir + ".patch"  # outside the tree it changes
        self.addCleanup(os.remove, patch_file)
        with open(patch_file, "wb") as f:
            f.write(out)
        for tool in (["patch", "-p1", "-s", "--no-backup-if-mismatch", "-i", patch_file],
                     ["git", "apply", patch_file]):
            with self.subTest(tool=tool[0]):
                for rel in rels:
                    self.write(rel, "x old y\n")
                env = dict(os.environ, GIT_CEILING_DIRECTORIES=os.path.dirname(self.dir))
                proc = subprocess.run(tool, cwd=self.dir, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, env=env)
                self.assertEqual(0, proc.returncode, proc.stdout)
                for rel in rels:
                    self.assertEqual(b"x new y\n", self.read(rel), rel)


class Renames(WindowsTest):
    def test_rename_and_a_clash_with_the_systems_text(self):
        self.write("old.c", "old")
        self.write("d/old.c", "x")
        self.write("d/NEW.c", "y")
        out, code = self.tesvo("-r", "-s", "old", "new")
        self.assertEqual(3, code)
        self.assertEqual(
            lines(MASK_LINE, self.root(), self.replaced("old.c"),
                  "renamed: %s -> %s" % (self.root("old.c"), self.root("new.c")),
                  self.root("d"), self.error(ERROR_ALREADY_EXISTS, "d", "old.c"),
                  "replaced 1 files.", "renamed 1 names."), out)
        self.assertEqual(["d", "new.c"], sorted(os.listdir(self.dir)))
        self.assertEqual(["NEW.c", "old.c"], sorted(os.listdir(os.path.join(self.dir, "d"))))

    def test_names_windows_reserves_are_left_alone(self):
        # A device name, a name ending in a dot or a blank.
        for to in ("aux", "new.", "new "):
            with self.subTest(to=to):
                top = os.path.join(self.dir, "t")
                subprocess.run(["rm", "-rf", top], check=True)
                os.makedirs(os.path.join(top, "old"))
                out, code = self.tesvo("-r", "-s", "old", to, cwd=top)
                path = windows_path(top, "old")
                self.assertEqual((3, lines(MASK_LINE, windows_path(top), path,
                                           system_text(ERROR_INVALID_NAME) + b" : " +
                                           path.encode(), "replaced 0 files.",
                                           "renamed 0 names.")), (code, out))
                self.assertEqual(["old"], os.listdir(top))

    def test_a_to_no_windows_name_can_hold_is_a_command_line_error(self):
        self.write("old.c", "old")
        for to in ("a:b", "a*", "a\tb", 'a"b', "a|b"):
            with self.subTest(to=to):
                out, code = self.tesvo("-r", "old", to)
                self.assertEqual(1, code)
                self.assertTrue(out.startswith(lines(
                    "Error-TO holds a byte that no name can hold : " + to)), out)
                self.assertEqual(b"old", self.read("old.c"))


class NamesMeetPairsAsUtf8(WindowsTest):
    """Names are matched as the UTF-8 the walk carries, whatever the code
    page: typed pairs come in the code page, a table's bytes as UTF-8."""

    def code_page_932(self):
        """The environment of a run under code page 932 (Wine takes it from
        a Japanese locale, compiled here for the test)."""
        place = self.dir + "-locale"
        os.mkdir(place)
        self.addCleanup(subprocess.run, ["rm", "-rf", place])
        subprocess.run(["localedef", "-i", "ja_JP", "-f", "UTF-8",
                        os.path.join(place, "ja_JP.UTF-8")], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
        return dict(env, LOCPATH=place, LANG="ja_JP.UTF-8")

    def test_a_trail_byte_is_no_letter_of_a_name(self):
        # "デ" is 0x83 0x66 in code page 932: 0x66 is "f".
        self.write("デoo.c", "x")
        self.write("foo.c", "x")
        out = self.run_ok("-r", "foo", "bar", env=self.code_page_932())
        self.assertEqual(["bar.c", "デoo.c"], sorted(os.listdir(self.dir)))
        self.assertIn(b"renamed 1 names.", out)

    def test_a_utf8_table_renames_names_in_utf8(self):
        table = "old_api\tpo\u0142ka_api\ncaf\u00e9\tcoffee\npo\u0142ka\tshelf\n"
        self.write("old_api.h", "old_api")
        self.write("caf\u00e9.c", "x")
        self.write("po\u0142ka.c", "x")
        out = self.run_ok("-r", "-p=-", input=table.encode(), env=dict(os.environ, LANG="C.UTF-8"))
        self.assertEqual(["coffee.c", "po\u0142ka_api.h", "shelf.c"], sorted(os.listdir(self.dir)))
        self.assertEqual("po\u0142ka_api".encode(), self.read("po\u0142ka_api.h"))
        self.assertIn(b"renamed 3 names.", out)

    def test_a_table_in_the_code_page_renames_names_too(self):
        self.write("caf\u00e9.c", "x")
        self.run_ok("-r", "-p=-", input=b"caf\xe9\tcoffee\n", env=dict(os.environ, LANG="C.UTF-8"))
        self.assertEqual(["coffee.c"], os.listdir(self.dir))

    def test_a_utf8_device_name_is_caught(self):
        self.write("x.c", "")
        out, code = self.tesvo("-r", "-s", "-p=-", input="x\tcom\u00b2\n".encode(),
                               env=dict(os.environ, LANG="C.UTF-8"))
        self.assertEqual(3, code, out)
        self.assertIn(lines(self.error(ERROR_INVALID_NAME, "x.c")), out)
        self.assertEqual(["x.c"], os.listdir(self.dir))


class Masks(WindowsTest):
    def test_patterns_match_without_regard_to_case(self):
        cases = [
            ([], ["a.c", "B.C", "c.Cpp", "D.H"], MASK_LINE),
            (["-m=*.TXT"], ["e.txt", "F.TXT"], "file mask: *.TXT;"),
            (["-m=?.c"], ["a.c", "B.C"], "file mask: ?.c;"),
        ]
        for options, want, mask_line in cases:
            with self.subTest(options=options):
                for rel in ["a.c", "B.C", "c.Cpp", "D.H", "e.txt", "F.TXT", "g.cc"]:
                    self.write(rel, "old")
                out = self.run_ok(*options, "old", "new")
                self.assertFolderLines(out, [self.replaced(n) for n in want], len(want),
                                       mask_line)


class RefusedFiles(WindowsTest):
    def hold(self, rel, share):
        """Has another Windows process hold `rel` open; returns it."""
        proc = subprocess.Popen(harness.RUNNER + [HOLDFILE, windows_path(self.dir, rel),
                                                  str(share)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(release, proc)
        self.assertEqual(b"held", proc.stdout.readline().strip())
        return proc

    def test_file_held_by_another_windows_process_gives_the_sharing_violation(self):
        # Whatever the holder lets others do, the exclusive open is refused.
        for share in [0, 7]:  # none; read, write and delete
            with self.subTest(share=share):
                self.write("held.c", "old")
                self.write("other.c", "old")
                holder = self.hold("held.c", share)
                out = self.run_ok("old", "new")
                release(holder)
                self.assertFolderLines(out, [self.error(ERROR_SHARING_VIOLATION, "held.c"),
                                             self.replaced("other.c")], 1)
                self.assertEqual(b"old", self.read("held.c"))

    def test_read_only_file_gives_the_access_error(self):
        # Refused by its attribute too: Wine run as root would open it.
        self.write("ro.c", "no match")  # refused before it is read
        wine("attrib", "+r", windows_path(self.dir, "ro.c"))
        self.expect_access_error("ro.c", b"no match")

    def test_file_the_system_will_not_open_for_writing_gives_the_access_error(self):
        # An immutable file refuses even root, so this runs where the
        # read-only case cannot.
        path = self.write("locked.c", "old")
        try:
            refused = subprocess.run(["chattr", "+i", path],
                                     stderr=subprocess.DEVNULL).returncode != 0
        except FileNotFoundError:
            self.skipTest("no chattr here (e2fsprogs)")
        if refused:
            self.skipTest("chattr +i refused here")
        try:
            self.expect_access_error("locked.c", b"old")
        finally:
            # Before the temporary folder goes, which tearDown does.
            subprocess.run(["chattr", "-i", path], check=True)

    def expect_access_error(self, rel, content):
        self.write("other.c", "old")
        out = self.run_ok("old", "new")
        self.assertFolderLines(out, [self.error(ERROR_ACCESS_DENIED, rel),
                                     self.replaced("other.c")], 1)
        self.assertEqual(content, self.read(rel))

    @not_checkable("folders never show the archive bit, so none is handed "
                   "to the rewrite (the open of a folder is in the unit tests)")
    def test_archived_folder_named_like_a_pattern_gives_the_access_error(self):
        pass

    def test_device_names_are_refused_not_opened(self):
        # Linux trees hold files such as aux.c; on Windows the name reaches
        # a device, which must be neither read nor written.  A fourth
        # letter after COM or LPT makes an ordinary name.
        devices = ["aux.c", "com1.c", "nul.c", "COM0.h", "lpt\u00b9.c"]
        files = ["comm.c", "COMP.h", "coma.c", "lpt_.c"]
        for rel in devices + files:
            self.write(rel, "old")
        out = self.run_ok("old", "new", env=dict(os.environ, LANG="C.UTF-8"))
        # Each line once, in the listing's order.
        self.assertTrue(out.startswith(lines(MASK_LINE, self.root())), out)
        self.assertTrue(out.endswith(lines("replaced %d files." % len(files))), out)
        rows = lambda text: sorted(text.replace(b"\r\r\n : ", b" : ").split(b"\r\n"))
        self.assertEqual(rows(lines(*[self.error(ERROR_INVALID_NAME, rel) for rel in devices],
                                    *[self.replaced(rel) for rel in files],
                                    MASK_LINE, self.root(), "replaced %d files." % len(files))),
                         rows(out))
        for rel in devices:
            self.assertEqual(b"old", self.read(rel), rel)
        for rel in files:
            self.assertEqual(b"new", self.read(rel), rel)

    @not_checkable("no sharing violation against a native Linux process")
    def test_file_held_by_a_linux_process(self):
        pass


# Flips each named file of a folder between a regular file holding "old"
# and a link to a chain that leads outside, for at most a few minutes.
RACER = r"""
import os, sys, time
top, chain, names = sys.argv[1], sys.argv[2], sys.argv[3:]
aside = os.path.join(top, ".flip")
ends = time.monotonic() + 300
while time.monotonic() < ends:
    for name in names:
        os.symlink(chain, aside)
        os.rename(aside, os.path.join(top, name))
        with open(aside, "wb") as f:
            f.write(b"old")
        os.rename(aside, os.path.join(top, name))
"""


class Attributes(WindowsTest):
    def test_hidden_file_with_archive_bit_is_rewritten(self):
        self.write("h.c", "old")
        wine("attrib", "+h", windows_path(self.dir, "h.c"))
        out = self.run_ok("old", "new")
        self.assertEqual(lines(MASK_LINE, self.root(), self.replaced("h.c"),
                               "replaced 1 files."), out)

    @not_checkable("every file shows the archive bit, so a read-only file "
                   "without it cannot be made")
    def test_file_without_archive_bit_is_skipped_by_attribute(self):
        pass



class Links(WindowsTest):
    """Unix links as Wine shows them: a folder link with the reparse bit
    and no tag, a file link as a plain file that Wine follows on the open."""

    def outside(self):
        top = tempfile.TemporaryDirectory(prefix="tesvo-outside-")
        self.addCleanup(top.cleanup)
        with open(os.path.join(top.name, "x.c"), "wb") as f:
            f.write(b"old")
        return top.name

    def test_link_to_a_folder_outside_is_not_walked(self):
        outside = self.outside()
        self.write("a.c", "old")
        os.symlink(outside, os.path.join(self.dir, "out"))
        os.symlink(outside, os.path.join(self.dir, "out.c"))
        out = self.run_ok("old", "new")
        self.assertEqual(lines(MASK_LINE, self.root(), "skip file by attribute : out.c",
                               self.replaced("a.c"), "replaced 1 files."), out)
        with open(os.path.join(outside, "x.c"), "rb") as f:
            self.assertEqual(b"old", f.read())

    def test_link_to_a_file_is_refused_after_the_open(self):
        outside = self.outside()
        self.write("a.c", "old")
        os.symlink(os.path.join(outside, "x.c"), os.path.join(self.dir, "away.c"))
        os.symlink("a.c", os.path.join(self.dir, "same.c"))
        out = self.run_ok("-w", "old", "oldold")
        self.assertFolderLines(out, [self.replaced("a.c"),
                                     self.error(ERROR_CANT_RESOLVE_FILENAME, "away.c"),
                                     self.error(ERROR_CANT_RESOLVE_FILENAME, "same.c")], 1)
        with open(os.path.join(outside, "x.c"), "rb") as f:
            self.assertEqual(b"old", f.read())
        self.assertEqual(b"oldold", self.read("a.c"))


    def test_a_file_flipped_to_a_chain_of_links_never_writes_outside(self):
        # A racer swaps each file for a chain of links to a file outside and
        # back, while runs go over the tree.  Wine works out a handle's path
        # after its open followed the links, which the place check alone
        # may take for the entry; the identity of the listing is never the
        # outside file's.
        outside = self.dir + "-outside"
        os.mkdir(outside)
        self.addCleanup(subprocess.run, ["rm", "-rf", outside])
        target = os.path.join(outside, "target.c")
        with open(target, "wb") as f:
            f.write(b"old")
        chain = target
        for i in range(30):
            link = os.path.join(outside, "l%02d" % i)
            os.symlink(chain, link)
            chain = link
        names = ["f%d.c" % i for i in range(8)]
        for name in names:
            self.write(name, "old")
        racer = subprocess.Popen([sys.executable, "-c", RACER, self.dir, chain] + names)
        try:
            for _ in range(40):
                self.tesvo("-j=4", "old", "new")
                with open(target, "rb") as f:
                    self.assertEqual(b"old", f.read())
        finally:
            racer.kill()
            racer.wait()

    def test_link_to_a_name_that_differs_in_case_alone_is_refused(self):
        # Windows compares names without case; the link is still a link.
        self.write("a.c", "old")
        os.symlink("a.c", os.path.join(self.dir, "A.c"))
        self.write("sub/b.h", "old")
        os.symlink("b.h", os.path.join(self.dir, "sub", "B.H"))
        out = self.run_ok("-w", "old", "oldold")
        rows = out.split(b"\r\n")
        for rel in (["A.c"], ["sub", "B.H"]):
            self.assertIn(b" : " + self.root(*rel).encode(), rows, out)
        self.assertIn(self.replaced("a.c").encode(), rows)
        self.assertIn(self.replaced("sub", "b.h").encode(), rows)
        self.assertTrue(out.endswith(lines("replaced 2 files.")), out)
        self.assertEqual(b"oldold", self.read("a.c"))
        self.assertEqual(b"oldold", self.read("sub/b.h"))

    def test_names_ending_in_a_dot_or_a_blank_each_get_their_line(self):
        # Legal on NTFS, where they are rewritten.  Wine's final path drops
        # the dot or the blank, so there they get the error line and stay
        # as they were: never another file in their place.
        for rel in ["d.c.", "e.c "]:
            self.write(rel, "old")
        self.write("d.c", "other")
        out = self.run_ok("-m=*", "old", "new")
        rows = out.split(b"\r\n")
        for rel in ["d.c.", "e.c "]:
            if self.replaced(rel).encode() in rows:
                self.assertEqual(b"new", self.read(rel), rel)
            else:
                self.assertIn(b" : " + self.root(rel).encode(), rows, out)
                self.assertEqual(b"old", self.read(rel), rel)
        self.assertEqual(b"other", self.read("d.c"))


# Lines for the scripts below, which run inside a private mount namespace:
# `mount` reports a refused mount and stops; a wineserver of their own (the
# running one would not see the mounts) serves the prefix, whose registry
# files are covered by copies so that nothing of the run is saved into them.
PRIVATE_WINE = r"""
def mount(*args):
    r = subprocess.run(["mount"] + list(args), capture_output=True)
    if r.returncode != 0:
        print(json.dumps({"refused": r.stderr.decode(errors="replace")}))
        sys.exit(0)
# The prefix names the folder of its server's socket.
try:
    with open(os.path.join(prefix, "wineserver")) as f:
        server = os.path.join("/tmp", f.read().strip())
except OSError as e:
    print(json.dumps({"refused": "no server folder named: %s" % e}))
    sys.exit(0)
if os.path.isdir(server):
    mount("-t", "tmpfs", "-o", "mode=0700", "tmpfs", server)
for name in os.listdir(prefix):
    if name.endswith(".reg"):
        shutil.copy(os.path.join(prefix, name), os.path.join(scratch, name))
        mount("--bind", os.path.join(scratch, name), os.path.join(prefix, name))
"""

INNER_FULL_DISK = r"""
import json, os, shutil, subprocess, sys
runner, exe, top, to, scratch = json.loads(sys.argv[1])
prefix = runner[1]
""" + PRIVATE_WINE + r"""
# A 1 MiB tmpfs holds the files.
mount("-t", "tmpfs", "-o", "size=1m", "tmpfs", top)
""" + harness.FILL_SMALL_DISK + r"""run = subprocess.run(runner + [exe, "-m=grow.c;fits.c", "old", to], cwd=top,
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
files = {n: open(os.path.join(top, n), "rb").read().decode() for n in ("grow.c", "fits.c")}
subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix))
print(json.dumps({"out": run.stdout.decode("latin-1"), "code": run.returncode,
                  "files": files}))
"""


class FullDisk(WindowsTest):
    def test_full_disk_is_reported_and_the_file_put_back(self):
        ERROR_DISK_FULL = 112
        text = system_text(ERROR_DISK_FULL)
        for to, fits in [("older", False), ("o", True)]:
            with self.subTest(to=to):
                top = os.path.join(self.dir, to)
                scratch = os.path.join(self.dir, to + "-registry")
                os.mkdir(top)
                os.mkdir(scratch)
                args = json.dumps([harness.RUNNER, harness.EXE, top, to, scratch])
                result = harness.run_unshared(self, INNER_FULL_DISK, [args],
                                              timeout=300)
                root = shown(top)
                if fits:
                    grow = ("replaced: " + join(root, "grow.c")).encode()
                    self.assertEqual("o " * 40000, result["files"]["grow.c"])
                else:
                    grow = text + b" : " + join(root, "grow.c").encode()
                    self.assertEqual("old " * 40000, result["files"]["grow.c"])
                self.assertEqual(to + "\n" + "x" * 5000, result["files"]["fits.c"])
                self.assertEqual(0, result["code"])
                self.assertEqual(lines("file mask: grow.c;fits.c;", root, grow,
                                       "replaced: " + join(root, "fits.c"),
                                       "replaced %d files." % (2 if fits else 1)),
                                 result["out"].encode("latin-1"))


class Interrupt(WindowsTest):
    def test_ctrl_c_during_a_write_ends_the_run_after_that_file(self):
        # Wine turns SIGINT into the console's Ctrl+C.  The first file is
        # large, so that the signal comes while its one write runs.
        data = b"old " + b"x" * (128 << 20) + b" old"
        first = self.write("a.c", data)
        self.write("b.c", data)
        before = os.stat(first).st_mtime_ns
        # One worker: with more, the second file would be in flight too,
        # and finished, when the signal comes.
        proc = subprocess.Popen(harness.RUNNER + [harness.EXE, "-j=1", "old", "newer"],
                                cwd=self.dir, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        try:
            while os.stat(first).st_mtime_ns == before and proc.poll() is None:
                pass
            if proc.poll() is not None:
                self.skipTest("the run ended before its first write was seen")
            proc.send_signal(signal.SIGINT)
        finally:
            out, _ = proc.communicate(timeout=300)
        if proc.returncode == 0 and self.read("b.c") != data:
            self.skipTest("the signal came after the run's last write")
        # The file being written is finished and its line printed; no other
        # file is started.  STATUS_CONTROL_C_EXIT, as Wine hands it to
        # Linux: its low byte.
        self.assertEqual(0xC000013A & 0xFF, proc.returncode)
        self.assertEqual(lines(MASK_LINE, self.root(), self.replaced("a.c")), out)
        self.assertEqual(data.replace(b"old", b"newer"), self.read("a.c"))
        self.assertEqual(data, self.read("b.c"))


    def test_session_end_waits_for_the_file_being_written(self):
        # A console program hears of a log-off only through a window: the
        # session's end waits until the file being written is whole, and
        # no file is started after it.  Many files, so that the end comes
        # while the run works; a wineserver of its own, so that the end
        # reaches no other test's programs.  One worker in one folder, and
        # several over many folders.
        for jobs, folders in [(1, 0), (4, 30)]:
            with self.subTest(jobs=jobs, folders=folders):
                top = os.path.join(self.dir, "%d-%d" % (jobs, folders))
                os.mkdir(top)
                self.check_session_end(top, jobs, folders)

    def check_session_end(self, top, jobs, folders):
        result = harness.run_unshared(
            self, INNER_SESSION_END,
            [json.dumps([harness.RUNNER, harness.EXE, top, top + "-registry", jobs, folders])],
            timeout=600)
        if result.get("early"):
            self.skipTest("the run ended before its first write was seen")
        contents = result["contents"]
        # Whenever the end came, no file is cut.
        for name, content in contents.items():
            self.assertIn(content, ("old", "new"), name + " was cut")
        if "old" not in contents.values():
            self.skipTest("the run ended before the session did")
        out = result["out"].encode("latin-1")
        root = shown(top)
        self.assertTrue(out.startswith(lines(MASK_LINE, root)), out[:200])
        # Every file rewritten has its line, and no other file is named
        # but one whose write was refused as the session ended.
        rows = set(out.split(b"\r\n"))
        refused = system_text(ERROR_SHUTDOWN_IN_PROGRESS)
        for name, content in contents.items():
            path = join(root, *name.split("/")).encode()
            if content == "new":
                self.assertIn(b"replaced: " + path, rows)
            elif path + b"\r\n" in out:
                self.assertIn(lines(refused + b" : " + path), out)
        self.assertFalse(any(row.startswith(b"replaced ") for row in rows))
        self.assertEqual(0xC000013A & 0xFF, result["code"])


# Runs inside a private mount namespace with a wineserver of its own (see
# PRIVATE_WINE): a run over many files, and the session's end while it
# works.  Each file's content is told as "old", "new" or "cut".
INNER_SESSION_END = r"""
import json, os, shutil, subprocess, sys
runner, exe, top, scratch, jobs, folders = json.loads(sys.argv[1])
prefix = runner[1]
os.mkdir(scratch)
""" + PRIVATE_WINE + r"""data = b"old " + b"x" * (64 << 10) + b" old"
done = data.replace(b"old", b"newer")
names = [("d%02d/" % (i % folders) if folders else "") + "f%04d.c" % i for i in range(1500)]
for name in names:
    os.makedirs(os.path.dirname(os.path.join(top, name)), exist_ok=True)
    with open(os.path.join(top, name), "wb") as f:
        f.write(data)
before = {name: os.stat(os.path.join(top, name)).st_mtime_ns for name in names}
def untouched():
    return all(os.stat(os.path.join(top, n)).st_mtime_ns == t for n, t in before.items())
proc = subprocess.Popen(runner + [exe, "-j=%d" % jobs, "old", "newer"], cwd=top,
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
while untouched() and proc.poll() is None:
    pass
early = proc.poll() is not None
if not early:
    subprocess.run(runner + ["wineboot", "--end-session"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
out, _ = proc.communicate(timeout=300)
def told(name):
    with open(os.path.join(top, name), "rb") as f:
        content = f.read()
    return "old" if content == data else "new" if content == done else "cut"
contents = {name: told(name) for name in names}
subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix))
print(json.dumps({"early": early, "out": out.decode("latin-1"), "contents": contents,
                  "code": proc.returncode}))
"""


class Times(WindowsTest):
    @not_checkable("no stored creation time")
    def test_creation_time_is_put_back(self):
        pass


class LongPaths(WindowsTest):
    NAME = "d" * 39

    def make_deep(self, levels, with_files):
        """`levels` folders below self.dir, with "f.c" at the levels
        `with_files`; returns the relative path of each file."""
        files = []
        fd = os.open(self.dir, os.O_RDONLY)
        for level in range(levels):
            os.mkdir(self.NAME, dir_fd=fd)
            below = os.open(self.NAME, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = below
            if level in with_files:
                f = os.open("f.c", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd)
                os.write(f, b"old")
                os.close(f)
                files.append([self.NAME] * (level + 1) + ["f.c"])
        os.close(fd)
        return files

    def test_folders_deeper_than_max_path_are_walked(self):
        files = self.make_deep(20, [2, 10, 19])
        self.assertGreater(len(self.root(*files[-1])), 260)
        out = self.run_ok("old", "new")
        expected = [MASK_LINE]
        for level in range(21):
            expected.append(self.root(*[self.NAME] * level))
            if level in (3, 11, 20):
                expected.append(self.replaced(*[self.NAME] * level, "f.c"))
        expected.append("replaced 3 files.")
        self.assertEqual(lines(*expected), out)
        for parts in files:
            self.assertEqual(b"new", self.read(os.path.join(*parts)))

    def test_what_cannot_be_reached_gets_an_error_line(self):
        # Wine works on Unix paths, which end at 4096 bytes: what lies
        # deeper is reported, never passed over.
        files = self.make_deep(120, range(0, 120, 10))
        out = self.run_ok("old", "new")
        rows = out.split(b"\r\n")
        failed = [r[3:].decode() for r in rows if r.startswith(b" : ")]
        self.assertTrue(failed, out[-2000:])
        reached = 0
        for parts in files:
            path = self.root(*parts)
            if self.replaced(*parts).encode() in rows:
                reached += 1
            else:
                self.assertTrue(any(path.startswith(f) for f in failed), path)
                # Still the old content, read through the Linux side.
                fd = os.open(self.dir, os.O_RDONLY)
                for name in parts[:-1]:
                    below = os.open(name, os.O_RDONLY, dir_fd=fd)
                    os.close(fd)
                    fd = below
                f = os.open("f.c", os.O_RDONLY, dir_fd=fd)
                self.assertEqual(b"old", os.read(f, 10))
                os.close(f)
                os.close(fd)
        self.assertGreater(reached, 5)
        self.assertLess(reached, len(files))


class StandardOutput(WindowsTest):
    def test_closed_output_reaches_no_file(self):
        names = ["d%d/f%02d.c" % (i % 3, i) for i in range(30)]
        for name in names:
            self.write(name, "old\n")
        proc = subprocess.run(harness.RUNNER + [harness.EXE, "old", "new"], cwd=self.dir,
                              preexec_fn=lambda: os.close(1),
                              stderr=subprocess.DEVNULL, timeout=300)
        self.assertEqual(0, proc.returncode)
        for name in names:
            self.assertEqual(b"new\n", self.read(name), name)


if __name__ == "__main__":
    harness.main()
