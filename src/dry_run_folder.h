// How a dry run with -r sees the tree: as the real run would find it
// after the renames it would have made so far.
//
// A real run that renames `foo.c` to `bar.c` and then reaches `foo.c`
// again (a list that names it twice, a bind mount that shows the folder
// twice) finds nothing there, and a later `bar.c` is the renamed file.  A
// dry run renames nothing, so it keeps the renames it would have made,
// for each folder, and every folder it opens looks through them: a name
// renamed away is not there, a new name opens the entry under its name
// on disk.  Folders are told apart by their identity where the system
// gives one (a bind mount is the folder it shows), otherwise by their
// path below the start.
#ifndef TESVO_DRY_RUN_FOLDER_H_
#define TESVO_DRY_RUN_FOLDER_H_

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform.h"
#include "settings.h"

namespace tesvo {

// The renames of a dry run; used on any thread, several at once.
class DryRunNames {
 public:
  // What `name` of the folder `key` stands for: false when it was renamed
  // away; else *disk gets its name on disk.
  bool onDisk(const std::string& key, const std::string& name,
              std::string* disk);
  // The entry `name` of the folder `key` now has the name `newName`.
  void renamed(const std::string& key, const std::string& name,
               const std::string& newName);
  // Turns a listing of the folder `key` as it is on disk into the one the
  // renames would have left.
  void applyTo(const std::string& key, std::vector<FolderEntry>* entries);

 private:
  struct Changes {
    std::map<std::string, std::string> made;  // a new name: its name on disk
    std::set<std::string> gone;               // names on disk renamed away
  };
  std::mutex mutex_;
  std::map<std::string, Changes> folders_;
};

// A folder as the dry run sees it.  Its renameEntry changes nothing on
// disk: it checks the new name as the real rename would and keeps the
// rename.  Folders opened from it are seen the same way.
class DryRunFolder : public Folder {
 public:
  // `inner` is the folder on disk, `rel` its path below the start ("" for
  // the start).
  DryRunFolder(Platform& system, DryRunNames& names,
               std::shared_ptr<Folder> inner, const std::string& rel);

  Status list(std::vector<FolderEntry>* entries) override;
  bool describe(FolderEntry* entry) override;
  Status openFolder(const std::string& name,
                    std::unique_ptr<Folder>* folder) override;
  Status openFile(const std::string& name,
                  std::unique_ptr<File>* file) override;
  Status openListed(const FolderEntry& entry,
                    std::unique_ptr<File>* file) override;
  Status reopenListed(const FolderEntry& entry,
                      std::unique_ptr<File>* file) override;
  Status inspect(const std::string& name, FolderEntry* entry,
                 bool* isLink) override;
  std::string storedName(const std::string& name) override;
  Status renameEntry(const std::string& name,
                     const std::string& newName) override;
  FileIdentity identity() override { return inner_->identity(); }

 private:
  Platform& system_;
  DryRunNames& names_;
  std::shared_ptr<Folder> inner_;
  std::string rel_;
  std::string key_;
};

// The start folder as a run works from it: with -r -n, seen through the
// dry run's renames; otherwise itself.  Outlives every folder opened
// from it.
class StartView {
 public:
  StartView(Platform& system, const RunSettings& settings, Folder& start);
  Folder& folder() { return view_ != nullptr ? *view_ : start_; }

 private:
  Folder& start_;
  DryRunNames names_;
  std::unique_ptr<DryRunFolder> view_;
};

}  // namespace tesvo

#endif  // TESVO_DRY_RUN_FOLDER_H_
