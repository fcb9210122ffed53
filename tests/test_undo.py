"""The journal of every run and its undo (-u): every file and name back
byte for byte, after a finished run, a run killed at any write, a power
loss under -y, edits since and a second run; journals that are cut short,
damaged or hostile are refused and never lead outside the start folder.
"""
import os
import random
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

import harness
from harness import lines

POSIX = not harness.WINDOWS
SHIM = os.path.join(os.path.dirname(harness.EXE), "crash_shim.so")
INTERRUPTED = "Error-the last run here was interrupted; tesvo -u puts it back"


def tree_of(top):
    """Every entry below `top` with its content: {rel: bytes or "dir"}."""
    found = {}
    for root, dirs, files in os.walk(top):
        for name in dirs:
            found[os.path.relpath(os.path.join(root, name), top)] = "dir"
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, top)] = f.read()
    return found


class Undo(harness.TempDirTest):
    def setUp(self):
        super().setUp()
        # A state folder of this test's own: its journals alone.
        self.state = tempfile.mkdtemp(prefix="tesvo-state-")
        self.env = dict(os.environ, TESVO_STATE=harness.shown(self.state))
        self.top = os.path.join(self.dir, "top")
        os.mkdir(self.top)

    def tearDown(self):
        shutil.rmtree(self.state, ignore_errors=True)
        super().tearDown()

    def tesvo(self, *args, **kwargs):
        kwargs.setdefault("env", self.env)
        return harness.run(args, kwargs.pop("cwd", self.top), **kwargs)

    def put(self, rel, data):
        path = os.path.join(self.top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def small_tree(self):
        self.put("a.c", b"int u32 x;\n")
        self.put("u32.d/u32.h", b"typedef unsigned u32;\n" * 3)
        self.put("u32.d/keep.h", b"nothing here\n")
        self.put("u32.d/deep/b.c", b"u32")
        return tree_of(self.top)

    def big_tree(self, files=60):
        # Occurrences early, late and all through; files that grow and
        # files that shrink, in folders that are renamed.
        rng = random.Random(7)
        for i in range(files):
            body = bytearray()
            for _ in range(rng.randint(1, 400)):
                body += rng.choice([b"u32 value;\n", b"long_name y;\n", b"plain text\n"])
            self.put("d%d_u32/f%02d_u32.c" % (i % 5, i), bytes(body))
        return tree_of(self.top)

    def journals(self):
        return sorted(n for n in os.listdir(self.state) if n.endswith(".tsj"))

    def journal_path(self):
        names = self.journals()
        self.assertEqual(1, len(names), names)
        return os.path.join(self.state, names[0])

    def shown_journal(self, path):
        return harness.shown(self.state) + harness.SEP + os.path.basename(path)

    def at(self, *parts):
        return harness.join(harness.shown(self.top), *parts)

    # --- A finished run ---------------------------------------------------

    def test_undo_puts_back_contents_and_names_and_says_so(self):
        before = self.small_tree()
        out, code = self.tesvo("-r", "u32", "q32x")
        self.assertEqual(0, code, out)
        after = tree_of(self.top)
        self.assertNotEqual(before, after)

        for dry in (True, False):
            renamed, restored = ("would rename", "would restore") if dry else ("renamed", "restored")
            out, code = self.tesvo("-u", *(["-n"] if dry else []))
            self.assertEqual(0, code, out)
            self.assertEqual(lines(
                "%s: %s -> %s" % (renamed, self.at("q32x.d"), self.at("u32.d")),
                "%s: %s -> %s" % (renamed, self.at("u32.d", "q32x.h"), self.at("u32.d", "u32.h")),
                "%s: %s" % (restored, self.at("a.c")),
                "%s: %s" % (restored, self.at("u32.d", "deep", "b.c")),
                "%s: %s" % (restored, self.at("u32.d", "u32.h")),
                "%s 3 files." % restored), out)
            self.assertEqual(after if dry else before, tree_of(self.top))

        out, code = self.tesvo("-u")
        self.assertEqual((lines("Error-no run here to undo"), 1), (out, code))

    def test_undo_shows_the_way_back_as_a_diff(self):
        self.put("a.c", b"1\n2\n3\n4\nint u32 x;\n5\n")
        self.put("b.c", b"u32")
        self.assertEqual(0, self.tesvo("u32", "q32x")[1])
        out, code = self.tesvo("-u", "-n", "-d")
        self.assertEqual(0, code, out)
        # The diff's bytes go out as they are; the tool's own lines end as
        # the system's lines do.
        self.assertEqual(
            lines("would restore: " + self.at("a.c")) +
            b"--- a/a.c\n+++ b/a.c\n@@ -2,5 +2,5 @@\n 2\n 3\n 4\n-int q32x x;\n+int u32 x;\n 5\n" +
            lines("would restore: " + self.at("b.c")) +
            b"--- a/b.c\n+++ b/b.c\n@@ -1 +1 @@\n-q32x\n\\ No newline at end of file\n"
            b"+u32\n\\ No newline at end of file\n" +
            lines("would restore 2 files."), out)

    def test_each_undo_takes_back_one_run_newest_first(self):
        before = self.small_tree()
        self.assertEqual(0, self.tesvo("u32", "q32x")[1])
        middle = tree_of(self.top)
        self.assertEqual(0, self.tesvo("-w", "q32", "z")[1])
        self.assertEqual(0, self.tesvo("-u")[1])
        self.assertEqual(middle, tree_of(self.top))
        self.assertEqual(0, self.tesvo("-u")[1])
        self.assertEqual(before, tree_of(self.top))

    def test_a_file_changed_since_is_left_alone_and_fails_the_status(self):
        before = self.small_tree()
        self.assertEqual(0, self.tesvo("u32", "q32x")[1])
        self.put("a.c", b"edited by hand\n")
        out, code = self.tesvo("-u", "-s")
        self.assertEqual(3, code)
        self.assertIn(lines("changed since the run : " + self.at("a.c")), out)
        self.assertTrue(out.endswith(lines("restored 2 files.")), out)
        self.assertEqual(b"edited by hand\n", tree_of(self.top)["a.c"])
        before["a.c"] = b"edited by hand\n"
        self.assertEqual(before, tree_of(self.top))

    def test_old_times_come_back_after_a_run_with_t(self):
        self.small_tree()
        path = os.path.join(self.top, "a.c")
        os.utime(path, (1_000_000_000, 1_100_000_000))
        self.assertEqual(0, self.tesvo("-t", "u32", "q32x")[1])
        os.utime(path, (1_200_000_000, 1_300_000_000))
        self.assertEqual(0, self.tesvo("-u")[1])
        self.assertEqual(1_100_000_000, int(os.stat(path).st_mtime))

    def test_durable_run_is_undone_as_any(self):
        before = self.big_tree(12)
        self.assertEqual(0, self.tesvo("-y", "-r", "u32", "q32x")[1])
        self.assertEqual(0, self.tesvo("-u")[1])
        self.assertEqual(before, tree_of(self.top))

    def test_the_last_16_runs_are_kept_and_the_total_is_bounded(self):
        self.put("a.c", b"x0")
        for i in range(18):
            self.assertEqual(0, self.tesvo("-w", "x%d" % i, "x%d" % (i + 1))[1])
        self.assertEqual(16, len(self.journals()))
        for i in range(18, 2, -1):
            self.assertEqual(0, self.tesvo("-u")[1])
            self.assertEqual(b"x%d" % (i - 1), tree_of(self.top)["a.c"])
        self.assertEqual(1, self.tesvo("-u")[1])
        # A total of 0 MiB keeps the newest journal alone.
        self.assertEqual(0, self.tesvo("-w", "x2", "y", env=dict(self.env, TESVO_STATE_LIMIT="0"))[1])
        self.assertEqual(1, len(self.journals()))
        self.assertEqual(0, self.tesvo("-u")[1])
        self.assertEqual(b"x2", tree_of(self.top)["a.c"])

    def test_no_journal_without_a_change(self):
        self.small_tree()
        self.assertEqual(0, self.tesvo("-n", "u32", "q32x")[1])
        self.assertEqual(0, self.tesvo("absent", "other")[1])
        self.assertEqual([], self.journals())

    def test_undo_takes_no_text_to_change(self):
        self.put("f", b"x")
        for args in (["-u", "a", "b"], ["-u", "-p=t"], ["-u", "-c"], ["-u", "-e"],
                     ["-u", "-f=l"], ["-u", "-m=*.c"]):
            with self.subTest(args=args):
                out, code = self.tesvo(*args)
                self.assertEqual(1, code)
                self.assertTrue(out.startswith(lines(
                    "Error-no FROM, TO, -p=, -c, -e, -f= or -m= with -u : " +
                    args[1].replace("a", "a"))[:-1]), out)

    def test_undo_has_no_json_lines_yet(self):
        out, code = self.tesvo("-u", "-o=json")
        self.assertEqual(1, code)
        # A command-line error, as -o=json tells one.
        self.assertIn(b"Error-the undo's lines are text only : -o=json", out)

    def test_undo_through_another_path_to_the_same_folder(self):
        if not POSIX:
            self.skipTest("a link to the start is a POSIX case")
        before = self.small_tree()
        self.assertEqual(0, self.tesvo("u32", "q32x")[1])
        link = os.path.join(self.dir, "link")
        os.symlink(self.top, link)
        self.assertEqual(0, self.tesvo("-u", cwd=link)[1])
        self.assertEqual(before, tree_of(self.top))

    # --- Runs cut short ---------------------------------------------------

    def crash(self, at, *args, power=False):
        # A sanitizer build wants its runtime first; the shim does not mind.
        env = dict(self.env, LD_PRELOAD=SHIM, TESVO_CRASH_AT=str(at),
                   TESVO_CRASH_STATE=self.state, ASAN_OPTIONS="verify_asan_link_order=0")
        if power:
            env["TESVO_CRASH_POWER"] = "1"
        return self.tesvo(*args, env=env)

    def check_put_back(self, before, what):
        """After a run cut short: no run begins before -u, and -u puts
        every file and name back (a run killed before its journal has
        nothing to undo)."""
        out, code = self.tesvo("-n", "u32", "q32x")
        if code != 0:
            self.assertEqual((lines(INTERRUPTED), 1), (out, code), what)
        out, code = self.tesvo("-u")
        if code != 0:
            self.assertEqual((lines("Error-no run here to undo"), 1), (out, code), what)
        self.assertEqual(before, tree_of(self.top), what)

    @unittest.skipUnless(POSIX, "the seam is preloaded")
    def test_a_kill_at_every_write_is_put_back_byte_for_byte(self):
        pristine = os.path.join(self.dir, "pristine")
        before = self.big_tree(8)
        shutil.copytree(self.top, pristine)
        for at in range(1, 40):
            with self.subTest(at=at):
                shutil.rmtree(self.top)
                shutil.rmtree(self.state)
                os.mkdir(self.state)
                shutil.copytree(pristine, self.top)
                out, code = self.crash(at, "-r", "-j=2", "u32", "q32x")
                if code == 0:
                    break  # past the last write
                self.assertEqual(-signal.SIGKILL, code)
                self.check_put_back(before, at)

    @unittest.skipUnless(POSIX, "the seam is preloaded")
    def test_a_power_loss_under_y_leaves_every_file_restorable(self):
        pristine = os.path.join(self.dir, "pristine")
        before = self.big_tree(8)
        shutil.copytree(self.top, pristine)
        for at in range(1, 30):
            with self.subTest(at=at):
                shutil.rmtree(self.top)
                shutil.rmtree(self.state)
                os.mkdir(self.state)
                shutil.copytree(pristine, self.top)
                out, code = self.crash(at, "-y", "u32", "q32x", power=True)
                if code == 0:
                    break
                self.assertEqual(-signal.SIGKILL, code)
                self.check_put_back(before, at)

    @unittest.skipUnless(POSIX, "a kill from outside")
    def test_a_kill_at_a_random_moment_is_put_back(self):
        pristine = os.path.join(self.dir, "pristine")
        before = self.big_tree(300)
        shutil.copytree(self.top, pristine)
        rng = random.Random(11)
        for trial in range(6):
            with self.subTest(trial=trial):
                shutil.rmtree(self.top)
                shutil.copytree(pristine, self.top)
                proc = subprocess.Popen([harness.EXE, "-r", "u32", "q32x"], cwd=self.top,
                                        env=self.env, stdout=subprocess.DEVNULL)
                time.sleep(rng.uniform(0.0, 0.05))
                proc.kill()
                proc.wait()
                self.check_put_back(before, trial)

    # --- Journals that cannot be trusted ----------------------------------

    def test_damaged_journals_are_refused_by_name(self):
        self.small_tree()
        self.assertEqual(0, self.tesvo("u32", "q32x")[1])
        after = tree_of(self.top)
        path = self.journal_path()
        with open(path, "rb") as f:
            good = f.read()
        cases = [
            ("cut short", good[:-3]),
            ("fails its checksum", good[:40] + bytes([good[40] ^ 1]) + good[41:]),
            ("written by another version", good[:8] + b"\x02\0\0\0" + good[12:]),
        ]
        for what, bytes_ in cases:
            with self.subTest(what=what):
                with open(path, "wb") as f:
                    f.write(bytes_)
                # A run looks at the journal's end alone: only one cut
                # short tells it the last run did not end.
                for args in (["-u"], ["-u", "-n"]) + ((["u32", "q32x"],) if what == "cut short" else ()):
                    out, code = self.tesvo(*args)
                    self.assertEqual(1, code, (args, out))
                    self.assertEqual(lines("Error-journal %s : %s" % (what, self.shown_journal(path))),
                                     out)
                    self.assertEqual(after, tree_of(self.top))

    @unittest.skipUnless(POSIX, "modes and links are POSIX cases")
    def test_state_folder_and_journals_are_the_users_alone(self):
        self.small_tree()
        state = os.path.join(self.state, "made", "here")
        old = os.umask(0)
        try:
            out, code = self.tesvo("u32", "q32x", env=dict(self.env, TESVO_STATE=state))
        finally:
            os.umask(old)
        self.assertEqual(0, code, out)
        for folder in (os.path.join(self.state, "made"), state):
            self.assertEqual(0o700, stat.S_IMODE(os.stat(folder).st_mode))
        (name,) = os.listdir(state)
        self.assertEqual(0o600, stat.S_IMODE(os.stat(os.path.join(state, name)).st_mode))

    @unittest.skipUnless(POSIX, "links are POSIX cases")
    def test_a_link_in_the_state_folder_is_never_followed(self):
        self.small_tree()
        self.assertEqual(0, self.tesvo("u32", "q32x")[1])
        after = tree_of(self.top)
        path = self.journal_path()
        aside = os.path.join(self.dir, "aside.tsj")
        shutil.move(path, aside)
        os.symlink(aside, path)
        out, code = self.tesvo("-u")
        self.assertEqual(1, code, out)
        self.assertTrue(out.endswith((" : " + self.shown_journal(path) + "\n").encode()), out)
        self.assertEqual(after, tree_of(self.top))

    def test_records_naming_paths_outside_are_never_followed(self):
        self.small_tree()
        outside = os.path.join(self.dir, "victim.c")
        self.assertEqual(0, self.tesvo("u32", "q32x")[1])
        # The victim outside holds what the run left in a.c, so that only
        # the path keeps the undo from it.
        with open(outside, "wb") as f:
            f.write(tree_of(self.top)["a.c"])
        path = self.journal_path()
        with open(path, "rb") as f:
            good = f.read()
        sep = harness.SEP.encode()
        for rel in (b".." + sep + b"victim.c", b"u32_dir" + sep + b".." + sep + b".." + sep +
                    b"victim.c", (harness.shown(outside)).encode()):
            with self.subTest(rel=rel):
                with open(path, "wb") as f:
                    f.write(retarget(good, b"a.c", rel))
                out, code = self.tesvo("-u")
                self.assertFalse([l for l in out.splitlines()
                                  if l.startswith(b"restored: ") and l.endswith(b"victim.c")], out)
                with open(outside, "rb") as f:
                    self.assertEqual(tree_of(self.top)["a.c"], f.read())
                # Undone now: the next case's journal starts anew.
                with open(path, "wb") as f:
                    f.write(good)


def retarget(journal, old_rel, new_rel):
    """`journal` with the file record of `old_rel` naming `new_rel`, its
    checksum made good again."""
    out = bytearray(journal[:12])
    at = 12
    while at < len(journal):
        (length,) = struct.unpack_from("<I", journal, at)
        body = journal[at + 4:at + 4 + length]
        at += 4 + length + 4
        if body[0] == 2:
            # number, identity (3 x 8 bytes), then the path's length and bytes
            (size,) = struct.unpack_from("<Q", body, 1 + 32)
            if body[1 + 40:1 + 40 + size] == old_rel:
                body = (body[:1 + 32] + struct.pack("<Q", len(new_rel)) + new_rel +
                        body[1 + 40 + size:])
        out += struct.pack("<I", len(body)) + body + struct.pack("<I", zlib.crc32(body))
    return bytes(out)


if __name__ == "__main__":
    harness.main()
