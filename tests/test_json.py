"""The run as JSON Lines (-o=json): every line of large runs (rewrites,
diffs, renames, skips, failures, names that are no UTF-8) holds to the
schema in docs/, tells what the text output tells, and is the same at
every -j."""
import base64
import json
import os
import shutil
import unittest

import harness

try:
    import jsonschema
except ImportError:  # pragma: no cover - the suite installs it
    jsonschema = None

SCHEMA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "docs", "output.schema.json")
OTHER = "the fixtures of this case are POSIX ones"


def text_of(value):
    """The bytes a {"text"} or {"bytes"} value stands for."""
    if "text" in value:
        return value["text"].encode("utf-8")
    return base64.b64decode(value["bytes"], validate=True)


class JsonOutput(harness.TempDirTest):
    def setUp(self):
        super().setUp()
        if jsonschema is None:
            self.fail("python3-jsonschema is missing (scripts/install-deps.sh)")
        with open(SCHEMA) as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
        self.validator = jsonschema.Draft202012Validator(schema)

    def objects(self, out):
        """The objects of `out`, each line checked against the schema."""
        self.assertTrue(out.endswith(b"\n"), out[-200:])
        objects = []
        for line in out.split(b"\n")[:-1]:
            # JSON Lines: no CR, on Windows too.
            self.assertNotIn(b"\r", line)
            obj = json.loads(line)
            errors = sorted(self.validator.iter_errors(obj), key=str)
            self.assertEqual([], [e.message for e in errors], line[:500])
            objects.append(obj)
        return objects

    def make_tree(self, top):
        """Some hundred files over nested folders: most hold "old" a few
        times, some not at all, some have "old" in their names."""
        for d in range(6):
            for f in range(40):
                rel = os.path.join(top, "d%d" % d, "s%d" % (f % 3),
                                   ("old_%d.c" if f % 5 == 0 else "f%d.c") % f)
                body = "int old;\n" * (f % 4) + "keep %d\n" % f + "old(old);\n" * (f % 2)
                self.write(rel, body)
        self.write(os.path.join(top, "old", "inner.h"), "old\n")
        self.write(os.path.join(top, "plain.txt"), "old\n")
        if not harness.WINDOWS:
            with open(os.path.join(os.fsencode(self.dir), os.fsencode(top),
                                   b"bad\xff_old.c"), "wb") as f:
                f.write(b"old\n")
            os.mkfifo(os.path.join(self.dir, top, "fifo.c"))
            big = self.write(os.path.join(top, "big.h"))
            os.truncate(big, (4 << 30) + 1)

    def test_a_large_run_holds_to_the_schema_and_tells_what_the_text_tells(self):
        for options in (["-d", "-r"], ["-n", "-d", "-r"], ["-d"]):
            with self.subTest(options=options):
                for top in ("text", "json", "json1"):
                    shutil.rmtree(os.path.join(self.dir, top), ignore_errors=True)
                self.make_tree("text")
                text = self.run_ok(*options, "old", "new", cwd=os.path.join(self.dir, "text"))
                # The same bytes at every -j (but the option's own value),
                # on two copies of the tree at one path.
                self.make_tree("json")
                one = self.run_ok("-o=json", "-j=1", *options, "old", "new",
                                  cwd=os.path.join(self.dir, "json"))
                os.rename(os.path.join(self.dir, "json"), os.path.join(self.dir, "json1"))
                self.make_tree("json")
                out = self.run_ok("-o=json", *options, "old", "new",
                                  cwd=os.path.join(self.dir, "json"))
                self.assertEqual(out, one.replace(b'"jobs":1', b'"jobs":0', 1))
                objects = self.objects(out)
                types = [o["type"] for o in objects]
                self.assertEqual("begin", types[0])
                self.assertEqual("end", types[-1])
                self.assertEqual(1, types.count("begin"))
                end = objects[-1]["data"]
                files = [o["data"] for o in objects if o["type"] == "file"]
                renames = [o["data"] for o in objects if o["type"] == "rename"]
                done = [f for f in files if f["outcome"] != "failed"]
                self.assertEqual(len(done), end["replaced"])
                self.assertEqual(len(renames), end["renamed"])
                # Each replaced file's line in the text output, in order.
                word = b"would replace: " if "-n" in options else b"replaced: "
                text_files = [line.split(word, 1)[1].rstrip(b"\r")
                              for line in text.split(b"\n") if line.startswith(word)]
                rels = [text_of(f["rel"]) for f in done]
                self.assertEqual([p.split(b"text" + harness.SEP.encode(), 1)[1]
                                  .replace(b"\\", b"/") for p in text_files], rels)
                self.assertEqual(text.count(b"\nrenamed: ") + text.count(b"\nwould rename: "),
                                 len(renames))
                for f in done:
                    self.assertTrue(f["matches"])
                    self.assertEqual([0], f["pairs"])
                    # A match's line and offset point at "old" in the content.
                    if "-n" in options:
                        with open(os.path.join(os.fsencode(self.dir), b"json",
                                               text_of(f["rel"])), "rb") as c:
                            content = c.read()
                        for m in f["matches"]:
                            self.assertEqual(b"old", content[m["offset"]:m["offset"] + 3])
                            self.assertEqual(m["line"], content[:m["offset"]].count(b"\n") + 1)
                    if "-r" not in options:
                        self.assertIn(b"+++ b/" + text_of(f["rel"]), text_of(f["diff"]))
                if "-r" in options:
                    self.assertTrue(any("diff" in r for r in renames))
                if not harness.WINDOWS:
                    skips = {text_of(o["data"]["path"]).rsplit(b"/", 1)[1]: o["data"]["reason"]
                             for o in objects if o["type"] == "skip"}
                    self.assertEqual({b"fifo.c": "attribute", b"big.h": "too_large"}, skips)
                    self.assertIn(b"bad\xff_old.c", rels)
                    bad = [f for f in files if text_of(f["rel"]) == b"bad\xff_old.c"][0]
                    self.assertIn("bytes", bad["path"])

    def test_failures_and_faults(self):
        self.write("a.c", "old\n")
        self.write("list", "a.c\nmissing.c\n../outside.c\n")
        objects = self.objects(self.tesvo("-o=json", "-f=list", "old", "new")[0])
        failed = [o["data"] for o in objects if o["type"] == "file" and
                  o["data"]["outcome"] == "failed"]
        self.assertEqual(1, len(failed))
        self.assertEqual("not_found", failed[0]["error"]["kind"])
        self.assertEqual([b"../outside.c"], [text_of(o["data"]["path"]) for o in objects
                                            if o["type"] == "skip"])
        self.assertEqual(1, objects[-1]["data"]["failed"])
        # A rename onto a name that is taken fails with its kind.
        self.write("sub/old.c", "x\n")
        self.write("sub/new.c", "y\n")
        objects = self.objects(self.tesvo("-o=json", "-r", "old", "new")[0])
        renames = [o["data"] for o in objects if o["type"] == "rename"]
        self.assertEqual(["failed"], [r["outcome"] for r in renames])
        self.assertEqual("name_taken", renames[0]["error"]["kind"])
        self.assertEqual(b"y\n", self.read("sub/new.c"))
        # A fault of the command line or the table: one error object, exit 1.
        self.write("bad.tsv", "no tab here\n")
        for args in (["-o=json", "-z", "a", "b"], ["a", "b", "/O=json", "-j=0"],
                     ["-o=json", "-p=bad.tsv"], ["-o=json", "a"]):
            with self.subTest(args=args):
                out, code = self.tesvo(*args)
                self.assertEqual(1, code)
                objects = self.objects(out)
                self.assertEqual(["error"], [o["type"] for o in objects])
                self.assertTrue(text_of(objects[0]["data"]["message"]).startswith(b"Error-"))
        out, code = self.tesvo("-o=xml", "a", "b")
        self.assertEqual(1, code)
        self.assertTrue(out.startswith(harness.lines("Error-unknown output format : xml")))
        self.assertIn(b"usage:", out)


if __name__ == "__main__":
    unittest.main()
