"""Runs the built tesvo executable as a user would, for the test scripts.

Each tests/test_*.py is a unittest program started by CTest as
    python3 test_x.py --exe PATH --os native|windows --runner "WRAPPER ARGS"
The Windows executable runs under Wine through the runner; its output then
has CRLF line ends and its paths use "\\" under drive Z:.
"""
import argparse
import atexit
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

_parser = argparse.ArgumentParser(add_help=False)
_parser.add_argument("--exe", required=True)
_parser.add_argument("--os", default="native", choices=["native", "windows"])
_parser.add_argument("--runner", default="")
OPTIONS, _rest = _parser.parse_known_args()
sys.argv = sys.argv[:1] + _rest

EXE = os.path.abspath(OPTIONS.exe)
WINDOWS = OPTIONS.os == "windows"
RUNNER = shlex.split(OPTIONS.runner.replace(";", " ")) if OPTIONS.runner else []
SEP = "\\" if WINDOWS else "/"

# Every run keeps its journal in a state folder of the tests' own, never
# the user's.
STATE = tempfile.mkdtemp(prefix="tesvo-state-")
atexit.register(shutil.rmtree, STATE, True)
os.environ["TESVO_STATE"] = ("Z:" + STATE) if WINDOWS else STATE


def run(args, cwd, timeout=600, **kwargs):
    """Runs tesvo with `args` (str or bytes each) in `cwd`.

    Returns (stdout bytes, exit code).  Nothing may reach stderr from the
    tool itself; under Wine, stderr is Wine's and is ignored.
    """
    global last_stderr
    proc = subprocess.run(RUNNER + [EXE] + list(args), cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, **kwargs)
    if not WINDOWS and proc.stderr:
        raise AssertionError("tesvo wrote to stderr: %r" % proc.stderr)
    last_stderr = proc.stderr
    return proc.stdout, proc.returncode


# Wine's own messages of the last run, shown when a run fails unexpectedly.
last_stderr = b""


def lines(*texts):
    """The expected output: each text followed by the platform's line end."""
    end = b"\r\n" if WINDOWS else b"\n"
    out = b""
    for t in texts:
        if isinstance(t, str):
            t = t.encode("latin-1")
        out += t.replace(b"\n", end) + end
    return out


def shown(path):
    """How the tool shows the real folder `path` (an absolute POSIX path)."""
    path = os.path.realpath(path)
    if WINDOWS:
        return "Z:" + path.replace("/", "\\")
    return path


def join(*parts):
    """Joins shown path parts with the tool's separator."""
    return SEP.join(parts)


class TempDirTest(unittest.TestCase):
    """A test with a fresh temporary folder in self.dir."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="tesvo-")
        self.dir = os.path.realpath(self._tmp.name)
        # A state folder of each test's own: a folder made where an earlier
        # test's was may get its number again (under Wine, where no birth
        # time tells them apart), and must not find that run's journal.
        state = tempfile.mkdtemp(prefix="tesvo-state-", dir=STATE)
        os.environ["TESVO_STATE"] = ("Z:" + state) if WINDOWS else state

    def tearDown(self):
        for root, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                p = os.path.join(root, name)
                if not os.path.islink(p):
                    try:
                        os.chmod(p, 0o700 if os.path.isdir(p) else 0o600)
                    except OSError:
                        pass
        self._tmp.cleanup()

    def write(self, rel, data=b""):
        path = os.path.join(self.dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode("latin-1") if isinstance(data, str) else data)
        return path

    def read(self, rel):
        with open(os.path.join(self.dir, rel), "rb") as f:
            return f.read()

    def tesvo(self, *args, cwd=None, **kwargs):
        return run(args, cwd or self.dir, **kwargs)

    def run_ok(self, *args, **kwargs):
        """Runs tesvo, expects exit code 0 and returns its output."""
        out, code = self.tesvo(*args, **kwargs)
        self.assertEqual(0, code, (out, last_stderr[-2000:]) if WINDOWS else out)
        return out

    def root(self, *parts):
        """How the tool shows a path below the temporary folder."""
        return join(shown(self.dir), *parts)

    def replaced(self, *parts):
        return "replaced: " + self.root(*parts)


def run_unshared(test, script, args, timeout):
    """Runs the Python `script` with `args` in a private mount namespace and
    returns the JSON object it prints.  Skips `test` where the namespace or,
    as the script reports with a "refused" key, its mount is refused."""
    try:
        proc = subprocess.run(
            ["unshare", "-m", "--propagation", "private", sys.executable,
             "-c", script] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    except FileNotFoundError:
        test.skipTest("no unshare here")
    if proc.returncode != 0:
        test.skipTest("unshare -m refused: %s" % proc.stderr.decode().strip())
    result = json.loads(proc.stdout)
    if "refused" in result:
        test.skipTest("mount refused: %s" % result["refused"])
    return result


# Python lines for a script that runs inside a private mount namespace with
# a 1 MiB file system mounted at `top`: two files that grow when "old" is
# replaced by a longer text, and a filler that takes all the room left.
FILL_SMALL_DISK = r"""
def put(name, data):
    with open(os.path.join(top, name), "wb") as f:
        f.write(data)
