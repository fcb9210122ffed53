#include "dry_run_folder.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tesvo {
namespace {

// A folder of names only; two of them may show one set of names under one
// identity, as a folder and its bind mount do.  Opens record the name on
// disk they reached.
struct Names {
  std::map<std::string, bool> isFolder;
  std::vector<std::string> opened;
};

class NameFolder : public Folder {
 public:
  NameFolder(Names& names, uint64_t id) : names_(names), id_(id) {}
  Status list(std::vector<FolderEntry>* entries) override {
    entries->clear();
    for (const auto& name : names_.isFolder)
      entries->push_back(entryOf(name.first));
    return Status();
  }
  Status openFolder(const std::string& name,
                    std::unique_ptr<Folder>* folder) override {
    if (names_.isFolder.count(name) == 0) return kGone;
    names_.opened.push_back(name + "/");
    folder->reset(new NameFolder(names_, id_ + 1));
    return Status();
  }
  Status openFile(const std::string& name, std::unique_ptr<File>*) override {
    if (names_.isFolder.count(name) == 0) return kGone;
    names_.opened.push_back(name);
    return Status();
  }
  Status inspect(const std::string& name, FolderEntry* entry,
                 bool* isLink) override {
    if (names_.isFolder.count(name) == 0) return kGone;
    *entry = entryOf(name);
    *isLink = false;
    return Status();
  }
  Status renameEntry(const std::string&, const std::string&) override {
    ADD_FAILURE() << "a dry run renamed on disk";
    return kGone;
  }
  FileIdentity identity() override { return FileIdentity{7, id_, 0}; }

  static const Status kGone;

 private:
  FolderEntry entryOf(const std::string& name) {
    FolderEntry entry;
    entry.name = name;
    entry.isFolder = names_.isFolder[name];
    entry.isFile = !entry.isFolder;
    return entry;
  }
  Names& names_;
  uint64_t id_;
};

const Status NameFolder::kGone(StatusKind::kNotFound, 2);

std::vector<std::string> listed(Folder& folder) {
  std::vector<FolderEntry> entries;
  EXPECT_TRUE(folder.list(&entries).ok());
  std::vector<std::string> names;
  for (const FolderEntry& entry : entries) names.push_back(entry.name);
  return names;
}

TEST(DryRunFolderTest, SeesTheRenamesSoFarUnderEveryPathOfAFolder) {
  using V = std::vector<std::string>;
  Platform& system = nativePlatform();
  DryRunNames renames;
  Names disk;
  disk.isFolder = {
      {"bar.c", false}, {"foo.c", false}, {"sub", true}, {"x.c", false}};
  // One folder reached under two paths ("a" and its bind mount "b").
  DryRunFolder a(system, renames, std::make_shared<NameFolder>(disk, 1), "a");
  DryRunFolder b(system, renames, std::make_shared<NameFolder>(disk, 1), "b");
  std::unique_ptr<File> file;

  // A name that is taken, and one that is not there, fail as on disk.
  EXPECT_TRUE(a.renameEntry("foo.c", "bar.c").is(StatusKind::kNameTaken));
  EXPECT_TRUE(a.renameEntry("none.c", "z.c").is(StatusKind::kNotFound));
  ASSERT_TRUE(a.renameEntry("foo.c", "qux.c").ok());
  EXPECT_EQ((V{"bar.c", "qux.c", "sub", "x.c"}), listed(b));
  // The old name is gone under both paths; the new one opens the entry.
  EXPECT_EQ(system.notFound(), b.openFile("foo.c", &file));
  FolderEntry entry;
  bool isLink = false;
  EXPECT_EQ(system.notFound(), a.inspect("foo.c", &entry, &isLink));
  ASSERT_TRUE(b.openFile("qux.c", &file).ok());
  entry.name = "qux.c";
  ASSERT_TRUE(a.openListed(entry, &file).ok());
  EXPECT_EQ((V{"foo.c", "foo.c"}), disk.opened);
  EXPECT_TRUE(b.inspect("qux.c", &entry, &isLink).ok());
  EXPECT_EQ("qux.c", entry.name);

  // A new name renamed again, another entry taking a name that was freed,
  // and a rename back to the name on disk.
  ASSERT_TRUE(b.renameEntry("qux.c", "zed.c").ok());
  ASSERT_TRUE(a.renameEntry("x.c", "foo.c").ok());
  EXPECT_EQ((V{"bar.c", "foo.c", "sub", "zed.c"}), listed(a));
  EXPECT_TRUE(a.renameEntry("bar.c", "zed.c").is(StatusKind::kNameTaken));
  ASSERT_TRUE(a.renameEntry("foo.c", "x.c").ok());
  ASSERT_TRUE(a.renameEntry("zed.c", "foo.c").ok());
  EXPECT_EQ((V{"bar.c", "foo.c", "sub", "x.c"}), listed(b));
  disk.opened.clear();
  ASSERT_TRUE(b.openFile("foo.c", &file).ok());
  ASSERT_TRUE(b.openFile("x.c", &file).ok());
  EXPECT_EQ((V{"foo.c", "x.c"}), disk.opened);

  // A folder renamed: opened under its new name, and what is below it is
  // seen through the renames too.
  ASSERT_TRUE(a.renameEntry("sub", "dir").ok());
  EXPECT_EQ(system.notFound(), b.openFolder("sub", nullptr));
  std::unique_ptr<Folder> below;
  ASSERT_TRUE(b.openFolder("dir", &below).ok());
  EXPECT_NE(nullptr, dynamic_cast<DryRunFolder*>(below.get()));
  ASSERT_TRUE(below->renameEntry("bar.c", "new.c").ok());
  EXPECT_EQ((V{"foo.c", "new.c", "sub", "x.c"}), listed(*below));
}

}  // namespace
}  // namespace tesvo
