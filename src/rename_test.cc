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
  setTable(settings,
           PairTable({{"buf_len", "buffer_length", 0}, {"h", "hpp", 1}},
                     {"buf_len", "h"}, true));
  struct Case {
    const char* name;
    const char* renamed;  // nullptr: unchanged
  };
  const Case cases[] = {{"buf_len.c", "buffer_length.c"},
                        {"buf_len", "buffer_length"},
                        {"xbuf_len.c", nullptr},
                        {"a.h", "a.hpp"},
                        {"buf_len.h", "buffer_length.hpp"},
                        {"hh.c", nullptr},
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

// A system whose command line is in Latin-1 and whose names are UTF-8; the
// byte 0x81 stands for no character there.
class Latin1Platform : public PlatformWrapper {
 public:
  Latin1Platform() : PlatformWrapper(nativePlatform()) {}
  bool textAsName(const std::string& text, std::string* name) const override {
    name->clear();
    for (char c : text) {
      const unsigned char byte = static_cast<unsigned char>(c);
      if (byte == 0x81) return false;
      if (byte < 0x80) {
        *name += c;
      } else {
        *name += static_cast<char>(0xC0 | (byte >> 6));
        *name += static_cast<char>(0x80 | (byte & 0x3F));
      }
    }
    return true;
  }
};

// Names meet the pairs in their own form: a table that is UTF-8 throughout
// as it is, another table and a typed pair through the system's form; the
// pairs found are told by the run's table.
TEST(RenamedNameTest, NamesMeetThePairsInTheNamesForm) {
  const Latin1Platform system;
  struct Case {
    std::vector<Pair> pairs;
    bool fromTable;
    const char* name;
    const char* renamed;  // nullptr: unchanged
    std::vector<uint8_t> found;
  };
  const Case cases[] = {
      // UTF-8 rows stay as they are: "caf\xc3\xa9" is one character here.
      {{{"x", "y", 0}, {"caf\xc3\xa9", "coffee", 1}},
       true,
       "caf\xc3\xa9.c",
       "coffee.c",
       {0, 1}},
      {{{"old_api", "po\xc5\x82ka_api", 0}},
       true,
       "old_api.h",
       "po\xc5\x82ka_api.h",
       {1}},
      // A row that is no UTF-8 takes the whole table through the system's
      // form; a row that has none renames nothing, the others still do.
      {{{"\x81", "a", 0}, {"caf\xe9", "coffee", 1}},
       true,
       "caf\xc3\xa9.c",
       "coffee.c",
       {0, 1}},
      {{{"caf\xe9", "x", 0}, {"d", "e", 1}}, true, "caf\xe9.c", nullptr, {}},
      // A typed pair always goes through it.
      {{{"caf\xe9", "t\xe9", 0}}, false, "caf\xc3\xa9.c", "t\xc3\xa9.c", {1}},
      {{{"caf\xc3\xa9", "x", 0}}, false, "caf\xc3\xa9.c", nullptr, {}},
  };
  for (const Case& c : cases) {
    RunSettings settings;
    std::vector<std::string> rows;
    for (const Pair& pair : c.pairs) rows.push_back(pair.from);
    settings.pairTable = PairTable(c.pairs, rows, true);
    settings.namePairs = namePairsOf(system, settings.pairTable, c.fromTable);
    std::string newName;
    std::vector<uint8_t> found;
    EXPECT_EQ(c.renamed != nullptr,
              renamedName(system, settings, c.name, &newName, &found))
        << c.name;
    if (c.renamed != nullptr) {
      EXPECT_EQ(c.renamed, newName) << c.name;
      EXPECT_EQ(c.found, found) << c.name;
    }
  }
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
  EXPECT_EQ(
      unmoved.patch(),
      "diff --git \"a/old/b c.c\" \"b/old/b c.c\"\n"
      "--- \"a/old/b c.c\"\n+++ \"b/old/b c.c\"\n@@ -1 +1 @@\n-old\n+new\n");
}

}  // namespace
}  // namespace tesvo
