"""The command line: options, strings, error lines, usage text, exit codes."""
import os
import subprocess
import sys
import unittest

import harness
from harness import lines

USAGE = (
    "tesvo.exe ver.1.01\n"
    "\tReplace string in whole files under current folder.\n"
    "usage:\n"
    "\t(c:\\)>tesvo [-t] [-m=*.txt;*.html] <string-from> <string-to>\n"
    "\tt : don't change timestamp.(toggle)\n"
    "\tw : don't word serch.(toggle)\n"
    "\tm : set file mask.\n"
    "\t    default mask : *.c;*.cpp;*.h;*.asm;*.inc\n"
)
SPECIFY = "Error-specify FROM and TO string!"
DEFAULT_MASK_LINE = "file mask: *.c;*.cpp;*.h;*.asm;*.inc;"


def usage_after(error=None):
    return lines(*([error] if error is not None else []), USAGE)


class CommandLineErrors(harness.TempDirTest):
    # (arguments, the error line or None for the usage text alone)
    CASES = [
        ([], None),
        (["old"], SPECIFY),
        (["-t", "-w"], SPECIFY),
        (["old", ""], SPECIFY),
        (["", ""], SPECIFY),
        (["old", "new", ""], "Error-too many string option : "),
        (["a", "b", "c", "-x"], "Error-too many string option : c"),
        (["--w", "old", "new"], "Error-too many string option : new"),
        (["a", "b", "--z"], "Error-too many string option : -z"),
        (["-x"], "Error-illegal option : -x"),
        (["/??"], "Error-illegal option : /??"),
        (["-"], "Error-illegal option : -"),
        (["/"], "Error-illegal option : /"),
        (["-/x"], "Error-illegal option : -/x"),
        (["/-x"], "Error-illegal option : /-x"),
        (["-m", "a", "b"], "Error-illegal option : -m"),
        (["-mx", "a", "b"], "Error-illegal option : -mx"),
        (["-m:x", "a", "b"], "Error-illegal option : -m:x"),
        (["a", "-k", "b", "c", "d"], "Error-illegal option : -k"),
        # The usage text shows the built-in mask whatever -m= said.
        (["-m=*.txt", "-z"], "Error-illegal option : -z"),
        # An argument is never read as a format.
        (["-%s%n%d"], "Error-illegal option : -%s%n%d"),
    ]

    def test_errors_print_their_line_then_the_usage_text(self):
        for args, error in self.CASES:
            with self.subTest(args=args):
                out, code = self.tesvo(*args)
                self.assertEqual(usage_after(error), out)
                self.assertEqual(1, code)

    def test_string_of_255_bytes_is_taken_and_256_refused(self):
        self.write("a.c", "x")
        out, code = self.tesvo("a" * 255, "b" * 255)
        self.assertEqual(0, code)
        self.assertTrue(out.startswith(lines(DEFAULT_MASK_LINE)))
        for args in (["a" * 256, "b"], ["a", "b" * 256]):
            with self.subTest(length=[len(a) for a in args]):
                out, code = self.tesvo(*args)
                self.assertEqual(1, code)
                self.assertEqual(
                    usage_after("Error-string too long (255 bytes at most) : "
                                + max(args, key=len)), out)

    def test_error_line_is_cut_at_1023_bytes(self):
        option = "-" + "k" * 3000
        out, code = self.tesvo(option)
        self.assertEqual(1, code)
        line = ("Error-illegal option : " + option)[:1023]
        self.assertEqual(usage_after(line), out)


class SuccessfulRuns(harness.TempDirTest):
    def expect_run(self, args, mask_line, replaced=0, files=()):
        out, code = self.tesvo(*args)
        self.assertEqual(0, code, out)
        want = [mask_line, harness.shown(self.dir)]
        want += ["replaced: " + harness.join(harness.shown(self.dir), f)
                 for f in files]
        want.append("replaced %d files." % replaced)
        self.assertEqual(lines(*want), out)

    def test_mask_lines(self):
        cases = [
            ([], DEFAULT_MASK_LINE),
            (["-M=*.txt"], "file mask: *.txt;"),
            (["/m=*.txt"], "file mask: *.txt;"),
            (["-m="], "file mask: "),
            (["-m=;;"], "file mask: "),
            (["-m=a;;b;"], "file mask: a;b;"),
            (["-m=;a"], "file mask: a;"),
            (["-m=*.c; *.h"], "file mask: *.c; *.h;"),
            (["-m=*.c;*.c"], "file mask: *.c;*.c;"),
            (["-m=*.h", "-m=*.c"], "file mask: *.c;"),
            (["-m=" + "x" * 2000], "file mask: " + "x" * 2000 + ";"),
        ]
        for options, mask_line in cases:
            with self.subTest(options=options):
                self.expect_run(options + ["old", "new"], mask_line)

    def test_empty_argument_before_the_strings_fills_nothing(self):
        self.write("a.c", "old\n")
        self.expect_run(["", "old", "new"], DEFAULT_MASK_LINE, 1, ["a.c"])
        self.assertEqual(b"new\n", self.read("a.c"))

    def test_strings_and_toggles_reach_the_replacement(self):
        # (arguments, content before, content after)
        cases = [
            (["--x", "y"], "a -x b", "a y b"),
            (["//x", "y"], "a /x b", "a y b"),
            (["--", "y"], "a - b", "a y b"),
            (["ab", "X"], "ab abc", "X abc"),
            (["-w", "ab", "X"], "ab abc", "X Xc"),
            (["/W", "ab", "X"], "abc", "Xc"),
            (["-w", "-w", "ab", "X"], "ab abc", "X abc"),
            (["-tw", "ab", "X"], "ab abc", "X abc"),  # t only
            (["-t=x", "ab", "X"], "ab abc", "X abc"),
            (["ab", "-w", "X"], "abc", "Xc"),  # options anywhere
        ]
        for args, before, after in cases:
            with self.subTest(args=args):
                self.write("f.c", before)
                changed = before != after
                self.expect_run(args, DEFAULT_MASK_LINE, int(changed),
                                ["f.c"] if changed else [])
                self.assertEqual(after.encode(), self.read("f.c"))

    @unittest.skipIf(harness.WINDOWS, "a deleted current folder is a POSIX case")
    def test_deleted_current_folder(self):
        gone = os.path.join(self.dir, "gone")
        os.mkdir(gone)
        # The shell enters the folder, removes it and then starts the tool.
        script = 'cd "$1" && rmdir "$1" && exec "$2" old new'
        proc = subprocess.run(["sh", "-c", script, "sh", gone, harness.EXE],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(lines("Error-can't get current folder!"), proc.stdout)
        self.assertEqual(b"", proc.stderr)
        self.assertEqual(1, proc.returncode)

    @unittest.skipIf(harness.WINDOWS, "the root of a drive is shown as C:")
    def test_root_as_the_start_folder_is_shown_as_the_separator(self):
        # Every name of the root left out: only its own line is printed,
        # and nothing is opened.
        out, code = harness.run(["-n", "-x=*", "old", "new"], cwd="/")
        self.assertEqual(0, code)
        self.assertEqual(lines(DEFAULT_MASK_LINE, "/", "would replace 0 files."), out)


if __name__ == "__main__":
    harness.main()
