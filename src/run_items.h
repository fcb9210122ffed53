// What the run does with the items its source yields, the same for the
// walk and for a file list: the one pool the files go to, the selection
// that chooses among a folder's entries and the listed paths, the start
// folder as the run sees it, the renames with -r and the patch entries
// with -d, and the counts.
#ifndef TESVO_RUN_ITEMS_H_
#define TESVO_RUN_ITEMS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dry_run.h"
#include "dry_run_folder.h"
#include "file_jobs.h"
#include "name_list.h"
#include "platform.h"
#include "printer.h"
#include "rename.h"
#include "rewrite_work.h"
#include "selection.h"
#include "settings.h"
#include "source.h"

namespace tesvo {

struct WalkCounts {
  int32_t replaced = 0;             // files rewritten
  int32_t failed = 0;               // files and folders that got an error line
  int32_t renamed = 0;              // names changed
  std::vector<uint8_t> foundPairs;  // entry i: pair i replaced in a file
};

// The pool that the run's items feed in run order, with the rewrite by
// the run's settings; it prints to the run's output.
class Executor {
 public:
  // `startLength`: the bytes of a shown path before its part below the
  // start folder.
  Executor(Platform& system, Printer& output, const RunSettings& settings,
           size_t startLength);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  FileJobs& fileJobs() { return *fileJobs_; }
  int workers() const { return options_.workers; }
  // Finishes the pool: `counts` (the run's own lines) with the files'
  // counts, the names changed by `names` and the pairs `namePairs` that
  // made a new name, once every step in order has run.
  WalkCounts finish(WalkCounts counts, const NameChanges& names,
                    const std::vector<uint8_t>& namePairs);

 private:
  std::unique_ptr<DryRunMemory> dryRun_;
  std::unique_ptr<RewriteWork> work_;
  FileJobsOptions options_;
  std::unique_ptr<FileJobs> fileJobs_;
};

// The run's side of a source, for the walk of the open folder `start` or
// a list of paths below it, shown as `startPath` (no trailing separator).
// Files and folders named as a pattern of `leftOut` (none: nothing is
// left out) are neither worked on nor entered.
class RunItems : public ItemChoice, public ItemSink {
 public:
  RunItems(Platform& system, Printer& output, const RunSettings& settings,
           Folder& start, const std::string& startPath, const NameList& mask,
           const NameList* leftOut);
  ~RunItems() override;

  // The start folder as the source reads it: with -r -n, seen through the
  // dry run's renames.
  Folder& start() { return view_.folder(); }
  FileJobs& fileJobs() { return executor_.fileJobs(); }
  int workers() const { return executor_.workers(); }
  // Once the source is done: every job run and printed, and the counts.
  WalkCounts finish();

  void chooseListing(FolderItem* folder) const override;
  int32_t timesListed(const std::vector<std::string>& parts) const override;
  Choice chooseListed(const FolderEntry& entry,
                      const std::string& path) const override;

  void folder(const FolderItem& folder) override;
  void folderDone() override;
  void listedLine(const std::string& line) override;
  void listedOutside(const std::string& listed) override;
  void listedFailed(Status status, const std::string& path) override;
  void listedEntry(const std::shared_ptr<ListedFolder>& folder, size_t entry,
                   int32_t times) override;
  void handOver() override;

 private:
  // A folder of the walk entered and not yet done.
  struct Entered {
    // Its path below the start folder, "/" between names; empty for the
    // start folder.
    std::string rel;
    // With -r, when `renames`: its own new name (which may be one no
    // entry can have), given once everything below it is done, in the
    // folder `parent` shown as `parentPrefix`.
    bool renames = false;
    std::string name;
    std::string newName;
    FileIdentity identity;  // the folder walked, as its handle tells
    std::shared_ptr<Folder> parent;
    std::string parentPrefix;
    // With -r -d below a folder that is renamed: the files for the patch,
    // written after the highest such folder's rename (its owner).
    std::shared_ptr<RenamedTree> tree;
    bool ownsTree = false;
  };

  bool renaming() const { return settings_.renameNames; }
  bool stopping() { return fileJobs_.stopping(); }
  void failed(Status status, const std::string& path);
  void describeBelow(const Entered& parent, const FolderItem& item,
                     Entered* below);
  void addFiles(const Entered& level, const FolderItem& item);
  void addUnselected(const Entered& level, const FolderItem& item,
                     const std::map<size_t, size_t>& jobs);
  InOrderStep afterFile(const Entered& level, const FolderItem& item,
                        size_t entry, bool last);
  InOrderStep afterListed(const std::shared_ptr<ListedFolder>& listed,
                          size_t entry, bool renames);

  Platform& system_;
  const RunSettings& settings_;
  const char separator_;
  const size_t startLength_;  // a shown path's bytes before its part below
  StartView view_;
  Selection selection_;
  Executor executor_;
  FileJobs& fileJobs_;
  std::vector<Entered> entered_;    // the walk's folders, the current last
  NameChanges names_;               // used on the printing thread alone
  std::vector<uint8_t> namePairs_;  // the pairs that changed a name
  // A list's job handed over may rename its file: the next path waits.
  bool renamesPending_ = false;
  WalkCounts counts_;
};

}  // namespace tesvo

#endif  // TESVO_RUN_ITEMS_H_
