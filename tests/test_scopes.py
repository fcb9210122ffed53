"""Scopes (-k=): only the occurrences in code, comments or strings, as
asked, are replaced; each kind of file lexed by its own rules."""
import json
import os
import random
import shutil
import subprocess
import unittest

import harness
import test_cli
import test_json
from harness import lines

MASK = "-m=*.c;*.cc;*.h;*.asm;*.inc;*.s;*.S;*.txt"


class Scoped(harness.TempDirTest):
    # (file name, scopes, content before, content after), foo -> bar
    CASES = [
        ("a.c", "code", 'foo(); // foo\n"foo" /* foo */ \'foo\' foo',
         'bar(); // foo\n"foo" /* foo */ \'foo\' bar'),
        ("a.c", "comments", 'foo(); // foo\n"foo" /* foo */ foo',
         'foo(); // bar\n"foo" /* bar */ foo'),
        ("a.c", "strings", 'foo(); // foo\n"foo" /* foo */ L"foo" R"x(foo)"foo)x"',
         'foo(); // foo\n"bar" /* foo */ L"bar" R"x(bar)"bar)x"'),
        ("a.c", "STRINGS;Code", 'foo(); // foo\n"foo"', 'bar(); // foo\n"bar"'),
        # A comment that a splice carries on to the next line.
        ("a.c", "code", "// foo \\\nfoo\nfoo", "// foo \\\nfoo\nbar"),
        # The header name is code; the digit separator starts no literal.
        ("a.cc", "code", '#include "foo.h"\nint n = 1\'000; foo();',
         '#include "bar.h"\nint n = 1\'000; bar();'),
        ("a.c", "code", "#error don't foo\nfoo", "#error don't bar\nbar"),
        ("a.c", "code", '"// foo" foo', '"// foo" bar'),
        # An unterminated comment runs to the end.
        ("a.c", "code", "foo /* foo", "bar /* foo"),
        ("a.asm", "code", "foo ; foo\ndb 'foo', \"foo\"", "bar ; foo\ndb 'foo', \"foo\""),
        ("a.inc", "comments", "foo ; foo", "foo ; bar"),
        ("a.s", "code", "foo # foo\n#define foo", "bar # foo\n#define foo"),
        ("a.S", "code", "foo # foo\n#define foo 1", "bar # foo\n#define bar 1"),
        ("a.S", "strings", '.ascii "foo\\"foo" // "foo"', '.ascii "bar\\"bar" // "foo"'),
        # Any other file is all code.
        ("a.txt", "code", 'foo // foo "foo"', 'bar // bar "bar"'),
        ("a.txt", "comments;strings", 'foo // foo "foo"', 'foo // foo "foo"'),
    ]

    def test_table_of_cases(self):
        for name, scopes, before, after in self.CASES:
            with self.subTest(name=name, scopes=scopes, before=before):
                self.write(name, before)
                out = self.run_ok(MASK, "-k=" + scopes, "foo", "bar")
                self.assertEqual(after.encode("latin-1"), self.read(name))
                os.remove(os.path.join(self.dir, name))
                self.assertIn(lines("replaced %d files." % int(before != after)), out)

    def test_kind_by_the_name_as_the_mask_matches_it(self):
        # Case-insensitively on Windows: UP.H is a C header there, and
        # anything else (all code) where names keep their case.
        self.write("UP.H", "foo // foo\n")
        self.write("b.S", "foo # foo\n#define foo\n")
        self.run_ok("-m=*.H;*.S", "-k=code", "foo", "bar")
        self.assertEqual(b"bar // foo\n" if harness.WINDOWS else b"bar // bar\n",
                         self.read("UP.H"))
        self.assertEqual(b"bar # foo\n#define bar\n", self.read("b.S"))

    def test_json_tells_each_match_its_scope(self):
        if test_json.jsonschema is None:
            self.fail("python3-jsonschema is missing (scripts/install-deps.sh)")
        with open(test_json.SCHEMA) as f:
            validator = test_json.jsonschema.Draft202012Validator(json.load(f))
        self.write("a.c", 'foo; // foo\n"foo"\n')
        out = self.run_ok("-o=json", "-k=code;comments", "foo", "bar")
        records = [json.loads(line) for line in out.decode().splitlines()]
        for record in records:
            validator.validate(record)
        files = [r["data"] for r in records if r["type"] == "file"]
        self.assertEqual([[(1, 0, "code"), (1, 8, "comments")]],
                         [[(m["line"], m["offset"], m["scope"]) for m in f["matches"]]
                          for f in files])
        self.assertEqual(b'bar; // bar\n"foo"\n', self.read("a.c"))

    def test_without_scopes_everything_as_before(self):
        self.write("a.c", 'foo // foo\n"foo"')
        self.run_ok("foo", "bar")
        self.assertEqual(b'bar // bar\n"bar"', self.read("a.c"))

    def test_errors(self):
        for args, error in [
                (["-k=code;bogus", "a", "b"], "Error-unknown scope for -k= : bogus"),
                (["-k=comment", "a", "b"], "Error-unknown scope for -k= : comment"),
                (["-k=", "a", "b"], "Error-illegal option : -k="),
                (["-k=;", "a", "b"], "Error-illegal option : -k=;")]:
            with self.subTest(args=args):
                out, code = self.tesvo(*args)
                self.assertEqual(test_cli.usage_after(error), out)
                self.assertEqual(1, code)

    def test_slash_upper_case_and_the_later_one(self):
        self.write("a.c", 'foo "foo"')
        self.run_ok("/K=strings", "-k=CODE", "foo", "bar")
        self.assertEqual(b'bar "foo"', self.read("a.c"))

    def test_diff_dry_run_and_threads(self):
        def tree():
            for i in range(30):
                self.write("d%d/f%d.c" % (i % 3, i),
                           '"foo"\nfoo // foo\n' if i % 4 else '"foo" // foo\n')
        tree()
        one = self.run_ok("-n", "-d", "-j=1", "-k=code", "foo", "bar")
        many = self.run_ok("-n", "-d", "-k=code", "foo", "bar")
        self.assertEqual(one, many)
        self.assertIn(lines("would replace 22 files."), one)
        # The diff's bytes are the file's, line feeds on every system.
        self.assertIn(b'@@ -1,2 +1,2 @@\n "foo"\n-foo // foo\n+bar // foo\n', one)
        self.assertEqual(b'"foo"\nfoo // foo\n', self.read("d1/f1.c"))
        self.run_ok("-k=code", "foo", "bar")
        self.assertEqual(b'"foo"\nbar // foo\n', self.read("d1/f1.c"))
        self.assertEqual(b'"foo" // foo\n', self.read("d0/f0.c"))

    def test_table_and_spellings(self):
        # Beside the sources, outside the mask.
        table = self.write("pairs.txt", "foo\tbar\nquoted\tx\n")
        self.write("a.c", 'foo("quoted"); // quoted foo\n')
        out = self.run_ok("-k=code", "-p=" + harness.shown(table))
        self.assertEqual(b'bar("quoted"); // quoted foo\n', self.read("a.c"))
        self.assertIn(lines("replaced 1 files.", "not found: quoted"), out)
        self.write("b.c", 'lua_Debug d; puts("lua_debug> "); LUA_DEBUG; /* luaDebug */\n')
        self.run_ok("-c", "-k=code", "lua_Debug", "lua_DebugInfo")
        self.assertEqual(b'lua_DebugInfo d; puts("lua_debug> "); LUA_DEBUG_INFO; '
                         b'/* luaDebug */\n', self.read("b.c"))

    def test_plain_search(self):
        self.write("a.c", 'xfoox "xfoo" foo\n')
        self.run_ok("-w", "-k=code", "foo", "bar")
        self.assertEqual(b'xbarx "xfoo" bar\n', self.read("a.c"))

    def test_names_are_not_scoped(self):
        self.write("foo.h", "// foo\n")
        self.write("a.c", '#include "foo.h"\nconst char* s = "foo";\n')
        self.run_ok("-r", "-k=comments", "foo", "bar")
        self.assertEqual(b"// bar\n", self.read("bar.h"))
        self.assertEqual(b'#include "foo.h"\nconst char* s = "foo";\n', self.read("a.c"))

    def test_file_list(self):
        self.write("a.c", 'foo "foo"')
        self.run_ok("-f=-", "-k=strings", "foo", "bar", input=b"a.c\n")
        self.assertEqual(b'foo "bar"', self.read("a.c"))

    def test_dry_run_of_a_file_listed_twice(self):
        # The second job scans what the first would have left, with the
        # same scopes: the dry run shows the real run's two changes.
        self.write("a.c", 'foo "foo"')
        swap = "-p=" + harness.shown(self.write("pairs.txt", "foo\tbar\nbar\tfoo\n"))
        listed = b"a.c\na.c\n"
        dry = self.run_ok("-n", "-d", "-f=-", "-k=strings", swap, input=listed)
        self.assertEqual(b'foo "foo"', self.read("a.c"))
        real = self.run_ok("-d", "-f=-", "-k=strings", swap, input=listed)
        self.assertEqual(b'foo "foo"', self.read("a.c"))
        self.assertEqual(real.replace(b"replaced", b"would replace"), dry)
        self.assertIn(b'-foo "bar"\n\\ No newline at end of file\n+foo "foo"\n', real)

    def test_file_read_in_pieces_is_lexed_whole(self):
        # Larger than the worker's read buffer: a comment opened in its
        # first piece still holds the occurrence near its end.
        filler = b"x\n" * (3 << 20)
        self.write("big.c", b"/*" + filler + b"foo */ foo\n")
        self.run_ok("-k=code", "foo", "bar")
        self.assertEqual(b"/*" + filler + b"foo */ bar\n", self.read("big.c"))


