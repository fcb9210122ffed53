"""The help text and the version: the arguments that ask for them, what
they print, and that the help names every option of the man page."""
import os
import re
import unittest

import harness
from harness import lines

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAME = "tesvo.exe" if harness.WINDOWS else "tesvo"


def project_version():
    """The version the build gives the packages: the project's own."""
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"^project\(tesvo VERSION (\S+)", f.read(), re.M).group(1)


def synopsis_options():
    """Each option of the man page's synopsis as it is typed: "-n", "-m="."""
    with open(os.path.join(SOURCE, "docs", "tesvo.1"), encoding="utf-8") as f:
        page = f.read()
    synopsis = page.split(".SH SYNOPSIS", 1)[1].split("\n.SH ", 1)[0]
    return sorted({"-" + letter + equals
                   for letter, equals in re.findall(r"\\-([A-Za-z])(=?)", synopsis)})


def help_options(text):
    """The option of each line of the help's option list, as it is typed."""
    return [m.group(1) for m in re.finditer(r"^  (-[A-Za-z]=?)\S*  ", text, re.M)]


class Help(harness.TempDirTest):
    def setUp(self):
        super().setUp()
        self.write("a.c", "old\n")

    def help(self, *args):
        out, code = self.tesvo(*args)
        self.assertEqual(0, code, out)
        self.assertEqual(b"old\n", self.read("a.c"), "a help run changes nothing")
        return out

    def test_each_form_prints_the_same_help(self):
        expected = self.help("-h")
        for args in (["-H"], ["/h"], ["/H"], ["/?"], ["--help"], ["-n", "-h"],
                     ["old", "new", "/?"], ["-x=", "-H", "-j=0"], ["-h", "-V"]):
            with self.subTest(args=args):
                self.assertEqual(expected, self.help(*args))

    def test_the_help_tells_the_forms_every_option_the_exit_codes_and_the_man_page(self):
        text = self.help("--help").decode("latin-1").replace("\r\n", "\n")
        self.assertTrue(text.startswith("tesvo %s: " % project_version()), text)
        self.assertIn("usage: %s [OPTION]... FROM TO\n" % NAME, text)
        self.assertIn("       %s [OPTION]... -p=TABLE\n" % NAME, text)
        listed = help_options(text)
        self.assertEqual(len(listed), len(set(listed)), listed)
        missing = [o for o in synopsis_options() if o not in listed]
        self.assertEqual([], missing, "options of the man page's synopsis not in the help")
        for line in text.splitlines():
            if re.match(r"^  -[A-Za-z]=", line):
                self.assertIn("(default: ", line, "a value option tells its default")
        for code in "0123":
            self.assertRegex(text, r"\n  %s  \S" % code)
        self.assertIn("\nman tesvo tells the rest.\n", text)
        self.assertTrue(text.endswith("\n") and not text.endswith("\n\n"))

    def test_examples_are_quoted_for_the_shell(self):
        text = self.help("-h").decode("latin-1")
        if harness.WINDOWS:
            self.assertIn("  tesvo.exe -n -d -m=*.cc;*.hh Foo Bar", text)
            self.assertIn('  tesvo.exe -w "#include <old/" "#include <new/"', text)
        else:
            self.assertIn("  tesvo -n -d '-m=*.cc;*.hh' Foo Bar", text)
            self.assertIn("  tesvo -w '#include <old/' '#include <new/'", text)


class Version(harness.TempDirTest):
    def test_each_form_prints_the_version(self):
        for args in (["--version"], ["-V"], ["-v"], ["/V"], ["-n", "-V"], ["-V", "-h"],
                     ["a", "b", "/v"]):
            with self.subTest(args=args):
                out, code = self.tesvo(*args)
                self.assertEqual((lines("tesvo " + project_version()), 0), (out, code))


class NotAskingForHelp(harness.TempDirTest):
    """What meant something before keeps its meaning."""

    def test_long_forms_with_other_arguments_are_strings(self):
        self.write("a.c", "x -help -version\n")
        self.run_ok("--help", "h")
        self.run_ok("--version", "v")
        self.assertEqual(b"x h v\n", self.read("a.c"))

    def test_other_spellings_stay_illegal_options(self):
        usage_start = lines("tesvo.exe ver.1.01").rstrip(b"\r\n")
        for arg in ("-hx", "-?", "/??", "-Vx", "-h=1", "-help", "-version"):
            with self.subTest(arg=arg):
                out, code = self.tesvo(arg, "a", "b")
                self.assertEqual(1, code)
                self.assertTrue(out.startswith(lines("Error-illegal option : " + arg) +
                                               usage_start), out)


if __name__ == "__main__":
    harness.main()
