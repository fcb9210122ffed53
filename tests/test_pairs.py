"""Many renames in one pass: a table of pairs (-p=FILE), and every spelling
of a name (-c)."""
import errno
import os
import random
import shutil
import signal
import subprocess
import unittest

import harness
import test_cli
import test_preview
from harness import lines

MASK_LINE = "file mask: *.c;*.cpp;*.h;*.asm;*.inc;"


class PairTest(harness.TempDirTest):
    def setUp(self):
        super().setUp()
        # The tables stay out of the tree that the runs work on.
        self.top = self.dir
        self.dir = os.path.join(self.top, "tree")
        os.mkdir(self.dir)

    def table(self, data, name="pairs.txt"):
        """Writes a table beside the tree; returns its -p= option."""
        path = os.path.join(self.top, name)
        with open(path, "wb") as f:
            f.write(data.encode("latin-1") if isinstance(data, str) else data)
        return "-p=" + harness.shown(path)

    def table_name(self, name="pairs.txt"):
        return harness.shown(os.path.join(self.top, name))


class Matching(PairTest):
    # (table, options, content before, content after)
    CASES = [
        # A swap and a rotation: replaced text is never searched again.
        ("a\tb\nb\ta\n", [], "a b ab ba", "b a ab ba"),
        ("x\ty\ny\tz\nz\tx\n", [], "x y z zz", "y z x zz"),
        ("x\ty\ny\tz\nz\tx\n", ["-w"], "xyz", "yzx"),
        # The longest FROM that is acceptable at a place wins, in either
        # order of the table.
        ("foo\t1\nfoo_bar\t2\n", ["-w"], "foo_bar foo foo_bar2", "2 1 22"),
        ("foo_bar\t2\nfoo\t1\n", ["-w"], "foo_bar foo", "2 1"),
        ("foo\t1\nfoo_bar\t2\n", [], "foo_bar foo foo_bar2 foo.x", "2 1 foo_bar2 1.x"),
        # Word versus plain.
        ("ab\tX\n", [], "ab abc cab", "X abc cab"),
        ("ab\tX\n", ["-w"], "ab abc cab", "X Xc cX"),
        # An empty TO deletes.
        ("old\t\nx\ty\n", [], "a old(x);", "a (y);"),
        # CRLF tables; comments; a line of '#' with a TAB is a pair.
        ("a\tb\r\nc\td\r\n", [], "a c\r\n", "b d\r\n"),
        ("# a\tis a pair\n#a\tz\n\n# note\r\n\r\na\tb\n", [], "a #a # note", "b z # note"),
        # Bytes from 0x80 up, and NUL, are themselves; they are delimiters.
        ("\xe4\tae\n", ["-w"], "x\xe4y", "xaey"),
        ("caf\xe9\tcafe\n", [], "caf\xe9 caf\xe9s", "cafe caf\xe9s"),
        ("a\0b\tZ\n", [], "a\0b xa\0b", "Z xa\0b"),
        ("a\0b\tZ\n", ["-w"], "a\0b xa\0b", "Z xZ"),
        # Blanks and backslashes are no escapes.
        ("a b\tc\\td\n", ["-w"], "xa by", "xc\\tdy"),
    ]

    def test_table_of_cases(self):
        for table, options, before, after in self.CASES:
            with self.subTest(table=table, options=options):
                self.write("f.c", before)
                out, code = self.tesvo(*options, self.table(table))
                self.assertEqual(0, code, out)
                self.assertEqual(after.encode("latin-1"), self.read("f.c"))
                changed = before != after
                self.assertIn(lines("replaced %d files." % int(changed)), out)

    def test_standard_input(self):
        self.write("f.c", "a b")
        out, code = self.tesvo("-p=-", input=b"a\tb\nb\ta\n")
        self.assertEqual(0, code, out)
        self.assertEqual(lines(MASK_LINE, self.root(), self.replaced("f.c"),
                               "replaced 1 files."), out)
        self.assertEqual(b"b a", self.read("f.c"))

    def test_upper_case_and_slash(self):
        for option in ("-P=", "/p=", "/P="):
            with self.subTest(option=option):
                self.write("f.c", "a")
                self.table("a\tb\n")
                self.run_ok(option + self.table_name())
                self.assertEqual(b"b", self.read("f.c"))

    def test_empty_table_changes_nothing(self):
        self.write("f.c", "a")
        out = self.run_ok(self.table("# nothing yet\n"))
        self.assertEqual(lines(MASK_LINE, self.root(), "replaced 0 files."), out)
        self.assertEqual(b"a", self.read("f.c"))


