"""The journal of every run and its undo (-u): every file and name back
byte for byte, after a finished run, a run killed at any write, a power
loss under -y, edits since and a second run; journals that are cut short,
damaged or hostile are refused and never lead outside the start folder.
"""
import base64
import errno
import json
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
from harness import SEP, lines

try:
    import jsonschema
except ImportError:  # pragma: no cover - the suite installs it
    jsonschema = None

POSIX = not harness.WINDOWS
SHIM = os.path.join(os.path.dirname(harness.EXE), "crash_shim.so")
SCHEMA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "docs", "output.schema.json")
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

    def test_undo_as_json_lines_holds_to_the_schema_and_tells_what_the_text_tells(self):
        if jsonschema is None:
            self.fail("python3-jsonschema is missing (scripts/install-deps.sh)")
        with open(SCHEMA) as f:
            validator = jsonschema.Draft202012Validator(json.load(f))
        # Two copies of one tree, each with its own journal: one undone as
        # text, the other as JSON.  Each has a file restored (one with a name
        # that is no UTF-8), one edited since, one moved away, a name given
        # back and one that cannot be.
        tops = {}
        for name in ("text", "json"):
            self.top = os.path.join(self.dir, name)
            os.mkdir(self.top)
            self.small_tree()
            if POSIX:
                self.put(os.fsdecode(b"bad\xff_u32.c"), b"u32\n")
            self.assertEqual(0, self.tesvo("-r", "u32", "q32x")[1])
            self.put("a.c", b"edited by hand\n")
            os.rename(os.path.join(self.top, "q32x.d", "q32x.h"),
                      os.path.join(self.top, "q32x.d", "moved.h"))
            tops[name] = self.top

        def as_text(objects, top):
            """The text output that `objects` stand for, for the tree `top`."""
            def path(value):
                return base64.b64decode(value["bytes"]) if "bytes" in value else \
                    value["text"].encode("utf-8")
            out = b""
            for obj in objects:
                kind, data = obj["type"], obj["data"]
                if kind == "restore":
                    shown = path(data["path"])
                    self.assertTrue(shown.endswith(path(data["rel"]).replace(b"/", SEP.encode())))
                    if data["outcome"] == "failed":
                        out += lines(path(data["error"]["text"]) + b" : " + shown)
                    elif data["outcome"] == "changed_since":
                        out += lines(b"changed since the run : " + shown)
                    else:
                        out += lines(data["outcome"].replace("_", " ").encode() + b": " + shown)
                    out += path(data["diff"]) if "diff" in data else b""
                elif kind == "rename":
                    new, old = path(data["old"]), path(data["new"])
                    if data["outcome"] == "failed":
                        out += lines(path(data["error"]["text"]) + b" : " + new)
                    else:
                        out += lines(data["outcome"].replace("_", " ").encode() + b": " +
                                     new + b" -> " + old)
                elif kind == "end":
                    self.assertIs(obj, objects[-1])
                    out += lines("%s %d files." % ("would restore" if data["dry_run"] else
                                                   "restored", data["restored"]))
                else:
                    self.fail(obj)
            return out.replace(os.fsencode(harness.shown(tops["json"])),
                               os.fsencode(harness.shown(top)))

        for dry in (["-n"], []):
            with self.subTest(dry=dry):
                args = ["-u", "-d", "-s"] + dry
                self.top = tops["text"]
                text, text_code = self.tesvo(*args)
                self.top = tops["json"]
                out, code = self.tesvo(*args, "-o=json")
                self.assertEqual((3, 3), (text_code, code), out)
                objects = []
                for line in out.split(b"\n")[:-1]:
                    self.assertNotIn(b"\r", line)
                    obj = json.loads(line)
                    self.assertEqual([], [e.message for e in validator.iter_errors(obj)], line)
                    objects.append(obj)
                outcomes = sorted({(o["type"], o["data"].get("outcome")) for o in objects})
                self.assertEqual(
                    [("end", None), ("rename", "failed"),
                     ("rename", "would_rename" if dry else "renamed"), ("restore", "changed_since"),
                     ("restore", "failed"), ("restore", "would_restore" if dry else "restored")],
                    outcomes)
                self.assertEqual(
                    {"restored": 2 if POSIX else 1, "renamed": 1, "failed": 3,
                     "dry_run": bool(dry), "exit_code": 3}, objects[-1]["data"])
                self.assertEqual(text, as_text(objects, tops["text"]))
        self.assertEqual(tree_of(tops["text"]), tree_of(tops["json"]))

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

    def crash(self, at, *args, power=False, torn=False):
        # A sanitizer build wants its runtime first; the shim does not mind.
        env = dict(self.env, LD_PRELOAD=SHIM, TESVO_CRASH_AT=str(at),
                   TESVO_CRASH_STATE=self.state, ASAN_OPTIONS="verify_asan_link_order=0")
        if power:
            env["TESVO_CRASH_POWER"] = "1"
        if torn:
            env["TESVO_CRASH_TORN"] = "1" if torn is True else torn
        return self.tesvo(*args, env=env)

    def start_over(self, pristine):
        """The tree as `pristine` holds it, and no journal."""
        shutil.rmtree(self.top)
        shutil.rmtree(self.state)
        os.mkdir(self.state)
        shutil.copytree(pristine, self.top)

    def ends_torn(self):
        """Whether the journal ends in a record that is not whole (zero
        bytes of room after it aside)."""
        (name,) = self.journals()
        with open(os.path.join(self.state, name), "rb") as f:
            journal = f.read()
        at = 12
        while at < len(journal) and journal[at:].strip(b"\0"):
            if len(journal) - at < 4:
                return True
            (length,) = struct.unpack_from("<I", journal, at)
            body = journal[at + 4:at + 4 + length]
            if (length == 0 or len(journal) - at < 8 + length or
                    journal[at + 4 + length:at + 8 + length] != struct.pack("<I", zlib.crc32(body))):
                return True
            at += 8 + length
        return False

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
        # torn: a kill in the middle of a journal's append leaves half of
        # it: the record of a file not written yet, which the journal's
        # reader leaves out (a journal cut short since is refused).
        pristine = os.path.join(self.dir, "pristine")
        before = self.big_tree(8)
        shutil.copytree(self.top, pristine)
        self.assertEqual(0, self.tesvo("-r", "u32", "q32x")[1])
        whole = set(before.values()) | set(tree_of(self.top).values())
        for torn in (False, True):
            mixed = 0
            journals_torn = 0
            for at in range(1, 40):
                with self.subTest(torn=torn, at=at):
                    self.start_over(pristine)
                    out, code = self.crash(at, "-r", "-j=2", "u32", "q32x", torn=torn)
                    if code == 0:
                        break  # past the last write
                    self.assertEqual(-signal.SIGKILL, code)
                    # A file cut in its write holds neither content: only its
                    # worker's spool can put it back.
                    mixed += any(c not in whole for c in tree_of(self.top).values())
                    journals_torn += bool(self.journals()) and self.ends_torn()
                    self.check_put_back(before, at)
            self.assertGreater(mixed, 0)
            if torn:
                self.assertGreater(journals_torn, 0)

    def left_mixed(self):
        """A run of one worker killed in the middle of its one file's write:
        the file's content, the content it had, and its spool."""
        old = b"u32 value;\n" * 3000 + b"end\n"
        path = self.put("a.c", old)
        for at in range(1, 12):
            self.put("a.c", old)
            shutil.rmtree(self.state)
            os.mkdir(self.state)
            self.assertEqual(-signal.SIGKILL, self.crash(at, "-j=1", "u32", "q32x")[1])
            with open(path, "rb") as f:
                mixed = f.read()
            if mixed not in (old, old.replace(b"u32", b"q32x")):
                (spool,) = [n for n in os.listdir(self.state) if not n.endswith((".tsj", ".run"))]
                return mixed, old, os.path.join(self.state, spool)
        self.fail("no write left the file mixed")

    @unittest.skipUnless(POSIX, "the seam is preloaded")
    def test_a_file_left_mixed_comes_back_from_its_spool_and_only_from_its_own(self):
        def torn(spool):
            with open(spool, "r+b") as f:
                f.truncate(os.path.getsize(spool) - 5)

        def of_another_record(spool):
            with open(spool, "r+b") as f:
                head = bytearray(f.read(40))
                head[8] ^= 1  # the record's number
                head[32:36] = struct.pack("<I", zlib.crc32(bytes(head[:32])))
                f.seek(0)
                f.write(head)

        def a_link(spool):
            # A whole slot, outside: never read through the link.
            aside = os.path.join(self.dir, "aside")
            shutil.move(spool, aside)
            os.symlink(aside, spool)

        for what, spoil in (("whole", None), ("torn", torn), ("of another record", of_another_record),
                            ("a link", a_link)):
            with self.subTest(what=what):
                mixed, old, spool = self.left_mixed()
                if spoil is not None:
                    spoil(spool)
                aside = os.path.join(self.dir, "aside")
                outside = None
                if os.path.exists(aside):
                    with open(aside, "rb") as f:
                        outside = f.read()
                out, code = self.tesvo("-u", "-s")
                content = tree_of(self.top)["a.c"]
                if spoil is None:
                    self.assertEqual((lines("restored: " + self.at("a.c"), "restored 1 files."), 0),
                                     (out, code))
                    self.assertEqual(old, content)
                else:
                    self.assertEqual(3, code, out)
                    self.assertIn(lines("changed since the run : " + self.at("a.c")), out)
                    self.assertEqual(mixed, content)
                    if outside is not None:
                        with open(aside, "rb") as f:
                            self.assertEqual(outside, f.read())
                        os.remove(aside)
                # The undo is over: its spools go with it.
                self.assertEqual([], [n for n in os.listdir(self.state) if not n.endswith(".tsj")])

    def test_a_journal_torn_at_its_end_beside_its_runs_mark_is_undone(self):
        # As a run killed in the middle of its last append leaves it: its
        # end record torn, its mark still beside it.
        before = self.small_tree()
        self.assertEqual(0, self.tesvo("-r", "u32", "q32x")[1])
        path = self.journal_path()
        with open(path, "rb") as f:
            good = f.read()
        with open(path, "wb") as f:
            f.write(good[:-3])
        open(path + ".run", "wb").close()
        self.assertEqual((lines(INTERRUPTED), 1), self.tesvo("u32", "q32x"))
        out, code = self.tesvo("-u")
        self.assertEqual(0, code, out)
        self.assertEqual(before, tree_of(self.top))
        # The torn bytes were cut off before the undo's own records, and
        # the mark is gone with it.
        self.assertEqual((lines("Error-no run here to undo"), 1), self.tesvo("-u"))
        self.assertEqual([os.path.basename(path)], os.listdir(self.state))

    @unittest.skipUnless(POSIX, "the seam is preloaded")
    def test_a_power_loss_under_y_leaves_every_file_restorable(self):
        # torn: a part of the records not synced yet reached the disk, the
        # last of them torn, in the room the run kept ahead; "hole": all of
        # them but the first pages.
        pristine = os.path.join(self.dir, "pristine")
        before = self.big_tree(8)
        shutil.copytree(self.top, pristine)
        for torn in (False, True, "hole"):
            journals_torn = 0
            for at in range(1, 30):
                with self.subTest(torn=torn, at=at):
                    self.start_over(pristine)
                    out, code = self.crash(at, "-y", "u32", "q32x", power=True, torn=torn)
                    if code == 0:
                        break
                    self.assertEqual(-signal.SIGKILL, code)
                    journals_torn += bool(self.journals()) and self.ends_torn()
                    self.check_put_back(before, at)
                    # The room the run kept ahead of its records is gone with
                    # the undo: its journal reads whole, and undoes nothing more.
                    self.assertEqual((lines("Error-no run here to undo"), 1), self.tesvo("-u"), at)
            if torn:
                self.assertGreater(journals_torn, 0)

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

    @unittest.skipUnless(POSIX and hasattr(os, "geteuid") and os.geteuid() == 0,
                         "a tiny tmpfs in a private namespace needs root")
    def test_a_file_whose_old_bytes_find_no_room_in_the_spool_is_left_alone(self):
        small = self.put("a.c", b"u32 x;\n")
        big = self.put("b.c", b"u32 y;\n" * 300000)  # 2.1 MB of old bytes
        state = os.path.join(self.dir, "state")
        os.mkdir(state)
        result = harness.run_unshared(self, INNER_SMALL_STATE,
                                      [harness.EXE, self.top, state], timeout=120)
        # (A run with a failure names its mask and folder first.)
        self.assertEqual(lines("file mask: *.c;*.cpp;*.h;*.asm;*.inc;", harness.shown(self.top),
                               "replaced: " + self.at("a.c"),
                               os.strerror(errno.ENOSPC) + " : " + self.at("b.c"),
                               "replaced 1 files."), result["run"].encode())
        with open(big, "rb") as f:
            self.assertEqual(b"u32 y;\n" * 300000, f.read())
        self.assertEqual(lines("restored: " + self.at("a.c"), "restored 1 files."),
                         result["undo"].encode())
        with open(small, "rb") as f:
            self.assertEqual(b"u32 x;\n", f.read())

    # --- Journals that cannot be trusted ----------------------------------

    def test_damaged_journals_are_refused_by_name(self):
        self.small_tree()
        self.assertEqual(0, self.tesvo("u32", "q32x")[1])
        after = tree_of(self.top)
        path = self.journal_path()
        with open(path, "rb") as f:
            good = f.read()
        # (A journal torn at its end is its run's death only with the mark
        # that run leaves beside it until its end: never a link to one.)
        mark = path + ".run"
        cases = [
            ("cut short", good[:-3], None),
            ("cut short", good[:-3], "a link"),
            ("fails its checksum", good[:40] + bytes([good[40] ^ 1]) + good[41:], None),
            ("written by another version", good[:8] + b"\x01\0\0\0" + good[12:], None),
        ]
        for what, bytes_, marked in cases:
            with self.subTest(what=what, marked=marked):
                with open(path, "wb") as f:
                    f.write(bytes_)
                if marked and POSIX:
                    aside = os.path.join(self.dir, "mark")
                    open(aside, "wb").close()
                    os.symlink(aside, mark)
                # A run looks at the journal's end alone: only one cut
                # short tells it the last run did not end.
                for args in (["-u"], ["-u", "-n"]) + ((["u32", "q32x"],) if what == "cut short" else ()):
                    out, code = self.tesvo(*args)
                    self.assertEqual(1, code, (args, out))
                    self.assertEqual(lines("Error-journal %s : %s" % (what, self.shown_journal(path))),
                                     out)
                    self.assertEqual(after, tree_of(self.top))
                if os.path.lexists(mark):
                    os.remove(mark)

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


