// The walk over a folder tree that a fake platform serves from memory, with
// entry kinds a real file system of either kind cannot show and failures
// it cannot make on demand.
#include "walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mask.h"
#include "platform.h"
#include "run.h"
#include "settings.h"
#include "test_entries.h"
#include "test_settings.h"

namespace tesvo {
namespace {

const Status kCannotOpen(StatusKind::kOther, 1001);
const Status kCannotList(StatusKind::kOther, 1002);
const Status kCannotOpenFolder(StatusKind::kOther, 1003);
const Status kNoMemory(StatusKind::kOutOfMemory, 1004);
const Status kBusy(StatusKind::kBusy, 1004);
const Status kNoRenameStep(StatusKind::kOther, 1005);

// A tree in memory, with Windows paths.  Patterns are "*.*" or "*" and a
// suffix; no file can be opened.  A folder missing from `folders` cannot
// be opened; one in `unlistable` cannot be listed.
class TreePlatform : public Platform {
 public:
  std::map<std::string, std::vector<FolderEntry>> folders;
  std::vector<std::string> unlistable;
  std::vector<std::string> listed;   // folders, in the order listed
  std::vector<std::string> renames;  // "PATH -> NAME", in the order asked
  // The files are opened on the workers' threads, where the last hold on
  // a folder may end too.
  std::atomic<int> openFolders{0};
  int mostOpenFolders = 0;
  int signalAfterFiles = 0;  // not 0: a signal "comes" at that many files
  // For entries listed with their kind alone: what describing them finds
  // (by path; missing: gone since the listing), and the paths described.
  std::map<std::string, FolderEntry> descriptions;
  std::vector<std::string> described;
  std::atomic<int> fileOpens{0};
  // Folders are opened and listed ahead on helper threads too.
  std::mutex lock;

  char separator() const override { return '\\'; }
  void secureStandardHandles() override {}
  Status currentFolder(std::string*) override { return kCannotOpen; }
  Status openCurrent(std::unique_ptr<Folder>*) override {
    return kCannotOpenFolder;
  }
  void formatLine(char*, size_t, const char*, const char*) override {}
  bool nameMatches(const std::string& pattern,
                   const std::string& name) const override {
    if (pattern == "*.*") return true;
    std::string suffix = pattern.substr(1);
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) ==
               0;
  }
  Status openStart(const std::string& path,
                   std::unique_ptr<Folder>* folder) override {
    std::lock_guard<std::mutex> hold(lock);
    if (folders.count(path) == 0) return kCannotOpenFolder;
    folder->reset(new TreeFolder(this, path));
    return Status();
  }
  Status readList(const std::string&, std::string*, ListWatch*) override {
    return kCannotOpen;
  }
  std::string errorText(Status status) override {
    if (status == kCannotList) return "cannot list";
    if (status == kCannotOpenFolder) return "cannot enter";
    if (status == kNoRenameStep) return "no such step";
    return "cannot open";
  }
  Status outOfMemory() override { return kNoMemory; }
  Status tooLarge() override { return kCannotOpen; }
  Status busy() override { return kBusy; }
  Status nameTaken() override { return kCannotOpen; }
  Status notFound() override { return kCannotOpen; }
  bool nameMayHold(unsigned char byte) const override { return byte != '\\'; }
  Status checkNewName(const std::string&) const override { return Status(); }
  void catchEndingSignals() override {}
  int caughtSignal() override {
    return signalAfterFiles != 0 && fileOpens >= signalAfterFiles ? 2 : 0;
  }
  void endOnSignal(int) override {}
  std::unique_ptr<WriteGuard> guardWrite() override { return nullptr; }
  int processorCount() override { return 1; }

 private:
  class TreeFolder : public Folder {
   public:
    // Made under the tree's lock.
    TreeFolder(TreePlatform* tree, std::string path)
        : tree_(tree), path_(std::move(path)) {
      if (++tree_->openFolders > tree_->mostOpenFolders)
        tree_->mostOpenFolders = tree_->openFolders;
    }
    ~TreeFolder() override { --tree_->openFolders; }
    Status list(std::vector<FolderEntry>* entries) override {
      std::lock_guard<std::mutex> hold(tree_->lock);
      tree_->listed.push_back(path_);
      for (const std::string& bad : tree_->unlistable) {
        if (bad == path_) return kCannotList;
      }
      *entries = tree_->folders[path_];
      return Status();
    }
    Status openFolder(const std::string& name,
                      std::unique_ptr<Folder>* folder) override {
      return tree_->openStart(path_ + "\\" + name, folder);
    }
    Status openFile(const std::string&, std::unique_ptr<File>*) override {
      ++tree_->fileOpens;
      return kCannotOpen;
    }
    Status inspect(const std::string&, FolderEntry*, bool*) override {
      return kCannotOpen;
    }
    bool describe(FolderEntry* entry) override {
      std::lock_guard<std::mutex> hold(tree_->lock);
      const std::string path = path_ + "\\" + entry->name;
      tree_->described.push_back(path);
      auto found = tree_->descriptions.find(path);
      if (found == tree_->descriptions.end()) return false;
      *entry = found->second;
      return true;
    }
    // As a file system without a rename that refuses to replace.
    Status renameEntry(const std::string& name,
                       const std::string& newName) override {
      std::lock_guard<std::mutex> hold(tree_->lock);
      tree_->renames.push_back(path_ + "\\" + name + " -> " + newName);
      return kNoRenameStep;
    }

