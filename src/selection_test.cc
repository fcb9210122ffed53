// What the mask, the left-out names, the kinds of entries and the size rule
// make of an entry, for a listing and for a listed path.
#include "selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "name_list.h"
#include "platform.h"
#include "printer.h"
#include "test_entries.h"

namespace tesvo {
namespace {

using Names = std::vector<std::string>;

constexpr uint64_t kLargest = UINT32_MAX;

// One selection of an entry, by its kind and size, in both sources: a
// folder is the walk's to enter but a listed path's to work on (its open
// tells why it cannot be rewritten).
TEST(SelectionTest, WhatAnEntryGives) {
  const NameList mask = {"*"};
  Selection selection(nativePlatform(), mask, nullptr);
  struct Case {
    int kind;
    uint64_t size;
    const char* inListing;  // "work", a line, or "" for neither
    const char* listed;
  } cases[] = {
      {kFile, 0, "work", "work"},
      {kFile, kLargest, "work", "work"},
      {kFile, kLargest + 1, "skip too large file : P/x\n",
       "skip too large file : P/x\n"},
      {kBoth, kLargest + 1, "skip too large file : P/x\n",
       "skip too large file : P/x\n"},
      {kBoth, 5, "work", "work"},
      {kFolder, 0, "", "work"},
      // The size of what is no regular file does not count.
      {kOther, kLargest + 1, "skip file by attribute : P/x\n",
       "skip file by attribute : P/x\n"},
      {kOther, 0, "skip file by attribute : P/x\n",
       "skip file by attribute : P/x\n"},
  };
  auto shown = [](bool found, const Choice& choice) {
    if (!found) return std::string();
    return choice.work ? std::string("work") : plainText(choice.line);
  };
  for (const Case& c : cases) {
    const FolderEntry e = entry("x", c.kind, c.size);
    const std::vector<Pick> picks = selection.pickListing({e}, "P/");
    EXPECT_LE(picks.size(), 1u);
    EXPECT_EQ(c.inListing,
              shown(!picks.empty(), picks.empty() ? Choice() : picks[0].choice))
        << c.kind << " " << c.size;
    EXPECT_EQ(c.listed, shown(true, selection.ofListed(e, "P/x")))
        << c.kind << " " << c.size;
  }
}

// A listing goes pattern by pattern, each over the whole listing: a name
// that two patterns select comes twice, in mask order.
TEST(SelectionTest, ListingInMaskOrder) {
  const NameList mask = {"*.c", "a.*", "*.h"};
  Selection selection(nativePlatform(), mask, nullptr);
  const std::vector<FolderEntry> entries = {
      entry("b.c", kFile),       entry("a.h", kFile),
      entry("a.c", kFile),       entry("big.h", kFile, kLargest + 1),
      entry("dir.c", kFolder),   entry("fifo.h", kOther),
      entry("notes.txt", kFile),
  };
  Names got;
  for (const Pick& pick : selection.pickListing(entries, "")) {
    got.push_back(pick.choice.work ? entries[pick.entry].name
                                   : plainText(pick.choice.line));
  }
  EXPECT_EQ(
      (Names{"b.c", "a.c", "a.h", "a.c", "a.h", "skip too large file : big.h\n",
             "skip file by attribute : fifo.h\n"}),
      got);
}

// A listed path: selected by its last name, as often as patterns match
// it; left out when any of its names is.
TEST(SelectionTest, TimesAListedPathIsSelected) {
  const NameList mask = {"*.c", "a.*"};
  const NameList leftOut = {".git", "vendor"};
  Selection selection(nativePlatform(), mask, &leftOut);
  struct Case {
    Names parts;
    int32_t times;
  } cases[] = {
      {Names{}, 0},
      {Names{"b.c"}, 1},
      {Names{"a.c"}, 2},
      {Names{"a.h"}, 1},
      {Names{"b.h"}, 0},
      {Names{"sub", "deep", "a.c"}, 2},
      {Names{"a.c", "b.h"}, 0},
      {Names{".git", "x.c"}, 0},
      {Names{"sub", "vendor", "deep", "x.c"}, 0},
      {Names{"sub", "vendor"}, 0},
      {Names{"vendors", "x.c"}, 1},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& part : c.parts) what += part + "/";
    EXPECT_EQ(c.times, selection.timesListed(c.parts)) << what;
  }
  std::vector<FolderEntry> entries = {
      entry(".git", kFolder), entry("a.c", kFile), entry("vendor", kFile),
      entry("vendor.c", kFile)};
  selection.removeLeftOut(&entries);
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("a.c", entries[0].name);
  EXPECT_EQ("vendor.c", entries[1].name);
}

}  // namespace
}  // namespace tesvo
