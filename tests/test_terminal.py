"""The diff of -d on a terminal: coloured as git colours it, and plain
wherever colour is not wanted.  The tool runs on a pseudo-terminal."""
import os
import pty
import re
import subprocess
import termios
import unittest

import harness

BOLD, CYAN, RED, GREEN, RESET = "\x1b[1m", "\x1b[36m", "\x1b[31m", "\x1b[32m", "\x1b[m"


def environment(**changes):
    """The test's environment without the variables that decide colour,
    with `changes` (None: left out)."""
    env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "TERM")}
    for name, value in changes.items():
        if value is not None:
            env[name] = value
    return env


def on_terminal(args, cwd, env):
    """Runs tesvo with its standard output on a pseudo-terminal that passes
    every byte as it is (no CR added before a LF); returns what came."""
    master, slave = pty.openpty()
    mode = termios.tcgetattr(slave)
    mode[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, mode)
    proc = subprocess.Popen(harness.RUNNER + [harness.EXE] + list(args), cwd=cwd, env=env,
                            stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    out = b""
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # the last holder of the terminal is gone
            break
        if not data:
            break
        out += data
    os.close(master)
    _, err = proc.communicate(timeout=600)
    if not harness.WINDOWS:
        assert err == b"", err
    return out, proc.returncode


def colour(code, line):
    return code + line + RESET + "\n"


@unittest.skipIf(harness.WINDOWS, "Wine draws a pseudo-terminal as a console of its own, "
                 "with escape sequences of its own between the bytes")
class DiffColours(harness.TempDirTest):
    def setUp(self):
        super().setUp()
        # A removed line that reads as a header line, and an added one.
        self.write("a.c", "int old;\n-- old\n++ old\nsame\n")
        self.write("sub/old.h", "old")

    def test_headers_bold_hunks_cyan_removed_red_added_green_own_lines_plain(self):
        out, code = on_terminal(["-n", "-d", "-r", "old", "new"], self.dir,
                                environment(TERM="xterm-256color"))
        self.assertEqual(0, code, out)
        expected = (
            "file mask: *.c;*.cpp;*.h;*.asm;*.inc;\n" + self.root() + "\n" +
            "would replace: " + self.root("a.c") + "\n" +
            colour(BOLD, "diff --git a/a.c b/a.c") +
            colour(BOLD, "--- a/a.c") + colour(BOLD, "+++ b/a.c") +
            colour(CYAN, "@@ -1,4 +1,4 @@") +
            colour(RED, "-int old;") + colour(RED, "--- old") + colour(RED, "-++ old") +
            colour(GREEN, "+int new;") + colour(GREEN, "+-- new") + colour(GREEN, "+++ new") +
            " same\n" +
            self.root("sub") + "\n" +
            "would replace: " + self.root("sub", "old.h") + "\n" +
            "would rename: " + self.root("sub", "old.h") + " -> " +
            self.root("sub", "new.h") + "\n" +
            colour(BOLD, "diff --git a/sub/old.h b/sub/new.h") +
            colour(BOLD, "rename from sub/old.h") + colour(BOLD, "rename to sub/new.h") +
            colour(BOLD, "--- a/sub/old.h") + colour(BOLD, "+++ b/sub/new.h") +
            colour(CYAN, "@@ -1 +1 @@") + colour(RED, "-old") +
            "\\ No newline at end of file\n" + colour(GREEN, "+new") +
            "\\ No newline at end of file\n" +
            "would replace 2 files.\nwould rename 1 names.\n")
        self.assertEqual(expected, out.decode("latin-1"))

    def test_plain_where_colour_is_not_wanted(self):
        piped = self.run_ok("-n", "-d", "old", "new")
        self.assertIn(b"+int new;\n", piped)
        for what, env, args in [
                ("NO_COLOR set, to nothing", environment(TERM="xterm", NO_COLOR=""), []),
                ("NO_COLOR set", environment(TERM="xterm", NO_COLOR="1"), []),
                ("TERM dumb", environment(TERM="dumb"), []),
                ("TERM not set", environment(), []),
        ]:
            with self.subTest(what):
                self.assertEqual((piped, 0), on_terminal(["-n", "-d", "old", "new"] + args,
                                                         self.dir, env))
        # Piped with a terminal's TERM: the patch, byte for byte.
        out, code = harness.run(["-n", "-d", "old", "new"], self.dir,
                                env=environment(TERM="xterm"))
        self.assertEqual((piped, 0), (out, code))
        # Without -d nothing is coloured, on a terminal too.
        out, _ = on_terminal(["-n", "old", "new"], self.dir, environment(TERM="xterm"))
        self.assertNotIn(b"\x1b", out)
        # JSON on a terminal: the diff is data, never coloured.
        out, code = on_terminal(["-n", "-d", "-o=json", "old", "new"], self.dir,
                                environment(TERM="xterm"))
        self.assertEqual(0, code)
        self.assertIn(b'"diff"', out)
        self.assertNotIn(b"\x1b", out)

    def test_a_large_diff_is_coloured_line_by_line(self):
        # Well over the pieces the colours are made in, with lines of every
        # kind across their borders.
        body = "".join("keep %d\nold %d\n-- old\n" % (i, i) for i in range(20000))
        self.write("big.c", body)
        os.remove(os.path.join(self.dir, "a.c"))
        os.remove(os.path.join(self.dir, "sub", "old.h"))
        piped = self.run_ok("-n", "-d", "-q", "old", "new").decode("latin-1")
        out, code = on_terminal(["-n", "-d", "-q", "old", "new"], self.dir,
                                environment(TERM="xterm"))
        self.assertEqual(0, code)
        coloured = out.decode("latin-1")
        self.assertEqual(piped, re.sub(r"\x1b\[\d*m", "", coloured))
        lines = coloured.split("\n")
        hunk = [line for line in lines if line.startswith(("\x1b[31m", "\x1b[32m", " "))]
        self.assertEqual(20000 * 3 * 2 - 20000, len(hunk))
        for line in hunk:
            text = line[5:] if line.startswith("\x1b") else line
            if line.startswith(RED):
                self.assertTrue(text.startswith("-") and line.endswith(RESET), line)
            elif line.startswith(GREEN):
                self.assertTrue(text.startswith("+") and line.endswith(RESET), line)


if __name__ == "__main__":
    harness.main()
