#include "run_items.h"

#include <algorithm>
#include <utility>

#include "diff.h"
#include "matcher.h"
#include "record.h"

namespace tesvo {

namespace {

// Under a limit of memory, the budget is at most this share of it.
constexpr uint64_t kMemoryShare = 4;

std::string joinRel(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + '/' + name;
}

}  // namespace

Executor::Executor(Platform& system, Printer& output,
                   const RunSettings& settings, size_t startLength) {
  // What a dry run keeps of files handed over again; nothing in a real run.
  if (settings.dryRun) dryRun_ = std::make_unique<DryRunMemory>();
  work_ = std::make_unique<RewriteWork>(system, settings, startLength,
                                        dryRun_.get());
  // With -y each worker waits for a sync of the journal before each file
  // it writes: by default several share a processor, so that one sync
  // covers the records of more files and the waits overlap.
  const bool syncWaits = settings.durable && settings.journal != nullptr;
  options_.workers =
      settings.jobs > 0 ? settings.jobs
      : syncWaits
          ? std::min(kMaxJobs, kDurableWorkers * system.processorCount())
          : system.processorCount();
  options_.handleLimit = system.handleLimit();
  // Under a limit of memory the budget leaves room beside it: for the file
  // that runs alone past it while the lines held by others wait.
  const uint64_t memory = system.memoryLimit();
  if (memory > 0)
    options_.budget = std::min(options_.budget, memory / kMemoryShare);
  // The matcher lives as long as the settings, which outlive the run.
  const Matcher* matcher = &matcherOf(settings);
  options_.mostGrowth = [matcher](uint64_t size) {
    return matcher->growthBound(size);
  };
  fileJobs_ = std::make_unique<FileJobs>(
      system, *work_, options_,
      [&output](const std::string& text) { output.text(text); });
}

Executor::~Executor() = default;

WalkCounts Executor::finish(WalkCounts counts, const NameChanges& names,
                            const std::vector<uint8_t>& namePairs) {
  fileJobs_->finish();
  counts.replaced += fileJobs_->replacedCount();
  counts.failed += fileJobs_->failedCount();
  counts.renamed += names.count();
  counts.foundPairs = fileJobs_->foundPairs();
  // A pair that made a new name was found too.
  if (counts.foundPairs.size() < namePairs.size())
    counts.foundPairs.resize(namePairs.size());
  for (size_t i = 0; i < namePairs.size(); ++i)
    counts.foundPairs[i] |= namePairs[i];
  return counts;
}

RunItems::RunItems(Platform& system, Printer& output,
                   const RunSettings& settings, Folder& start,
                   const std::string& startPath, const NameList& mask,
                   const NameList* leftOut)
    : system_(system),
      settings_(settings),
      separator_(system.separator()),
      // The part of a path below the start folder begins after its
      // separator.
      startLength_(startPath.size() + 1),
      view_(system, settings, start),
      selection_(system, mask, leftOut),
      executor_(system, output, settings, startLength_),
      fileJobs_(executor_.fileJobs()),
      names_(system, settings) {}

RunItems::~RunItems() = default;

WalkCounts RunItems::finish() {
  return executor_.finish(counts_, names_, namePairs_);
}

// -- What the sources read becomes, on the thread that reads it --

void RunItems::chooseListing(FolderItem* folder) const {
  const std::string& path = folder->path;
  std::vector<FolderEntry>& entries = folder->contents->entries;
  selection_.removeLeftOut(&entries);
  selection_.describeSelected(*folder->contents->folder, &entries);
  if (!settings_.quiet) {
    appendWritten(&folder->lines,
                  folderRecord(shownFolder(path, separator_), path),
                  settings_.jsonOutput);
  }
  // Quiet runs print no folder lines: their skip lines carry the path.
  const std::string shownPrefix =
      settings_.quiet ? path + separator_ : std::string();
  for (Pick& pick :
       selection_.pickListing(entries, shownPrefix, path + separator_)) {
    if (pick.choice.work) {
      folder->files.push_back(pick.entry);
    } else {
      folder->lines += pick.choice.line;
    }
  }
}

int32_t RunItems::timesListed(const std::vector<std::string>& parts) const {
  return selection_.timesListed(parts);
}

Choice RunItems::chooseListed(const FolderEntry& entry,
                              const std::string& path) const {
  return selection_.ofListed(entry, path);
}

// -- The walk's folders, in run order --

void RunItems::folder(const FolderItem& item) {
  Entered entered;
  if (!entered_.empty()) describeBelow(entered_.back(), item, &entered);
  if (!item.opened.ok()) return failed(item.opened, item.path);
  if (!item.listed.ok())
    return failed(item.listed, shownFolder(item.path, separator_));
  if (!item.lines.empty()) fileJobs_.addText(item.lines);
  addFiles(entered, item);
  fileJobs_.handOver();
  entered_.push_back(std::move(entered));
}

// What the folder `item` entered below `parent` needs for its rename and
// its patch.
void RunItems::describeBelow(const Entered& parent, const FolderItem& item,
                             Entered* below) {
  below->rel = joinRel(parent.rel, item.name);
  below->tree = parent.tree;
  if (!renaming() ||
      !renamedName(system_, settings_, item.name, &below->newName, &namePairs_))
    return;
  below->renames = true;
  below->name = item.name;
  // The folder that was listed is the one to rename, whatever holds its
  // name by then.
  if (item.contents != nullptr && item.contents->folder != nullptr) {
    below->identity = item.contents->folder->identity();
  }
  below->parent = item.parent;
  below->parentPrefix =
      item.path.substr(0, item.path.size() - item.name.size());
  if (below->tree == nullptr && settings_.showDiff) {
    below->tree = std::make_shared<RenamedTree>();
    below->ownsTree = true;
  }
}

// Hands over the files of the folder `item` entered as `level`.
void RunItems::addFiles(const Entered& level, const FolderItem& item) {
  // A file is renamed after its last job (two patterns may select it).
  std::map<size_t, size_t> lastJob;
  if (renaming()) {
    for (size_t i = 0; i < item.files.size(); ++i) lastJob[item.files[i]] = i;
    if (level.tree != nullptr) addUnselected(level, item, lastJob);
  }
  for (size_t i = 0; i < item.files.size(); ++i) {
    if (stopping()) break;
    const size_t file = item.files[i];
    fileJobs_.addFile(
        item.contents, file,
        afterFile(level, item, file, renaming() && lastJob[file] == i));
  }
}

// The files below a renamed folder that no job handles move with it all
// the same: the patch names each of them.  Folders have no entry of their
// own in a patch, and neither patch nor git apply can move a link or a
// device: those are left out.
void RunItems::addUnselected(const Entered& level, const FolderItem& item,
                             const std::map<size_t, size_t>& jobs) {
  const std::vector<FolderEntry>& entries = item.contents->entries;
  for (size_t e = 0; e < entries.size(); ++e) {
    if (!entries[e].isFile || entries[e].isFolder || jobs.count(e) != 0)
      continue;
    level.tree->addFile(joinRel(level.rel, entries[e].name), std::string(),
                        std::string());
  }
}

// The step after a walked file's job: its rename, and its patch entry.
InOrderStep RunItems::afterFile(const Entered& level, const FolderItem& item,
                                size_t entry, bool last) {
  if (!renaming()) return nullptr;
  std::shared_ptr<ListedFolder> listed = item.contents;
  std::string newName;
  // A new name may be empty: it is refused with its line.
  const bool renames =
      last && renamedName(system_, settings_, listed->entries[entry].name,
                          &newName, &namePairs_);
  // Nothing to do in order for a name that stays, without a patch.
  if (!renames && !settings_.showDiff) return nullptr;
  return [this, listed, entry, renames, newName, rel = level.rel,
          tree = level.tree](JobReport* report) {
    // Even after a signal: a job that prints has its rename, so that the
    // output stays a prefix of the whole run's.
    const FolderEntry& file = listed->entries[entry];
    std::string renamed;
    if (renames && !report->failed) {
      RenameResult result = names_.rename(*listed->folder, listed->prefix,
                                          file.name, newName, file.identity);
      report->lines += result.lines;
      if (result.failed) report->failed = true;
      if (result.renamed) renamed = newName;
    }
    if (!settings_.showDiff) return;
    if (tree != nullptr) {
      // A folder that the mask selects is no file to a patch.
      if (!file.isFolder)
        tree->addFile(joinRel(rel, file.name), renamed, report->hunks);
    } else {
      appendExact(&report->lines,
                  patchOf(joinRel(rel, file.name),
                          joinRel(rel, renamed.empty() ? file.name : renamed),
                          report->hunks));
    }
  };
}

// A folder is renamed after everything below it, when all that was
// printed before still names what is there.
void RunItems::folderDone() {
  Entered done = std::move(entered_.back());
  entered_.pop_back();
  if (!done.renames || stopping()) return;
  fileJobs_.drain();
  if (stopping()) return;
  RenameResult result = names_.rename(*done.parent, done.parentPrefix,
                                      done.name, done.newName, done.identity);
  if (result.failed) ++counts_.failed;
  if (result.renamed && done.tree != nullptr)
    done.tree->folderRenamed(done.rel, done.newName);
  if (done.ownsTree) appendExact(&result.lines, done.tree->patch());
  fileJobs_.addText(result.lines);
}

void RunItems::failed(Status status, const std::string& path) {
  fileJobs_.addText(outputOf(
      failedRecord(RecordType::kFolder,
                   Failure{status, system_.errorText(status)}, path, path)));
  ++counts_.failed;
}

// -- A list's paths, in list order --

void RunItems::listedLine(const std::string& line) { fileJobs_.addText(line); }

void RunItems::listedOutside(const std::string& listed) {
  fileJobs_.addText(Selection::outsideLine(listed));
}

void RunItems::listedFailed(Status status, const std::string& path) {
  fileJobs_.addText(outputOf(
      failedRecord(RecordType::kFile,
                   Failure{status, system_.errorText(status)}, path, path)));
  ++counts_.failed;
}

void RunItems::listedEntry(const std::shared_ptr<ListedFolder>& folder,
                           size_t entry, int32_t times) {
  const FolderEntry& listed = folder->entries[entry];
  std::string newName;
  std::vector<uint8_t> pairs;
  if (renaming() && listed.isFile &&
      renamedName(system_, settings_, listed.name, &newName, &pairs)) {
    renamesPending_ = true;
  }
  for (int32_t i = 0; i < times; ++i) {
    // After a signal nothing more is added: the output stays a prefix of
    // the whole run's.
    if (i > 0 && stopping()) return;
    // The name is renamed after its last job, the folders on its path
    // never.
    fileJobs_.addFile(
        folder, entry,
        afterListed(folder, entry, listed.isFile && i + 1 == times));
  }
}

// With -r, the step after a listed file's job: the rename after its last
// one, and each job's patch entry.
InOrderStep RunItems::afterListed(const std::shared_ptr<ListedFolder>& listed,
                                  size_t entry, bool renames) {
  if (!renaming()) return nullptr;
  std::string rel = diffPath(listed->prefix + listed->entries[entry].name,
                             startLength_, separator_);
  return [this, listed, entry, rel = std::move(rel),
          renames](JobReport* report) {
    const FolderEntry& file = listed->entries[entry];
    std::string newRel = rel;
    std::string newName;
    if (renames && !report->failed &&
        renamedName(system_, settings_, file.name, &newName, &namePairs_)) {
      RenameResult renamed = names_.rename(*listed->folder, listed->prefix,
                                           file.name, newName, file.identity);
      report->lines += renamed.lines;
      if (renamed.failed) report->failed = true;
      if (renamed.renamed)
        newRel = rel.substr(0, rel.size() - file.name.size()) + newName;
    }
    if (settings_.showDiff)
      appendExact(&report->lines, patchOf(rel, newRel, report->hunks));
  };
}

void RunItems::handOver() {
  fileJobs_.handOver();
  // A rename changes what a later path finds: the next one is reached once
  // the renames before it are done.
  if (renamesPending_) {
    fileJobs_.drain();
    renamesPending_ = false;
  }
}

}  // namespace tesvo
