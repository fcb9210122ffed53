#include "walk.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "diff.h"
#include "dry_run.h"
#include "mask.h"
#include "output_text.h"
#include "pipeline.h"
#include "rename.h"
#include "rewrite_work.h"

namespace tesvo {

namespace {

class ReadAhead;

// A folder opened, listed and sorted, ahead of the walk or on its turn.
struct Listing : Preparation {
  ReadAhead* ahead = nullptr;
  std::shared_ptr<Folder> parent;
  std::string name;
  std::string path;
  std::atomic<bool> started{false};
  bool ready = false;  // under the read-ahead's lock
  Status opened;
  Status listed;
  std::shared_ptr<ListedFolder> contents;  // once opened
  std::string lines;
  std::vector<size_t> files;  // indexes into the entries, in hand-over order
  std::vector<std::shared_ptr<Listing>> subfolders;

  bool prepare() override;
};

// What a folder's listing becomes: its lines and the files handed over.
// Used on any thread, several at once.
class Lister {
 public:
  Lister(Platform& system, const NameList& mask, const RunSettings& settings,
         const NameList* leftOut)
      : system_(system),
        mask_(mask),
        settings_(settings),
        leftOut_(leftOut),
        separator_(system.separator()) {}

  char separator() const { return separator_; }

  // Drops the names left out of the listing's entries and fills in its
  // lines (the folder line, the skip lines) and the files to hand over.
  void sort(Listing* listing) const {
    const std::string& path = listing->path;
    std::vector<FolderEntry>& entries = listing->contents->entries;
    std::string* lines = &listing->lines;
    std::vector<size_t>* files = &listing->files;
    if (leftOut_ != nullptr) removeLeftOut(system_, *leftOut_, &entries);
    describeSelected(*listing->contents->folder, &entries);
    if (settings_.quiet == 0) *lines += shownFolder(path, separator_) + '\n';
    // Every pattern in mask order, each over the whole listing: a file
    // that two patterns match is handed over twice.
    for (const std::string& pattern : mask_) {
      for (size_t e = 0; e < entries.size(); ++e) {
        const FolderEntry& entry = entries[e];
        if (!system_.nameMatches(pattern, entry.name)) continue;
        // The file check comes first: an entry that is both a folder and
        // a candidate file is handed to the rewrite too.
        if (entry.isFile) {
          if (entry.size > UINT32_MAX) {
            *lines += "skip too large file : " + shownName(path, entry.name) + '\n';
          } else {
            files->push_back(e);
          }
        } else if (!entry.isFolder) {
          *lines += "skip file by attribute : " + shownName(path, entry.name) + '\n';
        }
      }
    }
  }

 private:
  // Only the files that the mask selects are looked at for their size and
  // identity (one call each where the listing told only the kind); the
  // ones gone meanwhile are left out, as if not listed.
  void describeSelected(Folder& folder, std::vector<FolderEntry>* entries) const {
    auto selected = [&](const FolderEntry& entry) {
      for (const std::string& pattern : mask_) {
        if (system_.nameMatches(pattern, entry.name)) return true;
      }
      return false;
    };
    size_t kept = 0;
    for (size_t e = 0; e < entries->size(); ++e) {
      FolderEntry& entry = (*entries)[e];
      if (entry.isFile && !entry.described && selected(entry) && !folder.describe(&entry))
        continue;
      if (kept != e) (*entries)[kept] = std::move(entry);
      ++kept;
    }
    entries->resize(kept);
  }

  // Quiet runs print no folder lines: their skip lines carry the path.
  std::string shownName(const std::string& path, const std::string& name) const {
    return settings_.quiet != 0 ? path + separator_ + name : name;
  }

  Platform& system_;
  const NameList& mask_;
  const RunSettings& settings_;
  const NameList* leftOut_;
  const char separator_;
};

// Where the walker meets the listings that workers read ahead of it.
// What the walker sees is the same as if it did each itself on its turn.
class ReadAhead {
 public:
  // With `ahead`, the pipeline's idle workers read the listings ahead.
  ReadAhead(Platform& system, const Lister& lister, Pipeline& pipeline, bool ahead)
      : system_(system), lister_(lister), pipeline_(pipeline), ahead_(ahead) {}

  // The start folder's listing, on the walker's thread.
  void readStart(Folder& start, const std::string& path, Listing* listing) {
    listing->path = path;
    // The caller holds the start folder for longer than the run.
    list(std::shared_ptr<Folder>(std::shared_ptr<Folder>(), &start), listing);
  }

