"""A file over 2 GiB: read, scanned and written whole, past what one read or
write call moves."""
import os
import unittest

import harness
from harness import join, lines, shown

GAP = (2 << 30) + 4096  # zeros between the two occurrences


class LargeFile(harness.TempDirTest):
    def test_file_over_two_gibibytes_is_rewritten_whole(self):
        path = os.path.join(self.dir, "big.c")
        with open(path, "wb") as f:
            f.write(b"old ")
            f.seek(GAP, os.SEEK_CUR)  # sparse: quick to make
            f.write(b" old")
        out, code = self.tesvo("old", "newer")
        self.assertEqual(0, code)
        self.assertEqual(lines("file mask: *.c;*.cpp;*.h;*.asm;*.inc;",
                               shown(self.dir),
                               "replaced: " + join(shown(self.dir), "big.c"),
                               "replaced 1 files."), out)
        self.assertEqual(GAP + 12, os.path.getsize(path))
        with open(path, "rb") as f:
            self.assertEqual(b"newer ", f.read(6))
            left = GAP
            while left > 0:
                chunk = f.read(min(left, 64 << 20))
                self.assertTrue(chunk and chunk.count(0) == len(chunk),
                                "only zeros between the occurrences")
                left -= len(chunk)
            self.assertEqual(b" newer", f.read())


if __name__ == "__main__":
    harness.main()