class NotFound(PairTest):
    TABLE = "gone\tx\na\tb\nmissing\ty\nc\td\na\tb\nlast\t\n"

    def test_rows_that_matched_nowhere(self):
        self.write("one.c", "a")
        self.write("sub/two.h", "c")
        self.write("sub/other.txt", "gone missing")
        out = self.run_ok(self.table(self.TABLE))
        self.assertEqual(lines(MASK_LINE, self.root(), self.replaced("one.c"),
                               self.root("sub"), self.replaced("sub", "two.h"),
                               "replaced 2 files.", "not found: gone",
                               "not found: missing", "not found: last"), out)

    def test_same_lines_with_one_worker_and_many(self):
        def tree():
            for i in range(40):
                self.write("d%d/f%d.c" % (i % 5, i), "a c gone" if i % 7 == 0 else "a")
        table = self.table(self.TABLE)
        for options in (["-n", "-d"], ["-q"], []):
            with self.subTest(options=options):
                tree()
                many = self.run_ok(*options, table)
                tree()
                one = self.run_ok(*options, "-j=1", table)
                self.assertEqual(one, many)
                self.assertIn(lines("replaced 40 files." if options != ["-n", "-d"]
                                    else "would replace 40 files.",
                                    "not found: missing", "not found: last"), one)

    @unittest.skipIf(harness.WINDOWS, "POSIX signals")
    def test_none_after_a_signal(self):
        # The folder lines fill the pipe that nobody reads yet: the run
        # waits there, and the interrupt comes with most folders to do.
        for i in range(3000):
            os.mkdir(os.path.join(self.dir, "folder%04d" % i))
        proc = subprocess.Popen([harness.EXE, self.table(self.TABLE)], cwd=self.dir,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            harness.interrupt_once_output_waits(proc)
            out, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual(b"", err)
        self.assertEqual(-signal.SIGINT, proc.returncode)
        self.assertNotIn(b"folder2999", out)
        self.assertNotIn(b"replaced 0 files.", out)
        self.assertNotIn(b"not found:", out)

    def test_file_list_and_dry_run(self):
        self.write("a.c", "gone")
        self.write("b.c", "a")
        self.write(os.path.join("..", "list"), "b.c\n")
        out = self.run_ok("-n", "-f=" + harness.shown(os.path.join(self.top, "list")),
                          self.table(self.TABLE))
        self.assertEqual(lines(MASK_LINE, "would replace: " + self.root("b.c"),
                               "would replace 1 files.", "not found: gone",
                               "not found: missing", "not found: c",
                               "not found: last"), out)
        self.assertEqual(b"a", self.read("b.c"))


class TableErrors(PairTest):
    # (table, the error line without " : TABLE")
    CASES = [
        ("a\tb\nab\n", "Error-no TAB between FROM and TO in pair line 2"),
        ("a\tb\tc\n", "Error-more than one TAB in pair line 1"),
        ("x\ty\r\n\tb\r\n", "Error-empty FROM in pair line 2"),
        ("a" * 256 + "\tb\n", "Error-FROM too long (255 bytes at most) in pair line 1"),
        ("a\t" + "b" * 256 + "\n", "Error-TO too long (255 bytes at most) in pair line 1"),
        ("a\tb\n#\nc\td\na\tc\n", "Error-two TOs for one FROM in pair lines 1 and 4"),
        ("a\tb\n#" + "c" * 900 + "\n" + "a" * 255 + "\t" + "b" * 258 + "\n",
         "Error-line too long for a row (511 bytes at most) in pair line 3"),
    ]

    def test_each_fault_stops_the_run_before_any_file(self):
        for table, error in self.CASES:
            with self.subTest(error=error):
                self.write("a.c", "a")
                out, code = self.tesvo("-s", self.table(table))
                self.assertEqual(1, code)
                self.assertEqual(lines(error + " : " + self.table_name()), out)
                self.assertEqual(b"a", self.read("a.c"))

    def test_a_to_no_name_can_hold_is_a_fault_of_its_row_with_r(self):
        self.write("a.c", "a")
        for to in ("x/y", "x\0y"):
            with self.subTest(to=to):
                table = self.table("a\tb\n#\n%s\t%s\n" % ("c", to))
                out, code = self.tesvo("-r", table)
                self.assertEqual((1, lines("Error-TO holds a byte that no name can hold"
                                           " in pair line 3 : " + self.table_name())),
                                 (code, out))
                # Without -r the row is content only.
                out, code = self.tesvo("-q", table)
                self.assertEqual(0, code)
        self.assertEqual(b"b", self.read("a.c"))

    def test_a_table_that_never_ends_a_line_is_not_read_on(self):
        self.write("a.c", "a")
        out, code = self.tesvo("-p=-", input=b"a\tb\n" + b"x" * (1 << 22))
        self.assertEqual((1, lines("Error-line too long for a row (511 bytes at most) in pair "
                                   "line 2 : -")), (code, out))
        self.assertEqual(b"a", self.read("a.c"))
        if harness.WINDOWS:
            return

        def at_most_1_gib():
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

        # Without the stop this runs out of memory instead.
        starts = subprocess.run([harness.EXE], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=at_most_1_gib, timeout=60)
        if starts.returncode != 1 or starts.stderr:
            self.skipTest("this build cannot run under an address-space limit (sanitizers)")
        out, code = self.tesvo("-p=/dev/zero", preexec_fn=at_most_1_gib, timeout=120)
        self.assertEqual((1, lines("Error-line too long for a row (511 bytes at most) in pair "
                                   "line 1 : /dev/zero")), (code, out))

    def test_fault_in_standard_input(self):
        out, code = self.tesvo("-p=-", input=b"a\tb\nb\n")
        self.assertEqual(1, code)
        self.assertEqual(lines("Error-no TAB between FROM and TO in pair line 2 : -"), out)

    def test_table_that_cannot_be_read(self):
        self.write("a.c", "a")
        os.mkdir(os.path.join(self.top, "folder"))
        for name, error in (("nothing", errno.ENOENT), ("folder", errno.EISDIR)):
            with self.subTest(name=name):
                out, code = self.tesvo("-p=" + self.table_name(name))
                self.assertEqual(1, code)
                if harness.WINDOWS:
                    self.assertTrue(out.endswith(lines(" : " + self.table_name(name))), out)
                    self.assertFalse(out.startswith(b"Error-"), out)
                else:
                    self.assertEqual(lines(os.strerror(error) + " : "
                                           + self.table_name(name)), out)
        self.assertEqual(b"a", self.read("a.c"))

    def test_command_line_errors(self):
        table = self.table("a\tb\n")
        cases = [
            ([table, "x"], "Error-no FROM or TO string with -p= : x"),
            (["x", "y", table], "Error-no FROM or TO string with -p= : x"),
            (["-p=-", "-f=-"], "Error-only one of -p= and -f= may read standard input!"),
            (["-f=-", "/P=-"], "Error-only one of -p= and -f= may read standard input!"),
            (["-p=", "a", "b"], "Error-illegal option : -p="),
            (["-p", "a", "b"], "Error-illegal option : -p"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                out, code = self.tesvo(*args, input=b"")
                self.assertEqual(1, code)
                self.assertEqual(test_cli.usage_after(error), out)


class Spellings(PairTest):
    def test_pair_lines_and_every_spelling_replaced(self):
        self.write("a.c", "buf_len BUF_LEN BufLen bufLen buf_length getBufLen\n")
        out = self.run_ok("-c", "buf_len", "buffer_length")
        self.assertEqual(lines(MASK_LINE, "pair: buf_len -> buffer_length",
                               "pair: BUF_LEN -> BUFFER_LENGTH",
                               "pair: BufLen -> BufferLength",
                               "pair: bufLen -> bufferLength", self.root(),
                               self.replaced("a.c"), "replaced 1 files."), out)
        self.assertEqual(b"buffer_length BUFFER_LENGTH BufferLength bufferLength "
                         b"buf_length getBufLen\n", self.read("a.c"))
        # Plain search: inside longer names too.
        self.write("a.c", "getBufLen my_buf_len_x MAX_BUF_LEN\n")
        self.run_ok("-c", "-w", "buf_len", "buffer_length")
        self.assertEqual(b"getBufferLength my_buffer_length_x MAX_BUFFER_LENGTH\n",
                         self.read("a.c"))

    def test_a_screaming_name_reaches_its_snake_spelling(self):
        # The words read from MD5SUM are the words md5sum gives back.
        self.write("a.c", "md5sum MD5SUM Md5sum md5_sum x86_64 X86_64 x8664\n")
        out = self.run_ok("-c", "MD5SUM", "SHA1SUM")
        self.assertEqual(lines(MASK_LINE, "pair: MD5SUM -> SHA1SUM",
                               "pair: md5sum -> sha1sum", "pair: Md5sum -> Sha1sum",
                               self.root(), self.replaced("a.c"), "replaced 1 files."), out)
        self.run_ok("-c", "x86_64", "arm64_v8")
        self.assertEqual(b"sha1sum SHA1SUM Sha1sum md5_sum arm64_v8 ARM64_V8 x8664\n",
                         self.read("a.c"))

    def test_typed_pair_wins_and_quiet(self):
        self.write("a.c", "len LEN Len")
        out = self.run_ok("/C", "len", "byteLength")
        self.assertEqual(lines(MASK_LINE, "pair: len -> byteLength",
                               "pair: LEN -> BYTE_LENGTH", "pair: Len -> ByteLength",
                               self.root(), self.replaced("a.c"),
                               "replaced 1 files."), out)
        self.assertEqual(b"byteLength BYTE_LENGTH ByteLength", self.read("a.c"))
        out = self.run_ok("-cx", "-q", "byteLength", "len")
        self.assertEqual(lines(self.replaced("a.c"), "replaced 1 files."), out)
        # -c twice is off again.
        out = self.run_ok("-c", "-C", "len", "x")
        self.assertNotIn(b"pair:", out)
        # One typed pair under -c is a row too.
        out = self.run_ok("-c", "-q", "absent", "x")
        self.assertEqual(lines("replaced 0 files.", "not found: absent"), out)

    def test_table_rows_and_not_found_names_the_typed_from(self):
        self.write("a.c", "FOO_BAR Len len LEN")
        # Typed rows win over the spellings of other rows.
        table = self.table("fooBar\tbazQux\nlen\tsize\nLEN\tLEN_MAX\nLen\tLength\n"
                           "absent_name\tx\n")
        out = self.run_ok("-c", table)
        self.assertEqual(lines(
            MASK_LINE, "pair: fooBar -> bazQux", "pair: foo_bar -> baz_qux",
            "pair: FOO_BAR -> BAZ_QUX", "pair: FooBar -> BazQux",
            "pair: len -> size", "pair: LEN -> LEN_MAX", "pair: Len -> Length",
            "pair: absent_name -> x", "pair: ABSENT_NAME -> X",
            "pair: AbsentName -> X", "pair: absentName -> x", self.root(),
            self.replaced("a.c"), "replaced 1 files.", "not found: absent_name"), out)
        self.assertEqual(b"BAZ_QUX Length size LEN_MAX", self.read("a.c"))

    def test_a_spelling_two_rows_share_finds_both(self):
        # Both rows spell OldName -> NewName; only that spelling occurs.
        self.write("a.c", "OldName")
        table = self.table("old_name\tnew_name\noldName\tnewName\n")
        out = self.run_ok("-c", "-q", table)
        self.assertEqual(lines(self.replaced("a.c"), "replaced 1 files."), out)
        self.assertEqual(b"NewName", self.read("a.c"))

    def test_large_table_against_a_model(self):
        # Every FROM is an identifier, so in word mode each whole
        # identifier of the content is looked up alone.
        rows = [("old_name_%d_x" % i, "new_thing%d" % i) for i in range(1000)]
        table = self.table("".join("%s\t%s\n" % row for row in rows))
        out = self.run_ok("-c", "-n", table)
        pairs = dict(line[len(b"pair: "):].decode().split(" -> ")
                     for line in out.splitlines() if line.startswith(b"pair: "))
        self.assertEqual(4000, len(pairs))
        self.assertEqual("NEW_THING7", pairs["OLD_NAME_7_X"])
        self.assertEqual("newThing7", pairs["oldName7X"])
        rng = random.Random(20)
        names = list(pairs) + ["old_name_1000_x", "x", "oldName7", "OldName7XY"]
        for f in range(8):
            parts = []
            for _ in range(3000):
                parts.append(rng.choice(names))
                parts.append(rng.choice([" ", "(", ".", "\n", "+", "->"]))
            self.write("f%d.c" % f, "".join(parts))
        self.run_ok("-c", table)
        rng = random.Random(20)
        for f in range(8):
            parts = []
            for _ in range(3000):
                parts.append(pairs.get(*[rng.choice(names)] * 2))
                parts.append(rng.choice([" ", "(", ".", "\n", "+", "->"]))
            self.assertEqual("".join(parts).encode(), self.read("f%d.c" % f))

    def test_errors(self):
        self.write("a.c", "buf_len")
        name = self.table_name()
        not_a_name = "Error-not a name for -c (ASCII letters, digits and _, with a letter)"
        cases = [
            ("buf_len\tx_y\nBufLen\tOther\n",
             "Error-spellings of pair lines 1 and 2 give BUF_LEN two TOs : " + name),
            ("# two rows\nfooBar\ta\n\nFooBar\tb\n",
             "Error-spellings of pair lines 2 and 4 give foo_bar two TOs : " + name),
            ("ok\tfine\nbad-name\tx\n", not_a_name + " in pair line 2 : " + name),
            ("ok\t\n", not_a_name + " in pair line 1 : " + name),
            ("ok\t123\n", not_a_name + " in pair line 1 : " + name),
            ("\xe4\tx\n", not_a_name + " in pair line 1 : " + name),
            ("a" + "Bc" * 100 + "\tx\n",
             "Error-spelling too long (255 bytes at most) in pair line 1 : " + name),
        ]
        for table, error in cases:
            with self.subTest(error=error):
                out, code = self.tesvo("-c", self.table(table))
                self.assertEqual(1, code)
                self.assertEqual(lines(error), out)
        for args, text in ((["a.b", "x"], "a.b"), (["x", "_"], "_"), (["a b", "c"], "a b"),
                           (["x", "9"], "9")):
            with self.subTest(args=args):
                out, code = self.tesvo("-c", *args)
                self.assertEqual(1, code)
                self.assertEqual(test_cli.usage_after(not_a_name + " : " + text), out)
        out, code = self.tesvo("-c", "a" + "Bc" * 100, "x")
        self.assertEqual(1, code)
        self.assertEqual(test_cli.usage_after(
            "Error-spelling too long (255 bytes at most) : a" + "_bc" * 100), out)
        self.assertEqual(b"buf_len", self.read("a.c"))


@unittest.skipIf(shutil.which("patch") is None or shutil.which("git") is None,
                 "patch and git apply the previews")
class Preview(test_preview.PreviewTest):
    def table(self, data):
        path = os.path.join(self.dir, "pairs.txt")
        with open(path, "wb") as f:
            f.write(data)
        return "-p=" + harness.shown(path)

    def test_table_preview_makes_the_real_tree(self):
        base = os.path.join(self.dir, "base")
        self.make_tree(test_preview.AWKWARD, base)
        # A swap, a deletion and a pair that grows lines.
        table = self.table(b"old_name\tx\nx\told_name\nsecond\t\n")
        self.check_preview(base, table)

    def test_spellings_preview_on_a_c_tree(self):
        base = os.path.join(self.dir, "base")
        self.make_tree({
            "buf.h": b"#define BUF_LEN 16\nstruct BufLen { int buf_len; };\n",
            "buf.c": b"#include \"buf.h\"\r\nint bufLen(struct BufLen *b) {\r\n"
                     b"  return b->buf_len + BUF_LEN; /* buf_length */\r\n}\r\n",
            "sub/read_only.c": b"buf_len\n",
            "sub/other.cpp": b"nothing here\n",
        }, base)
        out = self.check_preview(base, "-c", "buf_len", "buffer_length")
        self.assertIn(b"+  return b->buffer_length + BUFFER_LENGTH; /* buf_length */\r\n",
                      out)


if __name__ == "__main__":
    harness.main()
