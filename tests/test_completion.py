"""The shell completions, as installed by cmake --install and loaded the
way each shell loads them: bash through bash-completion's loader, zsh
through compinit on a pseudo-terminal, fish by its complete -C.  Each
completes every option in both forms, file names after -p= and the values
of -o=."""
import os
import pty
import select
import shutil
import subprocess
import tempfile
import unittest

import harness
from test_help import help_options, synopsis_options

BUILD = os.path.dirname(harness.EXE)
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
# bash's own default: readline completes the part after the last of these.
WORDBREAKS = "\"'><=;|&(:"


def needs(program):
    path = shutil.which(program)
    if path is None:
        raise unittest.SkipTest("%s is not installed (scripts/install-deps.sh installs it)"
                                % program)
    return path


@unittest.skipIf(harness.WINDOWS, "the POSIX shells' completions")
class Completions(harness.TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls._prefix = tempfile.TemporaryDirectory(prefix="tesvo-prefix-")
        cls.prefix = cls._prefix.name
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix],
                       check=True, stdout=subprocess.DEVNULL)
        cls.options = cls.every_option()

    @classmethod
    def tearDownClass(cls):
        cls._prefix.cleanup()

    @staticmethod
    def every_option():
        """What the completions offer for "-": every option of the help and
        of the man page's synopsis, and those whose values they know before
        the help lists them."""
        out, code = harness.run(["-h"], tempfile.gettempdir())
        assert code == 0
        listed = set(help_options(out.decode()))
        assert listed.issuperset(synopsis_options()), listed
        return listed | {"-o=", "-k="}

    def setUp(self):
        super().setUp()
        self.write("a.c")
        self.write("sub/b.h")
        self.write("table.txt")

    def check(self, complete, *more):
        """`complete(line)` gives the candidates for the line `line`, the
        cursor at its end, as the shell would insert them after the part
        it keeps (bash and zsh: after the "="); `more` are further (line,
        candidates) cases."""
        for line, expected in list(more) + [
                ("tesvo -", self.options),
                ("tesvo /", {"/" + o[1:] for o in self.options}),
                ("tesvo -n -", self.options),
                ("tesvo -j", {"-j="}),
                ("tesvo -o=", {"text", "json"}),
                ("tesvo /O=j", {"json"}),
                ("tesvo -p=", {"a.c", "sub", "table.txt"}),
                ("tesvo -f=t", {"table.txt"}),
                ("tesvo -m=", set()),
        ]:
            with self.subTest(line=line):
                self.assertEqual(expected, complete(line))

    def test_bash(self):
        bash = needs("bash")
        if not os.path.exists(BASH_COMPLETION):
            self.skipTest("bash-completion is not installed (scripts/install-deps.sh "
                          "installs it)")

        def complete(line, wordbreaks=WORDBREAKS):
            script = (
                'source %s && __load_completion tesvo || exit 9\n'
                'COMP_WORDBREAKS=$2 COMP_LINE=$1 COMP_POINT=${#1}\n'
                'read -ra COMP_WORDS <<<"$1"; COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n'
                '_tesvo tesvo "${COMP_WORDS[COMP_CWORD]}"\n'
                'printf "%%s\\n" "${COMPREPLY[@]}"\n' % BASH_COMPLETION)
            proc = subprocess.run(
                [bash, "-c", script, "bash", line, wordbreaks], cwd=self.dir,
                env=dict(os.environ, XDG_DATA_DIRS=os.path.join(self.prefix, "share")),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(0, proc.returncode, proc.stderr)
            # A sole option is taken with the blank after it.
            return {c.rstrip(" ") for c in proc.stdout.decode().split("\n") if c}

        self.check(complete, ("tesvo -p=sub/", {"sub/b.h"}))
        # Where "=" does not part words, the whole word is completed.
        self.assertEqual({"-p=a.c", "-p=sub", "-p=table.txt"}, complete("tesvo -p=", ":"))

    def test_zsh(self):
        zsh = needs("zsh")
        home = os.path.join(self.dir, "..zsh")
        os.mkdir(home)
        hits = os.path.join(home, "hits")
        with open(os.path.join(home, ".zshrc"), "w") as f:
            f.write(
                "fpath=(%s $fpath)\n"
                "autoload -U compinit && compinit -u -D\n"
                # Every candidate that a completion adds is noted.
                "compadd() {\n"
                "  local -a added\n"
                "  builtin compadd -A added \"$@\"\n"
                "  (( $#added )) && print -rl -- $added >> %s\n"
                "  builtin compadd \"$@\"\n"
                "}\n"
                "PS1='ready> '\n"
                % (os.path.join(self.prefix, "share", "zsh", "site-functions"), hits))

        def complete(line):
            if os.path.exists(hits):
                os.remove(hits)
            pid, terminal = pty.fork()
            if pid == 0:
                os.chdir(self.dir)
                os.execve(zsh, ["zsh", "-i"], dict(os.environ, ZDOTDIR=home, TERM="xterm"))
            out = b""
            # Keys typed before the line editor reads them would be lost.
            while b"ready> " not in out:
                ready, _, _ = select.select([terminal], [], [], 60)
                self.assertTrue(ready, out)
                out += os.read(terminal, 4096)
            # The completion, then the line cleared and the shell ended:
            # keys are taken in order, so it is done when the shell is.
            os.write(terminal, line.encode() + b"\t\x15exit\n")
            while True:
                ready, _, _ = select.select([terminal], [], [], 60)
                self.assertTrue(ready, out)
                try:
                    data = os.read(terminal, 4096)
                except OSError:
                    break
                if not data:
                    break
                out += data
            os.waitpid(pid, 0)
            os.close(terminal)
            if not os.path.exists(hits):
                return set()
            with open(hits) as f:
                return {c.rstrip("/") for c in f.read().split("\n") if c}

        self.check(complete)

    def test_fish(self):
        fish = needs("fish")

        def complete(line):
            script = "source %s; complete -C%s" % (
                os.path.join(self.prefix, "share", "fish", "vendor_completions.d",
                             "tesvo.fish"), "'%s'" % line)
            proc = subprocess.run([fish, "--no-config", "-c", script], cwd=self.dir,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=60)
            self.assertEqual(0, proc.returncode, proc.stderr)
            word = line.rsplit(" ", 1)[1]
            # fish inserts the whole word; the part before "=" is the typed one.
            keep = len(word.split("=")[0]) + 1 if "=" in word else 0
            return {c.split("\t")[0][keep:].rstrip("/")
                    for c in proc.stdout.decode().split("\n") if c}

        self.check(complete, ("tesvo -p=sub/", {"sub/b.h"}))


if __name__ == "__main__":
    harness.main()