# Runs the rename with its state folder on a 1 MiB tmpfs, then its undo,
# and prints both outputs.
INNER_SMALL_STATE = r"""
import json, os, subprocess, sys
exe, top, state = sys.argv[1:4]
r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", state],
                   capture_output=True)
if r.returncode != 0:
    print(json.dumps({"refused": r.stderr.decode(errors="replace")}))
    sys.exit(0)
env = dict(os.environ, TESVO_STATE=state)
run = subprocess.run([exe, "-j=1", "u32", "q32x"], cwd=top, env=env, capture_output=True)
undo = subprocess.run([exe, "-u"], cwd=top, env=env, capture_output=True)
print(json.dumps({"run": run.stdout.decode(), "undo": undo.stdout.decode()}))
"""


def retarget(journal, old_rel, new_rel):
    """`journal` with the file record of `old_rel` naming `new_rel`, its
    checksum made good again."""
    out = bytearray(journal[:12])
    at = 12
    while at < len(journal):
        (length,) = struct.unpack_from("<I", journal, at)
        body = journal[at + 4:at + 4 + length]
        at += 4 + length + 4
        if body[0] in (2, 8):  # a file's record: with its old bytes, or its edits
            # number, identity (3 x 8 bytes), then the path's length and bytes
            (size,) = struct.unpack_from("<Q", body, 1 + 32)
            if body[1 + 40:1 + 40 + size] == old_rel:
                body = (body[:1 + 32] + struct.pack("<Q", len(new_rel)) + new_rel +
                        body[1 + 40 + size:])
        out += struct.pack("<I", len(body)) + body + struct.pack("<I", zlib.crc32(body))
    return bytes(out)


if __name__ == "__main__":
    harness.main()