put("grow.c", b"old " * 40000)          # 160 kB that grow by 80 kB
put("fits.c", b"old\n" + b"x" * 5000)   # grows into its last page
try:
    with open(os.path.join(top, "filler"), "wb") as f:
        while True:
            f.write(b"\0" * 4096)
            f.flush()
except OSError:
    pass
"""


OTHER_USER = "tesvo-other"


def other_user(test, name=OTHER_USER):
    """(uid, gid) of the user `name`, who owns none of the test's files,
    created when missing.  Skips `test` when not run as root, who alone can
    make and become another user."""
    import pwd
    if WINDOWS or os.geteuid() != 0:
        test.skipTest("needs root to create and become another user")
    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        # Another test may make it at the same time: either wins.
        subprocess.run(["useradd", "--system", "--no-create-home",
                        "--shell", "/usr/sbin/nologin", name],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        entry = pwd.getpwnam(name)
    # The other user runs the tool itself: every folder above it must let
    # others through (a clone made in a 0700 folder does not).
    folder = os.path.dirname(os.path.abspath(EXE))
    while folder != os.path.dirname(folder):
        if not os.stat(folder).st_mode & 0o001:
            test.skipTest("another user cannot reach the tool in " + folder)
        folder = os.path.dirname(folder)
    return entry.pw_uid, entry.pw_gid


def as_user(ids, argv):
    """`argv` run as the user `ids` (from other_user), without root's groups."""
    uid, gid = ids
    argv = list(argv)
    if argv and argv[0] == EXE:
        # The tool keeps its journals in a state folder of that user's own.
        state = _user_states.get(uid)
        if state is None:
            state = tempfile.mkdtemp(prefix="tesvo-state-%d-" % uid)
            os.chown(state, uid, gid)
            atexit.register(shutil.rmtree, state, True)
            _user_states[uid] = state
        argv = ["env", "TESVO_STATE=" + state] + argv
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid,
            "--clear-groups", "--"] + argv


_user_states = {}


def open_to_others(test, path):
    """Lets every user reach the folder `path`; skips `test` when a folder
    above it keeps others out."""
    os.chmod(path, 0o755)
    parent = os.path.dirname(path)
    while parent != os.path.dirname(parent):
        if not os.stat(parent).st_mode & 0o001:
            test.skipTest("another user cannot reach " + parent)
        parent = os.path.dirname(parent)


def bind_mount(test, source, target):
    """Makes the folder `target` and shows `source` there too; skips `test`
    where the mount is refused.  Returns what takes the mount away."""
    os.mkdir(target)
    done = subprocess.run(["mount", "--bind", source, target], stderr=subprocess.PIPE)
    if done.returncode != 0:
        test.skipTest("cannot bind-mount here: %s" % done.stderr.decode().strip())
    return lambda: subprocess.run(["umount", target], check=True)


def interrupt_once_output_waits(proc, size=60 * 1024):
    """Sends SIGINT to `proc` once `size` bytes of its output wait unread
    in the pipe (or once it has ended), so that the signal comes while
    the run works."""
    import array
    import fcntl
    import signal
    import termios
    import time
    waiting = array.array("i", [0])
    while proc.poll() is None:
        fcntl.ioctl(proc.stdout.fileno(), termios.FIONREAD, waiting)
        if waiting[0] >= size:
            break
        time.sleep(0.01)
    proc.send_signal(signal.SIGINT)


def main():
    unittest.main(verbosity=2)
