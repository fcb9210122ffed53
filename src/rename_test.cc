#include "rename.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pair_table.h"
#include "test_settings.h"

namespace tesvo {
namespace {

// A name is a text of its own: its ends and its dots delimit a word.
TEST(RenamedNameTest, NamesAreScannedByTheTable) {
  RunSettings settings;
  setTable(settings, PairTable({{"buf_len", "buffer_length", 0}, {"h", "hpp", 1}},
                                 {"buf_len", "h"}, true));
  struct Case {
    const char* name;
    const char* renamed;  // nullptr: unchanged
  };
  const Case cases[] = {{"buf_len.c", "buffer_length.c"}, {"buf_len", "buffer_length"},
                        {"xbuf_len.c", nullptr},          {"a.h", "a.hpp"},
                        {"buf_len.h", "buffer_length.hpp"}, {"hh.c", nullptr},
                        {"", nullptr}};
  std::vector<uint8_t> found;
  for (const Case& c : cases) {
    std::string newName;
    const bool changed = renamedName(settings, c.name, &newName, &found);
    EXPECT_EQ(changed, c.renamed != nullptr) << c.name;
    if (c.renamed != nullptr) {
      EXPECT_EQ(newName, c.renamed) << c.name;
    }
  }
  EXPECT_EQ(found, (std::vector<uint8_t>{1, 1}));

  setTexts(settings, "buf_len", "bl");
  setTable(settings, onePair("buf_len", "bl", false));
  std::string newName;
  EXPECT_TRUE(renamedName(settings, "xbuf_lenbuf_len.c", &newName));
  EXPECT_EQ(newName, "xblbl.c");
}

// Each file once, from its old path to the one that the renames that were
// made give it: a folder whose rename failed keeps its name in the path.
TEST(RenamedTreeTest, EachFileGoesFromItsOldPathToItsNewOne) {
  RenamedTree tree;
  tree.addFile("old/sub/old.c", "new.c", "@@ -1 +1 @@\n-old\n+new\n");
  tree.addFile("old/sub/keep.txt", "", "");
  tree.addFile("old/stays/x.c", "", "");
  tree.addFile("old/README", "", "");
  tree.folderRenamed("old/sub", "nub");
  tree.folderRenamed("old", "new");
  EXPECT_EQ(tree.patch(),
            "diff --git a/old/README b/new/README\n"
            "rename from old/README\n"
            "rename to new/README\n"
            "diff --git a/old/stays/x.c b/new/stays/x.c\n"
            "rename from old/stays/x.c\n"
            "rename to new/stays/x.c\n"
            "diff --git a/old/sub/keep.txt b/new/nub/keep.txt\n"
            "rename from old/sub/keep.txt\n"
            "rename to new/nub/keep.txt\n"
            "diff --git a/old/sub/old.c b/new/nub/new.c\n"
            "rename from old/sub/old.c\n"
            "rename to new/nub/new.c\n"
            "--- a/old/sub/old.c\n"
            "+++ b/new/nub/new.c\n"
            "@@ -1 +1 @@\n-old\n+new\n");

  RenamedTree unmoved;
  unmoved.addFile("old/a.c", "", "");
  unmoved.addFile("old/b c.c", "", "@@ -1 +1 @@\n-old\n+new\n");
  EXPECT_EQ(unmoved.patch(),
            "diff --git \"a/old/b c.c\" \"b/old/b c.c\"\n"
            "--- \"a/old/b c.c\"\n+++ \"b/old/b c.c\"\n@@ -1 +1 @@\n-old\n+new\n");
}

}  // namespace
}  // namespace tesvo
