"""Patterns (-e): FROM a PCRE2 regular expression, TO a template."""
import json
import os

import harness
import test_cli
import test_pairs
import test_preview
from harness import lines

MASK_LINE = test_cli.DEFAULT_MASK_LINE


class Matching(harness.TempDirTest):
    # (arguments before FROM TO, FROM, TO, content before, content after)
    CASES = [
        ([], r"pci_(read|write)_config_(byte|word|dword)", "cfg_$1_${2}",
         "pci_read_config_word(d); xpci_read_config_byte(); pci_write_config_dword_x;\n",
         "cfg_read_word(d); xpci_read_config_byte(); pci_write_config_dword_x;\n"),
        ([], r"(?<kind>get|set)_(\w+)", "${kind}_$$$2", "get_a set_b", "get_$a set_$b"),
        # The leftmost match that is not a whole word is searched past from
        # the byte after its start.
        ([], r"[a-z]+_cfg", "X", "a1b_cfg b_cfg", "a1b_cfg X"),
        (["-w"], r"[a-z]+_cfg", "X", "a1b_cfg b_cfg", "a1X X"),
        # ^ and $ at each line, . no line feed, bytes as they are.
        ([], r"^#define (\w+) 1$", "enum { $1 };",
         "#define A 1\n#define B 1\n#define C 2\nx #define D 1\n",
         "enum { A };\nenum { B };\n#define C 2\nx #define D 1\n"),
        (["-w"], r"a.b", "X", "a\nb a\xffb", "a\nb X"),
        (["-w"], r"(*UTF)caf\x{e9}", "cafe", "caf\xc3\xa9 caf\xe9", "cafe caf\xe9"),
        # /e in capitals too; a second -e turns it off again.
        (["/E"], r"a+", "b", "aaa a+", "b b+"),
        (["-e", "-e"], r"a+", "b", "aaa a+", "aaa b"),
    ]

    def test_cases(self):
        for args, from_, to, before, after in self.CASES:
            with self.subTest(args=args, from_=from_):
                path = self.write("x.c", before)
                option = [] if args[:1] in (["/E"], ["-e"]) else ["-e"]
                self.run_ok(*(option + args + [from_, to]))
                self.assertEqual(after.encode("latin-1"), self.read("x.c"))
                os.remove(path)

    def test_a_match_longer_than_the_read_buffer(self):
        # A file above the read buffer's size (1 MiB), with one match that
        # runs across it from near the start to near the end.
        body = b"x = 1;\n" * 200000
        self.write("big.c", b"begin " + body + b"end\n")
        self.run_ok("-e", r"begin[^!]*end", "gone")
        self.assertEqual(b"gone\n", self.read("big.c"))

    def test_large_files_read_in_pieces_miss_no_match(self):
        # Above the read buffer's size a file is first searched in pieces
        # for a literal its matches need (the first piece 64 KiB): a match
        # across the end of that piece, one at the very end of a file, and
        # a file with none, which stays as it was.
        match = b"pci_read_config_word"
        filler = b"x = 1;\n" * 300000
        start = 65536 - 2 - match.index(b"fig")
        across = filler[:start - 1] + b" " + match + b" " + filler[start + len(match) + 1:]
        self.write("across.c", across)
        self.write("end.c", filler + match)
        self.write("none.c", filler + b"pci_read_confi_word\n")
        self.run_ok("-e", r"pci_(read|write)_config_(byte|word)", "X")
        self.assertEqual(across.replace(match, b"X"), self.read("across.c"))
        self.assertEqual(filler + b"X", self.read("end.c"))
        self.assertEqual(filler + b"pci_read_confi_word\n", self.read("none.c"))


class Tables(test_pairs.PairTest):
    def test_leftmost_then_longest_then_earlier_row(self):
        table = self.table("bc\t1\n(a)b\t[$1]\nab(c)\t<$1>\nzz+\tZ\n")
        self.write("x.c", "abcd bcd")
        out = self.run_ok("-w", "-e", table)
        self.assertEqual(b"<c>d 1d", self.read("x.c"))
        self.assertEqual(lines(MASK_LINE, harness.shown(self.dir),
                               "replaced: " + harness.join(harness.shown(self.dir), "x.c"),
                               "replaced 1 files.", "not found: (a)b", "not found: zz+"),
                         out)

    def test_a_bad_row_ends_the_run_before_any_file(self):
        self.write("x.c", "a b")
        for text, error in [
                ("a\tb\nx(\ty\n", "Error-bad pattern at offset 2 (missing closing "
                                  "parenthesis) in pair line 2 : "),
                ("# note\na\tb\n\nx?\ty\n", "Error-the pattern can match an empty "
                                            "string in pair line 4 : "),
                ("(a)\t$2\n", "Error-the template names a group the pattern does not "
                              "have ($2) in pair line 1 : ")]:
            with self.subTest(text=text):
                out, code = self.tesvo("-e", self.table(text))
                self.assertEqual((lines(error + self.table_name()), 1), (out, code))
                self.assertEqual(b"a b", self.read("x.c"))