  // A worker's side: true when it read the listing, which now waits.
  bool prepare(Listing* listing) {
    // After a signal no folder is opened ahead any more.
    if (system_.caughtSignal() != 0 || listing->started.exchange(true)) return false;
    read(listing);
    std::lock_guard<std::mutex> hold(mutex_);
    listing->ready = true;
    if (waiting_ == listing) done_.notify_one();
    return true;
  }

  // The walker's side: the listing read, by a worker (waiting for it) or
  // here and now when nobody has begun it.
  void take(Listing* listing) {
    if (!listing->started.exchange(true)) {
      read(listing);
    } else {
      {
        std::unique_lock<std::mutex> hold(mutex_);
        waiting_ = listing;
        done_.wait(hold, [listing] { return listing->ready; });
        waiting_ = nullptr;
      }
      // Only the pipeline's workers read ahead: room for another.
      pipeline_.preparationTaken();
    }
    // Short of handles or memory while other jobs held theirs: once more
    // when they are done, so that the folder fails only as it would with
    // nothing else in flight.
    if (shortOfRoom(listing) && pipeline_.awaitOthers()) read(listing);
  }

 private:
  bool shortOfRoom(const Listing* listing) {
    for (Status status : {listing->opened, listing->listed}) {
      if (status.is(StatusKind::kOutOfHandles) || status.is(StatusKind::kOutOfMemory)) return true;
    }
    return false;
  }

  void read(Listing* listing) {
    listing->contents.reset();
    listing->lines.clear();
    listing->files.clear();
    listing->subfolders.clear();
    listing->listed = Status();
    std::unique_ptr<Folder> folder;
    listing->opened = listing->parent->openFolder(listing->name, &folder);
    if (listing->opened.ok()) list(std::move(folder), listing);
  }

  // Lists the open `folder`, sorts the listing and queues its subfolders
  // to be read ahead in turn: the read-ahead runs down the tree on its
  // own, in the walk's order.
  void list(std::shared_ptr<Folder> folder, Listing* listing) {
    try {
      listing->contents = std::make_shared<ListedFolder>();
      listing->contents->folder = std::move(folder);
      listing->contents->prefix = listing->path + lister_.separator();
      listing->listed = listing->contents->folder->list(&listing->contents->entries);
      if (!listing->listed.ok()) return;
      lister_.sort(listing);
      subfoldersOf(listing);
    } catch (const std::bad_alloc&) {
      // The folder as if it could not be listed: none of it is handed over.
      listing->contents.reset();
      listing->lines.clear();
      listing->files.clear();
      listing->subfolders.clear();
      listing->listed = system_.outOfMemory();
    }
  }

  void subfoldersOf(Listing* listing) {
    for (const FolderEntry& entry : listing->contents->entries) {
      if (!entry.isFolder) continue;
      auto below = std::make_shared<Listing>();
      below->ahead = this;
      below->parent = listing->contents->folder;
      below->name = entry.name;
      below->path = listing->contents->prefix + entry.name;
      below->place = listing->place;
      below->place.push_back(static_cast<uint32_t>(listing->subfolders.size()));
      listing->subfolders.push_back(std::move(below));
    }
    if (ahead_ && !listing->subfolders.empty()) {
      pipeline_.addPreparations(std::vector<std::shared_ptr<Preparation>>(
          listing->subfolders.begin(), listing->subfolders.end()));
    }
  }

  Platform& system_;
  const Lister& lister_;
  Pipeline& pipeline_;
  const bool ahead_;
  std::mutex mutex_;
  std::condition_variable done_;
  const Listing* waiting_ = nullptr;  // what the walker waits for
};

bool Listing::prepare() { return ahead->prepare(this); }

// One folder on the way down: the subfolders still to walk (which hold it
// open).
struct Level {
  std::vector<std::shared_ptr<Listing>> subfolders;
  size_t next = 0;
  // Its path below the start folder, "/" between names; empty for the
  // start folder.
  std::string rel;
  // With -r: its own new name (empty: it keeps its name), given once
  // everything below it is done, in the folder `parent` shown as
  // `parentPrefix`.
  std::string name;
  std::string newName;
  std::shared_ptr<Folder> parent;
  std::string parentPrefix;
  // With -r -d below a folder that is renamed: the files for the patch,
  // written after the highest such folder's rename (its owner).
  std::shared_ptr<RenamedTree> tree;
  bool ownsTree = false;
};

std::string joinRel(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + '/' + name;
}

class Walk {
 public:
  Walk(Platform& system, const RunSettings& settings, Pipeline& pipeline, ReadAhead& readAhead)
      : system_(system),
        settings_(settings),
        pipeline_(pipeline),
        readAhead_(readAhead),
        names_(system, settings) {}