# Pieces a generated C++ file is made of: foo in every scope, and the
# traps of the lexer.
PIECES = [
    "int foo = 1;\n", "foo(foo);\n", "// foo and foo\n", "/* foo\n foo */\n",
    'const char* s = "foo";\n', 'const char* t = "a\\"foo\\\\";\n',
    "auto u = u8\"foo\" L\"foo\";\n", 'auto r = R"d(foo )" foo)d";\n',
    "char c = '\\''; char d = 'f';\n", "long n = 1'000'000 + 0x1'F + foo;\n",
    "// foo \\\nfoo still a comment\n", "/* foo // foo */ foo;\n",
    'const char* v = "// foo"; foo;\n', "#define M(foo) foo + \"foo\" // foo\n",
    'auto w = "foo" "foo" /* foo */ "foo";\n', "x = a/foo/b;\n",
]


@unittest.skipIf(shutil.which("g++") is None, "g++ is not installed: it is the "
                 "independent tokenizer this test holds the lexer against")
class AgainstTheCompiler(harness.TempDirTest):
    """-k=code against the preprocessor: `#define foo bar` replaces foo in
    code tokens only, never in a literal or a comment (kept with -C)."""

    def preprocessed(self, path, prelude=""):
        with open(path, "rb") as f:
            source = prelude.encode() + f.read()
        proc = subprocess.run(["g++", "-std=gnu++17", "-x", "c++", "-E", "-C", "-P", "-"],
                              input=source, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=True)
        return proc.stdout

    def test_code_only_as_the_compiler_sees_it(self):
        rng = random.Random(32)
        names = []
        for i in range(40):
            name = "d%d/f%d.cc" % (i % 4, i)
            text = "".join(rng.choice(PIECES) for _ in range(rng.randint(5, 40)))
            self.write(name, text)
            names.append(name)
        originals = self.dir + ".originals"
        shutil.copytree(self.dir, originals)
        self.addCleanup(shutil.rmtree, originals)
        self.run_ok("-m=*.cc", "-k=code", "foo", "bar")
        for name in names:
            with self.subTest(name=name):
                expected = self.preprocessed(os.path.join(originals, name), "#define foo bar\n")
                self.assertEqual(expected, self.preprocessed(os.path.join(self.dir, name)))
                # Comments and strings survive: the run changed something.
                self.assertIn(b"foo", self.read(name))


if __name__ == "__main__":
    harness.main()
