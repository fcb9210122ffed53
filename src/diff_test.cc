// The hunk builder, held against what GNU diff -u writes for the same two
// contents.
#include "diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replace.h"

namespace tesvo {
namespace {

// Replaces every `from` in `content`, left to right without overlaps, and
// returns the diff of the change.
std::string diffOf(const std::string& content, const std::string& from,
                   const std::string& to) {
  // The occurrences are built by hand here, without running the matcher. `Replacements` wants them
  // ascending, and the left-to-right search gives that order: "old old\n" searched for "old"
  // yields positions 0 and 4, each 3 bytes long.
  std::vector<Occurrence> occurrences;
  // The next search starts just past the last hit, which keeps occurrences from overlapping.
  // `from` must not be empty: an empty string is found again at the same position, so the loop
  // would never advance.
  for (size_t at = content.find(from); at != std::string::npos;
       at = content.find(from, at + from.size())) {
    // The casts cut positions and lengths to 32 bits, which loses nothing for contents this small;
    // the largest case is under 5,000 bytes.
    occurrences.push_back(Occurrence{static_cast<uint32_t>(at),
                                     static_cast<uint32_t>(from.size()), 0});
  }
  // `change` holds plain pointers to the content, the occurrences and this matcher, so all of them
  // must live until unifiedDiff returns. The diff comes back as a string of its own, so it may
  // outlive them.
  const PairMatcher matcher(onePair(from, to, false));
  Replacements change;
  change.old = reinterpret_cast<const uint8_t*>(content.data());
  change.oldSize = content.size();
  change.occurrences = &occurrences;
  change.matcher = &matcher;
  // The name is the same for every case, which is why each non-empty expected diff starts with the
  // same two header lines.
  return unifiedDiff("d/f.c", change);
}

// Gives `count` lines numbered from 1: numbered("n", 3) is "n1\nn2\nn3\n", and a count of 0 gives
// an empty string. It makes contents long enough for hunks with three-digit line numbers.
std::string numbered(const char* prefix, int count) {
  std::string lines;
  for (int n = 1; n <= count; ++n) lines += prefix + std::to_string(n) + "\n";
  return lines;
}

TEST(DiffTest, AsDiffWritesIt) {
  struct Case {
    const char* name;
    std::string content;
    std::string from;
    std::string to;
    std::string diff;
  };
  const Case cases[] = {
      {"a change with context on both sides", "a\nb\nold\nc\nd\ne\nf\n", "old",
       "new",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -1,6 +1,6 @@\n"
       " a\n"
       " b\n"
       "-old\n"
       "+new\n"
       " c\n"
       " d\n"
       " e\n"},
      {"the whole file is the string", "old", "old", "new",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -1 +1 @@\n"
       "-old\n"
       "\\ No newline at end of file\n"
       "+new\n"
       "\\ No newline at end of file\n"},
      {"CRLF lines", "x\r\nold\r\ny\r\n", "old", "new",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -1,3 +1,3 @@\n"
       " x\r\n"
       "-old\r\n"
       "+new\r\n"
       " y\r\n"},
      {"the last line has no line feed", "a\nb\nc\nd\nold", "old", "new",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -2,4 +2,4 @@\n"
       " b\n"
       " c\n"
       " d\n"
       "-old\n"
       "\\ No newline at end of file\n"
       "+new\n"
       "\\ No newline at end of file\n"},
      {"a last line without one in the context", "old\na\nb", "old", "new",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -1,3 +1,3 @@\n"
       "-old\n"
       "+new\n"
       " a\n"
       " b\n"
       "\\ No newline at end of file\n"},
      {"a last line without one out of reach", "old\n1\n2\n3\n4\nz", "old",
       "new",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -1,4 +1,4 @@\n"
       "-old\n"
       "+new\n"
       " 1\n"
       " 2\n"
       " 3\n"},
      {"changes six lines apart share a hunk",
       "old\nl1\nl2\nl3\nl4\nl5\nl6\nold\n", "old", "new",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -1,8 +1,8 @@\n"
       "-old\n"
       "+new\n"
       " l1\n"
       " l2\n"
       " l3\n"
       " l4\n"
       " l5\n"
       " l6\n"
       "-old\n"
       "+new\n"},
      {"changes seven lines apart do not",
       "old\nl1\nl2\nl3\nl4\nl5\nl6\nl7\nold\n", "old", "new",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -1,4 +1,4 @@\n"
       "-old\n"
       "+new\n"
       " l1\n"
       " l2\n"
       " l3\n"
       "@@ -6,4 +6,4 @@\n"
       " l5\n"
       " l6\n"
       " l7\n"
       "-old\n"
       "+new\n"},
      {"changed lines in a row make one block", "1\nold\nold\n2\n", "old",
       "new",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -1,4 +1,4 @@\n"
       " 1\n"
       "-old\n"
       "-old\n"
       "+new\n"
       "+new\n"
       " 2\n"},
      {"two changes on one line", "old old\n", "old", "new",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -1 +1 @@\n"
       "-old old\n"
       "+new new\n"},
      {"a replacement with a line feed", "a old b\n", "old", "two\nlines",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -1 +1,2 @@\n"
       "-a old b\n"
       "+a two\n"
       "+lines b\n"},
      {"a replacement that keeps its first line", "x\nold\ny\n", "old",
       "old\nmore",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -1,3 +1,4 @@\n"
       " x\n"
       " old\n"
       "+more\n"
       " y\n"},
      {"a search text with a line feed", "a\nb\nc\n", "a\nb", "z",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -1,3 +1,2 @@\n"
       "-a\n"
       "-b\n"
       "+z\n"
       " c\n"},
      {"a replaced line feed joins two lines", "ab;\ncd\nef\n", ";\n", ";",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -1,3 +1,2 @@\n"
       "-ab;\n"
       "-cd\n"
       "+ab;cd\n"
       " ef\n"},
      {"the same text put back", "old\n", "old", "old", ""},
      {"lines that look like diff syntax",
       "--- a\n+++ b\n@@ -1 +1 @@\n\\ No newline at end of file\n-old\n", "old",
       "new",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -2,4 +2,4 @@\n"
       " +++ b\n"
       " @@ -1 +1 @@\n"
       " \\ No newline at end of file\n"
       "--old\n"
       "+-new\n"},
      {"bytes from 0x80", "\x80\xff old \xfe\n", "old", "new",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -1 +1 @@\n"
       "-\x80\xff old \xfe\n"
       "+\x80\xff new \xfe\n"},
      {"carriage returns alone end no line", "old\rx\r", "old", "new",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -1 +1 @@\n"
       "-old\rx\r\n"
       "\\ No newline at end of file\n"
       "+new\rx\r\n"
       "\\ No newline at end of file\n"},
      {"a line feed added at the end", "a\nold", "old", "new\n",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -1,2 +1,2 @@\n"
       " a\n"
       "-old\n"
       "\\ No newline at end of file\n"
       "+new\n"},
      {"lines added move the later hunks",
       "old\nl1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\nold\n", "old",
       "two\nlines",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -1,4 +1,5 @@\n"
       "-old\n"
       "+two\n"
       "+lines\n"
       " l1\n"
       " l2\n"
       " l3\n"
       "@@ -9,4 +10,5 @@\n"
       " l8\n"
       " l9\n"
       " l10\n"
       "-old\n"
       "+two\n"
       "+lines\n"},
      {"line numbers far in", numbered("n", 499) + "old\n" + numbered("m", 500),
       "old", "new",
       "--- a/d/f.c\n"
       "+++ b/d/f.c\n"
       "@@ -497,7 +497,7 @@\n"
       " n497\n"
       " n498\n"
       " n499\n"
       "-old\n"
       "+new\n"
       " m1\n"
       " m2\n"
       " m3\n"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing case, told
  // apart by the name streamed after it.
  for (const Case& c : cases) {
    EXPECT_EQ(c.diff, diffOf(c.content, c.from, c.to)) << c.name;
  }
}

// The names that patch and git apply read whole only when quoted as C
// strings: blanks and control bytes.  Other names stay as they are.
TEST(DiffTest, HeadersNameEveryFileSoThatPatchFindsIt) {
  struct Case {
    std::string rel;
    std::string headers;
  };
  // The quotes go around the whole name, "a/" or "b/" included. Tab and line feed become letter
  // escapes, while carriage return and 0x7f become three octal digits. A quote or backslash alone
  // does not cause quoting and is then written as it is; it is escaped only in a name quoted for
  // another reason, as the blank does in the last case.
  const Case cases[] = {
      {"d/f.c", "--- a/d/f.c\n+++ b/d/f.c\n"},
      {"back\\slash.c", "--- a/back\\slash.c\n+++ b/back\\slash.c\n"},
      {"quote\".c", "--- a/quote\".c\n+++ b/quote\".c\n"},
      {"caf\xe9.c", "--- a/caf\xe9.c\n+++ b/caf\xe9.c\n"},
      {"my dir/a b.c", "--- \"a/my dir/a b.c\"\n+++ \"b/my dir/a b.c\"\n"},
      {"tab\there.c", "--- \"a/tab\\there.c\"\n+++ \"b/tab\\there.c\"\n"},
      {"line\nfeed.c", "--- \"a/line\\nfeed.c\"\n+++ \"b/line\\nfeed.c\"\n"},
      {"cr\r.c", "--- \"a/cr\\015.c\"\n+++ \"b/cr\\015.c\"\n"},
      {"del\x7f.c", "--- \"a/del\\177.c\"\n+++ \"b/del\\177.c\"\n"},
      {"sp \"q\\b\".c",
       "--- \"a/sp \\\"q\\\\b\\\".c\"\n+++ \"b/sp \\\"q\\\\b\\\".c\"\n"},
  };
  const std::string content = "old\n";
  // Position 0 and length 3 cover "old" without its line feed, so the line stays a line and the
  // hunk is the same for each name.
  const std::vector<Occurrence> occurrences = {{0, 3, 0}};
  const PairMatcher matcher(onePair("old", "new", false));
  Replacements change;
  change.old = reinterpret_cast<const uint8_t*>(content.data());
  change.oldSize = content.size();
  change.occurrences = &occurrences;
  change.matcher = &matcher;
  // Only the name differs from case to case, so one `change` serves them all and a mismatch points
  // to the headers.
  for (const Case& c : cases) {
    EXPECT_EQ(c.headers + "@@ -1 +1 @@\n-old\n+new\n",
              unifiedDiff(c.rel, change))
        << c.rel;
  }
}

TEST(DiffTest, PathsBelowTheStartFolder) {
  struct Case {
    std::string path;
    size_t startLength;
    char separator;
    std::string rel;
  };
  // `startLength` counts the separator after the start folder: "/home/u/src/" is 12 bytes and
  // "C:\\src\\" is 7. In the root folder the separator is the folder's own, hence 1 and 3. A
  // backslash turns into "/" only where it is the separator.
  const Case cases[] = {
      {"/home/u/src/a.c", 12, '/', "a.c"},
      {"/home/u/src/sub/deeper/a.c", 12, '/', "sub/deeper/a.c"},
      {"/a.c", 1, '/', "a.c"},  // started in the root folder
      {"C:\\src\\sub\\a.c", 7, '\\', "sub/a.c"},
      {"C:\\a.c", 3, '\\', "a.c"},
      {"/src/back\\slash.c", 5, '/',
       "back\\slash.c"},  // a name's byte on POSIX
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rel, diffPath(c.path, c.startLength, c.separator)) << c.path;
  }
}

// A line is coloured by its place in the patch: within a hunk by its mark
// alone, so that a removed "-- x" or an added "++ x" is no header.
TEST(DiffTest, PatchColoursAsGitDoes) {
  // These are the terminal's escape sequences. A single reset ends whichever colour is on, and it
  // is expected before the line feed but after a carriage return.
  const std::string bold = "\x1b[1m", cyan = "\x1b[36m", red = "\x1b[31m",
                    green = "\x1b[32m", reset = "\x1b[m";
  struct Case {
    const char* name;
    std::string patch;
    std::string coloured;
  };
  // A context line uses up one old and one new line, a removed line one old, an added line one
  // new. In the second case "@@ -1 +1 @@" promises one of each: "--- x" and "+++ y" use them up,
  // so the "--- a/g" after them is a header again and bold. In the third, "-0,0" promises no old
  // line.
  const Case cases[] = {
      {"headers, hunk, removed, added, context, CR kept inside",
       "--- a/f.c\n+++ b/f.c\n@@ -1,2 +1,2 @@\n-old\r\n+new\r\n same\n",
       bold + "--- a/f.c" + reset + "\n" + bold + "+++ b/f.c" + reset + "\n" +
           cyan + "@@ -1,2 +1,2 @@" + reset + "\n" + red + "-old\r" + reset +
           "\n" + green + "+new\r" + reset + "\n same\n"},
      {"lines that look like headers inside a hunk, counts left out",
       "--- a/f\n+++ b/f\n@@ -1 +1 @@\n--- x\n+++ y\n--- a/g\n",
       bold + "--- a/f" + reset + "\n" + bold + "+++ b/f" + reset + "\n" +
           cyan + "@@ -1 +1 @@" + reset + "\n" + red + "--- x" + reset + "\n" +
           green + "+++ y" + reset + "\n" + bold + "--- a/g" + reset + "\n"},
      {"no newline marker plain, rename headers bold, empty ranges",
       "diff --git a/x b/y\nrename from x\nrename to y\n--- a/x\n+++ b/y\n"
       "@@ -0,0 +1 @@\n+z\n\\ No newline at end of file\n",
       bold + "diff --git a/x b/y" + reset + "\n" + bold + "rename from x" +
           reset + "\n" + bold + "rename to y" + reset + "\n" + bold +
           "--- a/x" + reset + "\n" + bold + "+++ b/y" + reset + "\n" + cyan +
           "@@ -0,0 +1 @@" + reset + "\n" + green + "+z" + reset +
           "\n\\ No newline at end of file\n"},
  };
  for (const Case& c : cases) {
    std::string whole;
    // A fresh object for each case starts with no lines promised, so nothing carries over from the
    // case before.
    PatchColours().colour(c.patch, &whole);
    EXPECT_EQ(c.coloured, whole) << c.name;
    // Given line by line, the same: the hunk's count goes on from piece to
    // piece.
    std::string pieces;
    // One object must take all the pieces of a patch. A new one for each line would forget the
    // hunk header's counts and take "--- x" for a header.
    PatchColours colours;
    for (size_t at = 0; at < c.patch.size();) {
      // `end` is one past the line feed, so each piece is a whole line with its ending. This needs
      // every patch in the table to end in a line feed: otherwise find gives npos, adding 1 wraps
      // to 0, and the loop would start over without end.
      const size_t end = c.patch.find('\n', at) + 1;
      colours.colour(std::string_view(c.patch).substr(at, end - at), &pieces);
      at = end;
    }
    EXPECT_EQ(c.coloured, pieces) << c.name;
  }
}

}  // namespace
}  // namespace tesvo