class CommandLine(harness.TempDirTest):
    CASES = [
        (["-e", "a(", "x"], "Error-bad pattern at offset 2 (missing closing parenthesis) : a("),
        (["-e", "(a|b*)", "x"], "Error-the pattern can match an empty string : (a|b*)"),
        (["-e", "(a)", "$1${2}"], "Error-the template names a group the pattern does not "
                                  "have (${2}) : $1${2}"),
        (["-e", "(?<n>a)", "$m"], "Error-the template names a group the pattern does not "
                                  "have ($m) : $m"),
        (["-e", "a", "x$"], "Error-bad template at offset 1 (bad escape sequence in "
                            "replacement string) : x$"),
        (["-e", "-c", "a", "b"], "Error-no -c with -e!"),
    ]

    def test_errors_come_with_the_usage_before_any_file(self):
        self.write("a.c", "a b")
        for args, error in self.CASES:
            with self.subTest(args=args):
                self.assertEqual((test_cli.usage_after(error), 1), self.tesvo(*args))
                self.assertEqual(b"a b", self.read("a.c"))


class Limits(harness.TempDirTest):
    def test_a_file_past_the_limits_is_left_as_it_was(self):
        many = b"a" * 1000000 + b"!\n"
        self.write("many.c", many)
        self.write("other.c", b"aa\n")
        out, code = self.tesvo("-s", "-w", "-e", "(a+)+$", "x", timeout=60)
        self.assertEqual(lines(MASK_LINE, harness.shown(self.dir),
                               "pattern too complex for this file : " + self.root("many.c"),
                               self.replaced("other.c"), "replaced 1 files."),
                         out)
        self.assertEqual(3, code)
        self.assertEqual(many, self.read("many.c"))
        self.assertEqual(b"x\n", self.read("other.c"))


class Preview(test_preview.PreviewTest):
    def test_dry_run_diff_is_the_real_runs_change(self):
        self.make_tree(test_preview.AWKWARD, "base")
        self.write(os.path.join("base", "twice.c"), "old_name;\nold_names\n")
        # Matches across line ends; a template with a line feed; a file
        # handed over twice by the mask.
        self.check_preview(os.path.join(self.dir, "base"), "-m=*.c;*.h;*.inc;*.cpp;tw*",
                           "-e", r"old_(name)(\r?\n)?", "new_$1\n$2",
                           like_diff_u=False)

    def test_same_output_at_every_job_count(self):
        for i in range(40):
            self.write(os.path.join("t", "d%d" % (i % 5), "f%d.c" % i),
                       "int old_%d;\n" % i * (i + 1))
        outs = {self.run_ok("-n", "-d", "-j=%d" % j, "-e", r"old_(\d+)", "new_${1}_x",
                            cwd=os.path.join(self.dir, "t"))
                for j in (1, 3, 8)}
        self.assertEqual(1, len(outs))
        self.assertIn(b"+int new_7_x;", outs.pop())


class Json(harness.TempDirTest):
    def test_records_tell_the_patterns_and_their_matches(self):
        self.write("x.c", "a pci_read_word b\nc pci_write_byte\n")
        out = self.run_ok("-n", "-o=json", "-e", r"pci_(read|write)_(\w+)", "cfg_$2")
        objects = [json.loads(line) for line in out.splitlines()]
        self.assertTrue(objects[0]["data"]["options"]["patterns"])
        files = [o["data"] for o in objects if o["type"] == "file"]
        self.assertEqual(1, len(files))
        self.assertEqual("would_replace", files[0]["outcome"])
        self.assertEqual([1, 2], [m["line"] for m in files[0]["matches"]])
        self.assertEqual(b"a pci_read_word b\nc pci_write_byte\n", self.read("x.c"))


class Names(harness.TempDirTest):
    def test_names_by_the_same_pattern(self):
        self.write(os.path.join("old_1", "old_2.c"), "old_3 x")
        self.write("keep.c", "old_4")
        out = self.run_ok("-r", "-e", r"old_(\d)", "new_$1")
        self.assertEqual(b"new_3 x", self.read(os.path.join("new_1", "new_2.c")))
        self.assertEqual(b"new_4", self.read("keep.c"))
        self.assertIn(lines("renamed 2 names."), out)

    def test_a_name_with_a_byte_no_name_can_hold_stays(self):
        self.write("a_b.c", "a_b")
        out = self.run_ok("-r", "-e", r"(a)_(b)", "$1/$2")
        self.assertEqual(lines(MASK_LINE, harness.shown(self.dir),
                               self.replaced("a_b.c"),
                               "Error-the new name holds a byte that no name can hold : "
                               + self.root("a_b.c"),
                               "replaced 1 files.", "renamed 0 names."),
                         out)
        self.assertEqual(b"a/b", self.read("a_b.c"))


if __name__ == "__main__":
    harness.main()
