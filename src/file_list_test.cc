/*
 * Checks the file list from text to work done: cutting the list into paths, placing each path
 * against the start folder, going down to it folder by folder, and a whole run over real files.
 * The first two are pure functions of strings, so tables of inputs and results cover them. The
 * descent runs on a tree in memory that logs the folders it opens, which lets the tests check
 * which handles were reused as well as what was found. The last test writes files to a temporary
 * folder and runs the list through the native platform.
 */
#include "file_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "name_list.h"
#include "platform.h"
#include "settings.h"
#include "test_settings.h"

namespace tesvo {
namespace {

using Paths = std::vector<std::string>;

// The strings that hold NUL bytes are built with an explicit length, since a plain literal would
// end at the first one. The 12 in the longest counts the literal's own terminator too: after "c.c"
// come three NULs, and the empty entries between them are dropped.
TEST(SplitFileListTest, Cases) {
  struct Case {
    std::string list;
    Paths paths;
  } cases[] = {
      {"", Paths{}},
      {"a.c", Paths{"a.c"}},
      {"a.c\nb.c\n", Paths{"a.c", "b.c"}},
      {"a.c\r\nb.c\r\n", Paths{"a.c", "b.c"}},
      {"a.c\r\nb.c\r", Paths{"a.c", "b.c"}},
      {"\n\na.c\n\r\n\nb c.c", Paths{"a.c", "b c.c"}},
      {"a\rb.c\n", Paths{"a\rb.c"}},
      // Any NUL makes the list NUL-separated: line ends are then part of
      // the names.
      {std::string("a.c\0b\nc.c\0\0", 12), Paths{"a.c", "b\nc.c"}},
      {std::string("a.c\r\n\0", 6), Paths{"a.c\r\n"}},
      {std::string("\0", 1), Paths{}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.paths, splitFileList(c.list)) << c.list;
}

// With '/' as separator there are no drives, so "sub\\b.c" and "C:a.c" are each one ordinary name.
// The start folder has three components, and an absolute path must repeat them whole:
// "/home/me/srcx/a.c" fails on "srcx" against "src", although the strings share a prefix. In
// "/home/me/src/../src/a.c" the three match, but the ".." left behind them still puts the path
// outside.
TEST(PlacePathTest, Posix) {
  const PathStyle style = pathStyleFor('/');
  const std::string start = "/home/me/src";
  struct Case {
    const char* listed;
    bool outside;
    Paths parts;
  } cases[] = {
      {"a.c", false, Paths{"a.c"}},
      {"./a.c", false, Paths{"a.c"}},
      {"././sub//b.c", false, Paths{"sub", "b.c"}},
      {"sub/./b.c", false, Paths{"sub", "b.c"}},
      {"sub\\b.c", false, Paths{"sub\\b.c"}},
      {"with space/a b.c", false, Paths{"with space", "a b.c"}},
      {"C:a.c", false, Paths{"C:a.c"}},
      {".", false, Paths{}},
      {"/home/me/src/a.c", false, Paths{"a.c"}},
      {"//home/me//src/./x/a.c", false, Paths{"x", "a.c"}},
      {"/home/me/src", false, Paths{}},
      {"/home/me/srcx/a.c", true, Paths{}},
      {"/home/me/Src/a.c", true, Paths{}},
      {"/home/me/a.c", true, Paths{}},
      {"/etc/passwd", true, Paths{}},
      {"../a.c", true, Paths{}},
      {"sub/../a.c", true, Paths{}},
      {"sub/..", true, Paths{}},
      {"/home/me/src/../src/a.c", true, Paths{}},
      {"..a.c", false, Paths{"..a.c"}},
      {"sub/...", false, Paths{"sub", "..."}},
  };
  for (const Case& c : cases) {
    PlacedPath placed = placePath(c.listed, start, style);
    EXPECT_EQ(c.outside, placed.outside) << c.listed;
    // For a path outside, placePath returns the path's own components, such as "etc" and "passwd",
    // while the table leaves them empty; so parts are compared for paths inside alone.
    if (!c.outside) {
      EXPECT_EQ(c.parts, placed.parts) << c.listed;
    }
  }
}

// Equal components are not enough here, the kind of root must agree too. "\\\\C:\\proj\\a.c"
// splits into "C:", "proj" and "a.c", just like a path below "C:\\proj", but it begins as a share
// and the start as a drive. "C:a.c" depends on the drive's current folder and is outside even when
// the start is "C:". Without its leading separators, "server\\share\\dir\\a.c" is a relative path
// and keeps all four parts.
TEST(PlacePathTest, Drives) {
  const PathStyle style = pathStyleFor('\\');
  struct Case {
    const char* start;
    const char* listed;
    bool outside;
    Paths parts;
  } cases[] = {
      {"C:\\src", "a.c", false, Paths{"a.c"}},
      {"C:\\src", "sub\\b.c", false, Paths{"sub", "b.c"}},
      {"C:\\src", "sub/b.c", false, Paths{"sub", "b.c"}},
      {"C:\\src", ".\\sub\\b.c", false, Paths{"sub", "b.c"}},
      {"C:\\src", "C:\\src\\a.c", false, Paths{"a.c"}},
      {"C:\\src", "c:/SRC/a.c", false, Paths{"a.c"}},
      {"C:\\src", "D:\\src\\a.c", true, Paths{}},
      {"C:\\src", "C:a.c", true, Paths{}},
      {"C:\\src", "\\src\\a.c", true, Paths{}},
      {"C:\\src", "\\\\server\\share\\a.c", true, Paths{}},
      {"C:\\src", "..\\a.c", true, Paths{}},
      {"C:\\src", "sub\\..\\a.c", true, Paths{}},
      {"C:", "C:\\a.c", false, Paths{"a.c"}},
      {"C:", "C:\\x\\a.c", false, Paths{"x", "a.c"}},
      {"C:", "C:a.c", true, Paths{}},
      {"C:\\proj", "\\\\C:\\proj\\a.c", true, Paths{}},
      {"C:\\proj", "\\\\?\\C:\\proj\\a.c", true, Paths{}},
      {"\\\\server\\share\\dir", "\\\\server\\share\\dir\\a.c", false,
       Paths{"a.c"}},
      {"\\\\server\\share\\dir", "//SERVER/share/dir/a.c", false, Paths{"a.c"}},
      {"\\\\server\\share\\dir", "\\server\\share\\dir\\a.c", true, Paths{}},
      {"\\\\server\\share\\dir", "server\\share\\dir\\a.c", false,
       Paths{"server", "share", "dir", "a.c"}},
      {"\\\\server\\share\\dir", "C:\\server\\share\\dir\\a.c", true, Paths{}},
      {"\\\\server\\share\\dir", "\\\\other\\share\\dir\\a.c", true, Paths{}},
  };
  for (const Case& c : cases) {
    PlacedPath placed = placePath(c.listed, c.start, style);
    EXPECT_EQ(c.outside, placed.outside) << c.listed;
    if (!c.outside) {
      EXPECT_EQ(c.parts, placed.parts) << c.listed;
    }
  }
}

// A tree in memory: "name" is a file, "name/" a folder, "name@" a link.
class TreeFolder : public Folder {
 public:
  // The keys of `tree` are whole paths from the start folder, so `at` is either empty or ends in
  // "/" and a name can be appended as it is. Neither pointer is owned; both are passed on to every
  // folder opened from here, which makes `opened` one log for the whole tree.
  TreeFolder(const std::map<std::string, std::string>* tree, std::string at,
             std::vector<std::string>* opened)
      : tree_(tree), at_(std::move(at)), opened_(opened) {}

  Status list(std::vector<FolderEntry>*) override { return Status(); }
  // A link and a file are refused with the same status, 20, so the caller has to inspect the name
  // to tell them apart. Refused opens leave no trace in the log.
  Status openFolder(const std::string& name,
                    std::unique_ptr<Folder>* folder) override {
    auto found = tree_->find(at_ + name);
    if (found == tree_->end()) return Status(StatusKind::kNotFound, 2);
    if (found->second != "/") return Status(StatusKind::kOther, 20);
    opened_->push_back(at_ + name);
    folder->reset(new TreeFolder(tree_, at_ + name + "/", opened_));
    return Status();
  }
  Status openFile(const std::string&, std::unique_ptr<File>*) override {
    return Status(StatusKind::kOther, 1);
  }
  // A link is a success here, reported through `isLink`. A missing name returns before `entry` or
  // `isLink` is written.
  Status inspect(const std::string& name, FolderEntry* entry,
                 bool* isLink) override {
    auto found = tree_->find(at_ + name);
    if (found == tree_->end()) return Status(StatusKind::kNotFound, 2);
    *entry = FolderEntry();
    entry->name = name;
    entry->isFolder = found->second == "/";
    entry->isFile = found->second == "f";
    *isLink = found->second == "@";
    return Status();
  }
  Status renameEntry(const std::string&, const std::string&) override {
    return Status(StatusKind::kOther, 1);
  }
  // Tells the tests which folder a Folder pointer stands for.
  const std::string& at() const { return at_; }

 private:
  const std::map<std::string, std::string>* tree_;
  std::string at_;
  std::vector<std::string>* opened_;
};

// The last name is inspected and never opened, which is why "sub" alone is found with nothing
// logged. A link ends with code 0, because inspecting it worked. For "a.c" followed by "b.c",
// opening the file a.c fails with 20, inspecting it succeeds and shows no link, and so the 20 of
// the open is what comes back.
TEST(ReachPathTest, GoesDownHandleByHandleAndStopsAtLinks) {
  const std::map<std::string, std::string> tree = {
      {"a.c", "f"},      {"sub", "/"},          {"sub/b.c", "f"},
      {"sub/deep", "/"}, {"sub/deep/c.c", "f"}, {"out", "@"},
      {"sub/l.c", "@"},  {"sub/deep/x", "@"},
  };
  struct Case {
    Paths parts;
    Reach reach;
    const char* folder;  // where the file was found
    int64_t code;        // the failure's status
    Paths opened;
  } cases[] = {
      {Paths{"a.c"}, Reach::kFound, "", 0, Paths{}},
      {Paths{"sub", "b.c"}, Reach::kFound, "sub/", 0, Paths{"sub"}},
      {Paths{"sub", "deep", "c.c"}, Reach::kFound, "sub/deep/", 0,
       Paths{"sub", "sub/deep"}},
      {Paths{"sub"}, Reach::kFound, "", 0, Paths{}},
      {Paths{"out", "a.c"}, Reach::kLink, "", 0, Paths{}},
      {Paths{"sub", "l.c"}, Reach::kLink, "", 0, Paths{"sub"}},
      {Paths{"sub", "deep", "x", "y.c"}, Reach::kLink, "", 0,
       Paths{"sub", "sub/deep"}},
      {Paths{"gone.c"}, Reach::kFailed, "", 2, Paths{}},
      {Paths{"sub", "gone", "a.c"}, Reach::kFailed, "", 2, Paths{"sub"}},
      {Paths{"a.c", "b.c"}, Reach::kFailed, "", 20, Paths{}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> opened;
    TreeFolder start(&tree, "", &opened);
    // A new chain for each case, so the log holds every folder on the way and not just those a
    // previous case left closed.
    FolderChain chain(start);
    std::shared_ptr<Folder> folder;
    FolderEntry entry;
    Status status;
    // A copy, as reach writes the recorded names back into the parts it is given.
    std::vector<std::string> parts = c.parts;
    Reach reach = chain.reach(&parts, &folder, &entry, &status);
    std::string what = c.parts.back();
    EXPECT_EQ(c.reach, reach) << what;
    EXPECT_EQ(c.code, status.code()) << what;
    EXPECT_EQ(c.opened, opened) << what;
    if (reach == Reach::kFound) {
      ASSERT_NE(nullptr, folder);
      // The cast holds because each folder in this tree, the start included, is a TreeFolder.
      EXPECT_EQ(c.folder, static_cast<TreeFolder*>(folder.get())->at()) << what;
      EXPECT_EQ(c.parts.back(), entry.name);
    }
  }
}

// Paths one after the other through one chain: only the folders not on
// the previous path's way are opened, and a failure or a link keeps the
// folders above it.
TEST(ReachPathTest, KeepsTheFoldersOfThePreviousPath) {
  const std::map<std::string, std::string> tree = {
      {"a.c", "f"},           {"sub", "/"},       {"sub/b.c", "f"},
      {"sub/c.c", "f"},       {"sub/deep", "/"},  {"sub/deep/d.c", "f"},
      {"sub/l", "@"},         {"other", "/"},     {"other/sub", "/"},
      {"other/sub/e.c", "f"}, {"sub/deep2", "/"}, {"sub/deep2/f.c", "f"},
  };
  // The order of the steps matters, since each starts from the folders the one before left open.
  // After the link and the missing name, "sub" is still open, so the step to "deep2" logs
  // "sub/deep2" alone. The step to "a.c" has no folder on its way and empties the chain, and the
  // last step differs from "other" at the first name, so it opens "sub" again.
  struct Step {
    Paths parts;
    Reach reach;
    const char* folder;  // where the entry was found
    Paths opened;        // by this step
  } steps[] = {
      {Paths{"sub", "b.c"}, Reach::kFound, "sub/", Paths{"sub"}},
      {Paths{"sub", "c.c"}, Reach::kFound, "sub/", Paths{}},
      {Paths{"sub", "deep", "d.c"}, Reach::kFound, "sub/deep/",
       Paths{"sub/deep"}},
      {Paths{"sub", "b.c"}, Reach::kFound, "sub/", Paths{}},
      {Paths{"sub", "l", "x.c"}, Reach::kLink, "", Paths{}},
      {Paths{"sub", "gone", "x.c"}, Reach::kFailed, "", Paths{}},
      {Paths{"sub", "deep2", "f.c"}, Reach::kFound, "sub/deep2/",
       Paths{"sub/deep2"}},
      {Paths{"a.c"}, Reach::kFound, "", Paths{}},
      // The same names in another folder are other folders.
      {Paths{"other", "sub", "e.c"}, Reach::kFound, "other/sub/",
       Paths{"other", "other/sub"}},
      {Paths{"sub", "deep", "d.c"}, Reach::kFound, "sub/deep/",
       Paths{"sub", "sub/deep"}},
  };
  std::vector<std::string> opened;
  TreeFolder start(&tree, "", &opened);
  FolderChain chain(start);
  for (const Step& step : steps) {
    // Cleared in place, because the folders held open by the chain keep a pointer to this same
    // vector.
    opened.clear();
    std::shared_ptr<Folder> folder;
    FolderEntry entry;
    Status status;
    std::vector<std::string> parts = step.parts;
    const Reach reach = chain.reach(&parts, &folder, &entry, &status);
    const std::string what = step.parts.back();
    EXPECT_EQ(step.reach, reach) << what;
    EXPECT_EQ(step.opened, opened) << what;
    if (reach == Reach::kFound) {
      EXPECT_EQ(step.folder, static_cast<TreeFolder*>(folder.get())->at())
          << what;
    }
  }
}

// The files of a list add up the pairs they replaced, as the walk's do.
TEST(WorkOnListTest, PairsFoundAreTheUnionOverTheFiles) {
  namespace fs = std::filesystem;
  // The random suffix keeps runs that share the temporary folder apart.
  const fs::path dir = fs::temp_directory_path() /
                       ("tesvo-list-" + std::to_string(std::random_device()()));
  fs::create_directories(dir);
  // Each stream is a temporary that closes at the end of its statement, so the contents are on
  // file before the run reads them.
  std::ofstream(dir / "a.c", std::ios::binary) << "one two";
  std::ofstream(dir / "b.c", std::ios::binary) << "three";
  std::ofstream(dir / "c.h", std::ios::binary) << "four";
  RunSettings settings;
  // The number in each entry is its position in the list of names that follows, and the flags
  // checked at the end use the same positions.
  setTable(settings, PairTable({{"one", "1", 0},
                                {"two", "2", 1},
                                {"three", "3", 2},
                                {"four", "4", 3},
                                {"five", "5", 4}},
                               {"one", "two", "three", "four", "five"}, true));
  // Keeps c.h out of the run, so "four" must stay unfound although a listed file contains it.
  const NameList mask = {"*.c"};
  NameList leftOut;
  Platform& system = nativePlatform();
  std::unique_ptr<Folder> start;
  ASSERT_TRUE(system.openStart(dir.string(), &start).ok());
  // Text still buffered from before would otherwise end up in the captured output.
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  Printer output(system);
  WalkCounts counts =
      workOnList(system, output, *start, dir.string(),
                 {"a.c", "b.c", "c.h", "a.c"}, mask, leftOut, settings);
  std::fflush(stdout);
  ::testing::internal::GetCapturedStdout();
  // Two, although a.c and b.c hold three pairs between them and a.c is listed twice.
  EXPECT_EQ(counts.replaced, 2);
  // Padded to the five pairs, so the comparison does not depend on how long the vector came back.
  // "one" and "two" come from a.c and "three" from b.c; "five" is in no file.
  counts.foundPairs.resize(5, 0);
  EXPECT_EQ(counts.foundPairs, (std::vector<uint8_t>{1, 1, 1, 0, 0}));
  // The folder's handle is released before the removal, since an open handle can keep some systems
  // from deleting the folder.
  start.reset();
  std::error_code ignored;
  // The overload with an error code does not throw on a file system error, so a failed cleanup
  // does not fail the test.
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace tesvo