  WalkCounts run(Folder& start, const std::string& startPath) {
    // The levels are kept on the heap, not the call stack: no depth of the
    // tree is too deep for the walk itself.
    std::vector<Level> levels;
    Level top;
    Listing listing;
    readAhead_.readStart(start, startPath, &listing);
    if (enter(&top, &listing)) levels.push_back(std::move(top));
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.next == level.subfolders.size() || stopped()) {
        Level done = std::move(level);
        levels.pop_back();
        renameFolder(&done);
        continue;
      }
      std::shared_ptr<Listing> next = std::move(level.subfolders[level.next++]);
      readAhead_.take(next.get());
      Level below;
      describeBelow(level, *next, &below);
      if (!next->opened.ok()) {
        failed(next->opened, next->path);
      } else if (enter(&below, next.get())) {
        levels.push_back(std::move(below));
      }
      // The queue of preparations may still hold the listing: not the
      // folders, though.
      next->parent.reset();
      next->contents.reset();
    }
    pipeline_.finish();
    counts_.replaced += pipeline_.replacedCount();
    counts_.failed += pipeline_.failedCount();
    counts_.renamed += names_.count();
    counts_.foundPairs = pipeline_.foundPairs();
    // A pair that made a new name was found too.
    if (counts_.foundPairs.size() < namePairs_.size()) counts_.foundPairs.resize(namePairs_.size());
    for (size_t i = 0; i < namePairs_.size(); ++i) counts_.foundPairs[i] |= namePairs_[i];
    return counts_;
  }

 private:
  bool stopped() { return pipeline_.stopping(); }

  bool renaming() const { return settings_.renameNames != 0; }

  // What the level of the subfolder `listing` of `level` needs for its
  // rename and its patch.
  void describeBelow(const Level& level, const Listing& listing, Level* below) {
    below->rel = joinRel(level.rel, listing.name);
    below->tree = level.tree;
    if (!renaming() || !renamedName(system_, settings_, listing.name, &below->newName, &namePairs_)) return;
    below->name = listing.name;
    below->parent = listing.parent;
    below->parentPrefix = listing.path.substr(0, listing.path.size() - listing.name.size());
    if (below->tree == nullptr && settings_.showDiff != 0) {
      below->tree = std::make_shared<RenamedTree>();
      below->ownsTree = true;
    }
  }

  // A folder is renamed after everything below it, when all that was
  // printed before still names what is there.
  void renameFolder(Level* level) {
    if (level->newName.empty() || stopped()) return;
    pipeline_.drain();
    if (stopped()) return;
    RenameResult result =
        names_.rename(*level->parent, level->parentPrefix, level->name, level->newName);
    if (result.failed) ++counts_.failed;
    if (result.renamed && level->tree != nullptr) {
      level->tree->folderRenamed(level->rel, level->newName);
    }
    if (level->ownsTree) appendExact(&result.lines, level->tree->patch());
    pipeline_.addText(result.lines);
  }

  // The step after a file's job: its rename, and its patch entry.
  InOrderStep afterFile(const Level& level, const Listing& listing, size_t entry, bool last) {
    if (!renaming()) return nullptr;
    std::shared_ptr<ListedFolder> listed = listing.contents;
    std::string newName;
    if (!last || !renamedName(system_, settings_, listed->entries[entry].name, &newName, &namePairs_)) {
      newName.clear();
    }
    // Nothing to do in order for a name that stays, without a patch.
    if (newName.empty() && settings_.showDiff == 0) return nullptr;
    return [this, listed, entry, newName, rel = level.rel,
            tree = level.tree](JobReport* report) {
      // Even after a signal: a job that prints has its rename, so that the
      // output stays a prefix of the whole run's.
      const std::string& name = listed->entries[entry].name;
      std::string renamed;
      if (!newName.empty() && !report->failed) {
        RenameResult result = names_.rename(*listed->folder, listed->prefix, name, newName);
        report->lines += result.lines;
        if (result.failed) report->failed = true;
        if (result.renamed) renamed = newName;
      }
      if (settings_.showDiff == 0) return;
      if (tree != nullptr) {
        // A folder that the mask selects is no file to a patch.
        if (!listed->entries[entry].isFolder) {
          tree->addFile(joinRel(rel, name), renamed, report->hunks);
        }
      } else {
        appendExact(&report->lines,
                    patchOf(joinRel(rel, name), joinRel(rel, renamed.empty() ? name : renamed),
                            report->hunks));
      }
    };
  }

  void failed(Status status, const std::string& path) {
    pipeline_.addText(system_.errorText(status) + " : " + path + '\n');
    ++counts_.failed;
  }