   private:
    TreePlatform* tree_;
    std::string path_;
  };
};

class WalkTest : public ::testing::Test {
 protected:
  void setMask(const std::vector<const char*>& patterns) {
    mask_.assign(patterns.begin(), patterns.end());
  }
  // Walks from `folder` as the run does; the counts are left in counts_.
  std::string walk(const std::string& folder) {
    std::unique_ptr<Folder> start;
    EXPECT_TRUE(tree_.openStart(folder, &start).ok()) << folder;
    if (start == nullptr) return std::string();
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    Printer output(tree_);
    counts_ =
        walkTree(tree_, output, *start, folder, mask_, settings_, &leftOut_);
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  TreePlatform tree_;
  RunSettings settings_;
  NameList mask_ = {"*.c", "*.h"};
  NameList leftOut_;
  WalkCounts counts_;
};

TEST_F(WalkTest, KindsDecideWhatIsRewrittenSkippedAndWalked) {
  tree_.folders["C:"] = {
      entry("dir.c", kFolder | kFile),
      entry("normal.c", kFile, 5),
      entry("ro.c", kOther),
      entry("big.c", kFile, uint64_t{1} << 32),
      entry("fits.c", kFile, UINT32_MAX),
      entry("hidden.h", kFile, 3),
      entry("src", kFolder),
      entry("..x", kFolder),
      entry("plain", kFile),
  };
  tree_.folders["C:\\dir.c"] = {entry("in.h", kFile)};
  tree_.folders["C:\\src"] = {};
  tree_.folders["C:\\..x"] = {};
  EXPECT_EQ(walk("C:"),
            "C:\n"
            "skip file by attribute : ro.c\n"
            "skip too large file : big.c\n"
            "cannot open : C:\\dir.c\n"
            "cannot open : C:\\normal.c\n"
            "cannot open : C:\\fits.c\n"
            "cannot open : C:\\hidden.h\n"
            "C:\\dir.c\n"
            "cannot open : C:\\dir.c\\in.h\n"
            "C:\\src\n"
            "C:\\..x\n");
  // Each folder is listed once, whatever the number of patterns.
  EXPECT_EQ(tree_.listed, (std::vector<std::string>{"C:", "C:\\dir.c",
                                                    "C:\\src", "C:\\..x"}));
  EXPECT_EQ(tree_.openFolders, 0);
  EXPECT_EQ(counts_.failed, 5);
}

// A listing that tells the kinds alone: only the files the mask selects
// are described (each once, whatever the number of patterns that select
// it), the size rule takes the described size, a file gone meanwhile is
// left out without a line, and one that became a link gets its skip line.
TEST_F(WalkTest, OnlySelectedFilesAreDescribed) {
  auto kindOnly = [](const char* name) {
    FolderEntry e = entry(name, kFile);
    e.described = false;
    return e;
  };
  tree_.folders["C:"] = {kindOnly("a.c"),       kindOnly("big.h"),
                         kindOnly("gone.c"),    kindOnly("link.c"),
                         kindOnly("notes.txt"), entry("sub", kFolder)};
  tree_.folders["C:\\sub"] = {kindOnly("b.h")};
  tree_.descriptions["C:\\a.c"] = entry("a.c", kFile, 5);
  tree_.descriptions["C:\\big.h"] = entry("big.h", kFile, uint64_t{5} << 30);
  tree_.descriptions["C:\\link.c"] = entry("link.c", kOther);
  tree_.descriptions["C:\\sub\\b.h"] = entry("b.h", kFile, 1);
  setMask({"*.c", "*.h", "*.c"});
  EXPECT_EQ(walk("C:"),
            "C:\n"
            "skip file by attribute : link.c\n"
            "skip too large file : big.h\n"
            "skip file by attribute : link.c\n"
            "cannot open : C:\\a.c\n"
            "cannot open : C:\\a.c\n"
            "C:\\sub\n"
            "cannot open : C:\\sub\\b.h\n");
  std::vector<std::string> described = tree_.described;
  std::sort(described.begin(), described.end());
  EXPECT_EQ(described,
            (std::vector<std::string>{"C:\\a.c", "C:\\big.h", "C:\\gone.c",
                                      "C:\\link.c", "C:\\sub\\b.h"}));
}

// With -r every folder below the start is renamed after all below it,
// deepest first; the start folder never.  Where the system has no rename
// that refuses to replace, each name is left with the system's text.
TEST_F(WalkTest, FoldersAreRenamedDeepestFirstButNotTheStart) {
  tree_.folders["old"] = {entry("old.c", kFile), entry("keep", kFolder),
                          entry("old", kFolder)};
  tree_.folders["old\\keep"] = {};
  tree_.folders["old\\old"] = {entry("old_x", kFolder), entry("old", kFolder)};
  tree_.folders["old\\old\\old_x"] = {};
  tree_.folders["old\\old\\old"] = {};
  settings_.renameNames = true;
  setTexts(settings_, "old", "new");
  for (int32_t jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    settings_.jobs = jobs;
    tree_.renames.clear();
    EXPECT_EQ(walk("old"),
              "old\n"
              "cannot open : old\\old.c\n"
              "old\\keep\n"
              "old\\old\n"
              "old\\old\\old_x\n"
              "old\\old\\old\n"
              "no such step : old\\old\\old\n"
              "no such step : old\\old\n");
    // A file that could not be opened keeps its name.
    EXPECT_EQ(tree_.renames, (std::vector<std::string>{"old\\old\\old -> new",
                                                       "old\\old -> new"}));
    EXPECT_EQ(counts_.failed, 3);
    EXPECT_EQ(counts_.renamed, 0);
  }
}

TEST_F(WalkTest, PatternTwiceHandsTheFileOverTwiceAndEmptyMaskOpensNothing) {
  tree_.folders["C:"] = {entry("a.c", kFile), entry("s", kFolder)};
  tree_.folders["C:\\s"] = {entry("b.c", kFile)};
  setMask({"*.c", "*.c"});
  EXPECT_EQ(walk("C:"),
            "C:\n"
            "cannot open : C:\\a.c\n"
            "cannot open : C:\\a.c\n"
            "C:\\s\n"
            "cannot open : C:\\s\\b.c\n"
            "cannot open : C:\\s\\b.c\n");
  setMask({});
  EXPECT_EQ(walk("C:"), "C:\nC:\\s\n");
}

// A folder that cannot be opened or listed gets the system's text and its
// path; its siblings are walked all the same.
TEST_F(WalkTest, FolderThatCannotBeEnteredIsReportedAndTheWalkGoesOn) {
  tree_.folders["C:"] = {entry("a", kFolder), entry("b", kFolder),
                         entry("c", kFolder)};
  tree_.folders["C:\\b"] = {entry("in", kFolder)};
  tree_.folders["C:\\b\\in"] = {};
  tree_.folders["C:\\c"] = {};
  tree_.unlistable = {"C:\\b"};
  EXPECT_EQ(walk("C:"),
            "C:\n"
            "cannot enter : C:\\a\n"
            "cannot list : C:\\b\n"
            "C:\\c\n");
  EXPECT_EQ(counts_.failed, 2);
}

// Deep trees need no call stack, nor a folder held open for each level: a
// folder stays open only while a listing or a job below it needs it.
TEST_F(WalkTest, DepthIsLimitedByNothing) {
  std::string path = "C:";
  const int depth = 5000;
  for (int i = 0; i < depth; ++i) {
    tree_.folders[path] = {entry("d", kFolder)};
    path += "\\d";
  }
  tree_.folders[path] = {entry("f.c", kFile)};
  for (int jobs : {1, 8}) {
    settings_.jobs = jobs;
    tree_.mostOpenFolders = 0;
    tree_.fileOpens = 0;
    std::string out = walk("C:");
    // The listings read ahead (64) and a few around the walker: the start
    // folder, the one entered and the one being read.
    EXPECT_LE(tree_.mostOpenFolders, 64 + 4) << jobs;
    EXPECT_EQ(tree_.fileOpens, 1) << jobs;
    EXPECT_NE(out.find("cannot open : " + path + "\\f.c\n"), std::string::npos)
        << jobs;
  }
}

// Folders listed ahead on other threads change nothing that is printed,
// failures included, and the handles held ahead stay bounded.
TEST_F(WalkTest, ListingsReadAheadPrintWhatOneThreadPrints) {
  const int width = 12;
  const int depth = 3;
  std::vector<std::string> level = {"C:"};
  for (int d = 0; d < depth; ++d) {
    std::vector<std::string> below;
    for (const std::string& path : level) {
      std::vector<FolderEntry>& entries = tree_.folders[path];
      entries.push_back(entry("f.c", kFile));
      for (int i = 0; i < width / (d + 1); ++i) {
        std::string name = "s" + std::to_string(i);
        entries.push_back(entry(name.c_str(), kFolder));
        below.push_back(path + "\\" + name);
      }
    }
    level = below;
  }
  for (size_t i = 0; i < level.size(); ++i) {
    if (i % 7 == 0) continue;  // cannot be opened
    tree_.folders[level[i]] = {entry("g.h", kFile)};
    if (i % 5 == 0) tree_.unlistable.push_back(level[i]);
  }
  settings_.jobs = 1;
  const std::string one = walk("C:");
  const int failedOne = counts_.failed;
  const std::vector<std::string> listedOne = tree_.listed;
  EXPECT_NE(one.find("cannot enter : "), std::string::npos);
  EXPECT_NE(one.find("cannot list : "), std::string::npos);
  for (int jobs : {2, 8, 16}) {
    settings_.jobs = jobs;
    tree_.listed.clear();
    tree_.mostOpenFolders = 0;
    EXPECT_EQ(walk("C:"), one) << jobs;
    EXPECT_EQ(counts_.failed, failedOne) << jobs;
    std::vector<std::string> listed = tree_.listed;
    std::vector<std::string> expected = listedOne;
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected) << jobs;  // each folder once
    EXPECT_EQ(tree_.openFolders, 0);
    // The levels, the listings read ahead, the folders of jobs queued and
    // of jobs in flight: far fewer than the tree's 370 folders.
    EXPECT_LE(tree_.mostOpenFolders, depth + 64 + 64 + jobs + 2) << jobs;
  }
}

// The closing lines of a table: the rows of which no pair was replaced,
// in row order, each name byte for byte.
TEST(NotFoundTest, NamesTheRowsNoPairOfWhichMatched) {
  const std::string z("\0", 1);
  const PairTable table({{"a", "b", 0},
                         {"b", "a", 0},
                         {"c" + z, "", 1},
                         {"d", "", 2},
                         {"e", "", 3}},
                        {"a", "c" + z, "d", "e"}, true);
  struct Case {
    std::vector<uint8_t> found;
    std::string out;
  };
  const Case cases[] = {
      {{}, "not found: a\nnot found: c" + z + "\nnot found: d\nnot found: e\n"},
      {{0, 1, 0, 0, 1}, "not found: c" + z + "\nnot found: d\n"},
      {{1, 0, 1, 1, 1}, ""},
  };
  for (const Case& c : cases) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    Printer output(nativePlatform());
    printNotFound(output, table, c.found);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
  }
}

