// The folder walk: every candidate file of a folder, then every subfolder.
#ifndef TESVO_WALK_H_
#define TESVO_WALK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "name_list.h"
#include "pair_table.h"
#include "pipeline.h"
#include "platform.h"
#include "rename.h"
#include "rewrite.h"
#include "settings.h"

namespace tesvo {

struct WalkCounts {
  int32_t replaced = 0;  // files rewritten
  int32_t failed = 0;    // files and folders that got an error line
  int32_t renamed = 0;   // names changed
  std::vector<uint8_t> foundPairs;  // entry i: pair i replaced in a file
};

// Adds `counts` to the counts of runSettings.
void addToRun(const WalkCounts& counts);

// The most a file of `size` bytes can grow by the pairs of `table`: what
// its write may need of the disk beyond its old length.
std::function<uint64_t(uint64_t size)> growthBound(const PairTable& table);

// The pool that both sources of files (the walk, a file list) feed in run
// order, with the rewrite by the run's settings; it prints through the
// platform.
class Executor {
 public:
  // `startLength`: the bytes of a shown path before its part below the
  // start folder.
  Executor(Platform& system, const RunSettings& settings, size_t startLength);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  Pipeline& pipeline() { return *pipeline_; }
  int workers() const { return options_.workers; }
  // Finishes the pool: `counts` (the source's own lines) with the files'
  // counts, the names changed by `names` and the pairs `namePairs` that
  // made a new name, once every step in order has run.
  WalkCounts finish(WalkCounts counts, const NameChanges& names,
                    const std::vector<uint8_t>& namePairs);

 private:
  std::unique_ptr<DryRunMemory> dryRun_;
  std::unique_ptr<RewriteWork> work_;
  PipelineOptions options_;
  std::unique_ptr<Pipeline> pipeline_;
};

// Processes the open folder `start`, shown as `startPath` (no trailing
// separator), and every folder below it, with the patterns of `mask`.
// Folders and files named as a pattern of `leftOut` are neither entered
// nor opened, without a line.  Stops before the next file or folder once
// an ending signal was caught.
WalkCounts walkTree(Platform& system, Folder& start, const std::string& startPath,
                    const NameList& mask, const RunSettings& settings,
                    const NameList* leftOut = nullptr);

// How the folder `path` is shown: the root, whose path is empty once its
// separator is dropped, as the separator itself.
std::string shownFolder(const std::string& path, char separator);

// The run's form: walks the open start folder `start`, shown as
// `startPath`, with platform(), maskList, leftOutList and runSettings,
// adding to the counts of runSettings.
void walkFolder(Folder& start, const std::string& startPath);

}  // namespace tesvo

#endif  // TESVO_WALK_H_