  // Prints the level's lines, hands over its files and collects its
  // subfolders; false when it could not be listed.
  bool enter(Level* level, Listing* listing) {
    if (!listing->listed.ok()) {
      failed(listing->listed, shownFolder(listing->path, system_.separator()));
      return false;
    }
    if (!listing->lines.empty()) pipeline_.addText(listing->lines);
    // A file is renamed after its last job (two patterns may select it).
    std::map<size_t, size_t> lastJob;
    if (renaming()) {
      for (size_t i = 0; i < listing->files.size(); ++i) lastJob[listing->files[i]] = i;
      if (level->tree != nullptr) addUnselected(*level, *listing, lastJob);
    }
    for (size_t i = 0; i < listing->files.size(); ++i) {
      if (stopped()) break;
      const size_t file = listing->files[i];
      pipeline_.addFile(listing->contents, file,
                        afterFile(*level, *listing, file, renaming() && lastJob[file] == i));
    }
    pipeline_.handOver();
    level->subfolders = std::move(listing->subfolders);
    return true;
  }

  // The files below a renamed folder that no job handles move with it all
  // the same: the patch names each of them.  Folders have no entry of
  // their own in a patch, and neither patch nor git apply can move a link
  // or a device: those are left out.
  void addUnselected(const Level& level, const Listing& listing,
                     const std::map<size_t, size_t>& jobs) {
    const std::vector<FolderEntry>& entries = listing.contents->entries;
    for (size_t e = 0; e < entries.size(); ++e) {
      if (!entries[e].isFile || entries[e].isFolder || jobs.count(e) != 0) continue;
      level.tree->addFile(joinRel(level.rel, entries[e].name), std::string(), std::string());
    }
  }

  Platform& system_;
  const RunSettings& settings_;
  Pipeline& pipeline_;
  ReadAhead& readAhead_;
  NameChanges names_;  // used on the printing thread alone
  std::vector<uint8_t> namePairs_;  // the pairs that changed a name
  WalkCounts counts_;
};

}  // namespace

std::string shownFolder(const std::string& path, char separator) {
  return path.empty() ? std::string(1, separator) : path;
}

bool isLeftOut(Platform& system, const NameList& leftOut, const std::string& name) {
  for (const std::string& pattern : leftOut) {
    if (system.nameMatches(pattern, name)) return true;
  }
  return false;
}

void removeLeftOut(Platform& system, const NameList& leftOut,
                   std::vector<FolderEntry>* entries) {
  if (leftOut.empty()) return;
  entries->erase(std::remove_if(entries->begin(), entries->end(),
                                [&](const FolderEntry& entry) {
                                  return isLeftOut(system, leftOut, entry.name);
                                }),
                 entries->end());
}

std::function<uint64_t(uint64_t)> growthBound(const PairTable& table) {
  // Each occurrence takes at least the length of its FROM and adds the
  // difference: of the pairs that grow, no occurrence is shorter than the
  // shortest FROM or adds more than the most any of them adds.
  uint64_t shortest = 0;
  uint64_t added = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    const Pair& pair = table.pair(i);
    if (pair.to.size() <= pair.from.size()) continue;
    shortest = shortest == 0 ? pair.from.size() : std::min<uint64_t>(shortest, pair.from.size());
    added = std::max<uint64_t>(added, pair.to.size() - pair.from.size());
  }
  return [shortest, added](uint64_t size) -> uint64_t {
    if (added == 0) return 0;
    return (size / shortest + 1) * added;
  };
}

WalkCounts walkTree(Platform& system, Output& output, Folder& start,
                    const std::string& startPath, const NameList& mask,
                    const RunSettings& settings, const NameList* leftOut) {
  // What a dry run keeps of files handed over again; nothing in a real run.
  std::unique_ptr<DryRunMemory> dryRun;
  if (settings.dryRun != 0) dryRun = std::make_unique<DryRunMemory>();
  // The part of a path below the start folder begins after its separator.
  RewriteWork work(system, settings, startPath.size() + 1, dryRun.get());
  Lister lister(system, mask, settings, leftOut);
  PipelineOptions options;
  options.workers = settings.jobs > 0 ? settings.jobs : system.processorCount();
  options.handleLimit = system.handleLimit();
  options.mostGrowth = growthBound(settings.pairTable);
  Pipeline pipeline(system, work, options,
                    [&output](const std::string& text) { output.text(text); });
  // Idle workers open and list the folders ahead of the walker, in the
  // walk's own order; one worker leaves the listings to the walker.
  ReadAhead readAhead(system, lister, pipeline, options.workers > 1);
  return Walk(system, settings, pipeline, readAhead).run(start, startPath);
}

}  // namespace tesvo
