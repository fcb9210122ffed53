// The walk over a folder tree that a fake platform serves from memory, with
// attribute combinations a real file system of either kind cannot show.
#include "walk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "mask.h"
#include "platform.h"
#include "settings.h"

namespace tesvo {
namespace {

constexpr uint32_t kReadOnly = 0x01;
constexpr uint32_t kHidden = 0x02;

FindRecord entry(const char* name, uint32_t attributes, uint32_t sizeLow = 0,
                 uint32_t sizeHigh = 0) {
  FindRecord record;
  record.name = name;
  record.attributes = attributes;
  record.sizeLow = sizeLow;
  record.sizeHigh = sizeHigh;
  return record;
}

// A tree in memory, with Windows paths.  Patterns are "*.*" or "*" and a
// suffix; no file can be opened.
class TreePlatform : public Platform {
 public:
  std::map<std::string, std::vector<FindRecord>> folders;
  std::vector<std::string> searches;  // folder "\" pattern, in order
  int openSearches = 0;
  int mostOpenSearches = 0;

  char separator() const override { return '\\'; }
  bool currentFolder(std::string*) override { return false; }
  void formatLine(char*, size_t, const char*, const char*) override {}

  bool findFirst(const std::string& folder, const std::string& pattern,
                 FindRecord* record, SearchHandle* handle) override {
    searches.push_back(folder + "\\" + pattern);
    auto found = folders.find(folder);
    if (found == folders.end()) return false;
    Search* search = new Search{&found->second, 0, pattern};
    if (!next(search, record)) {
      delete search;
      return false;
    }
    *handle = search;
    ++openSearches;
    if (openSearches > mostOpenSearches) mostOpenSearches = openSearches;
    return true;
  }
  bool findNext(SearchHandle handle, FindRecord* record) override {
    return next(static_cast<Search*>(handle), record);
  }
  void findClose(SearchHandle handle) override {
    --openSearches;
    delete static_cast<Search*>(handle);
  }

  bool openExclusive(const std::string&, FileHandle*) override { return false; }
  bool fileSize(FileHandle, uint64_t*) override { return false; }
  bool readAll(FileHandle, void*, uint64_t) override { return false; }
  bool getTimes(FileHandle, FileTimes*) override { return false; }
  bool reserve(FileHandle, uint64_t, uint64_t) override { return false; }
  bool seekStart(FileHandle) override { return false; }
  bool writeAll(FileHandle, const void*, uint64_t) override { return false; }
  bool truncateHere(FileHandle) override { return false; }
  bool setTimes(FileHandle, const FileTimes&) override { return false; }
  void close(FileHandle) override {}
  std::string lastErrorText() override { return "cannot open"; }
  std::string outOfMemoryText() override { return "no memory"; }

 private:
  struct Search {
    const std::vector<FindRecord>* entries;
    size_t next;
    std::string pattern;
  };

  static bool matches(const std::string& pattern, const std::string& name) {
    if (pattern == "*.*") return true;
    std::string suffix = pattern.substr(1);
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  }

  static bool next(Search* search, FindRecord* record) {
    while (search->next < search->entries->size()) {
      const FindRecord& candidate = (*search->entries)[search->next++];
      if (matches(search->pattern, candidate.name)) {
        *record = candidate;
        return true;
      }
    }
    return false;
  }
};

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int32_t i = 0; i < maskList.count; ++i) savedMask_.push_back(maskList.names[i]);
    setMask({"*.c", "*.h"});
    setPlatform(&tree_);
  }
  void TearDown() override {
    setPlatform(nullptr);
    maskList.release();
    for (const std::string& pattern : savedMask_) maskList.add(pattern.c_str(), 0);
  }
  static void setMask(const std::vector<const char*>& patterns) {
    maskList.release();
    for (const char* pattern : patterns) maskList.add(pattern, 0);
  }
  std::string walk(const std::string& folder) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    walkFolder(folder);
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  TreePlatform tree_;
  std::vector<std::string> savedMask_;
};

TEST_F(WalkTest, AttributesDecideWhatIsRewrittenSkippedAndWalked) {
  tree_.folders["C:"] = {
      entry(".", kAttributeDirectory),
      entry("..", kAttributeDirectory),
      entry("dir.c", kAttributeDirectory | kAttributeArchive),
      entry("normal.c", kAttributeNormal, 5),
      entry("ro.c", kReadOnly),
      entry("big.c", kAttributeArchive, 0, 1),
      entry("hidden.h", kHidden | kAttributeArchive, 3),
      entry("src", kAttributeDirectory),
      entry("..x", kAttributeDirectory),
      entry("plain", kAttributeArchive),
  };
  tree_.folders["C:\\dir.c"] = {entry("in.h", kAttributeArchive)};
  tree_.folders["C:\\src"] = {};
  EXPECT_EQ(walk("C:"),
            "C:\n"
            "skip file by attribute : ro.c\n"
            "skip too large file : big.c\n"
            "cannot open : C:\\dir.c\n"
            "cannot open : C:\\normal.c\n"
            "cannot open : C:\\hidden.h\n"
            "C:\\dir.c\n"
            "cannot open : C:\\dir.c\\in.h\n"
            "C:\\src\n"
            "C:\\..x\n");
  EXPECT_EQ(tree_.searches,
            (std::vector<std::string>{"C:\\*.c", "C:\\*.h", "C:\\*.*", "C:\\dir.c\\*.c",
                                      "C:\\dir.c\\*.h", "C:\\dir.c\\*.*", "C:\\src\\*.c",
                                      "C:\\src\\*.h", "C:\\src\\*.*", "C:\\..x\\*.c",
                                      "C:\\..x\\*.h", "C:\\..x\\*.*"}));
  EXPECT_EQ(tree_.openSearches, 0);
  EXPECT_EQ(tree_.mostOpenSearches, 1);
}

TEST_F(WalkTest, PatternTwiceHandsTheFileOverTwiceAndEmptyMaskOpensNothing) {
  tree_.folders["C:"] = {entry("a.c", kAttributeArchive), entry("s", kAttributeDirectory)};
  tree_.folders["C:\\s"] = {entry("b.c", kAttributeArchive)};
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

}  // namespace
}  // namespace tesvo