// Once a signal has come, no further file or folder is started.
TEST_F(WalkTest, CaughtSignalStopsBeforeTheNextFileOrFolder) {
  tree_.folders["C:"] = {entry("a.c", kFile), entry("b.c", kFile),
                         entry("s", kFolder)};
  tree_.folders["C:\\s"] = {entry("c.c", kFile)};
  tree_.signalAfterFiles = 1;
  EXPECT_EQ(walk("C:"), "C:\ncannot open : C:\\a.c\n");
  EXPECT_EQ(tree_.fileOpens, 1);
}

// The room a growing file may need comes from the pairs in force, also
// when they come from a table and no pair was typed.
TEST(GrowthBoundTest, FollowsThePairsThatGrow) {
  EXPECT_EQ(0u, PairMatcher(PairTable()).growthBound(1000));
  EXPECT_EQ(0u, PairMatcher(PairTable({Pair{"long", "l"}, Pair{"ab", "xy", 1}},
                                      {"long", "ab"}, true))
                    .growthBound(1000));
  // One pair: an occurrence every 3 bytes, 2 more bytes each.
  EXPECT_EQ(8u, PairMatcher(onePair("old", "older", true)).growthBound(10));
  // The shortest growing FROM and the largest growth together.
  const PairTable table(
      {Pair{"abcd", "abcdefgh"}, Pair{"ab", "abc", 1}, Pair{"x", "", 2}},
      {"abcd", "ab", "x"}, true);
  EXPECT_EQ((10 / 2 + 1) * 4u, PairMatcher(table).growthBound(10));
}

}  // namespace
}  // namespace tesvo
