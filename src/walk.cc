#include "walk.h"

#include <map>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "diff.h"
#include "dry_run_folder.h"
#include "output_text.h"
#include "pipeline.h"
#include "record.h"
#include "rename.h"
#include "rewrite.h"
#include "selection.h"

namespace tesvo {

namespace {

class Lister;

// A folder opened, listed and sorted, ahead of the walk or on its turn.
struct Listing : Prepared {
  const Lister* lister = nullptr;
  ReadAhead* ahead = nullptr;
  std::shared_ptr<Folder> parent;
  std::string name;
  std::string path;
  Status opened;
  Status listed;
  std::shared_ptr<ListedFolder> contents;  // once opened
  std::string lines;
  std::vector<size_t> files;  // indexes into the entries, in hand-over order
  std::vector<std::shared_ptr<Listing>> subfolders;

  // The start folder's listing, on the walker's thread.
  void readStart(Folder& start);
  void read() override;
  bool shortOfRoom() const override {
    for (Status status : {opened, listed}) {
      if (status.is(StatusKind::kOutOfHandles) ||
          status.is(StatusKind::kOutOfMemory))
        return true;
    }
    return false;
  }

 private:
  void clear();
  void list(std::shared_ptr<Folder> folder);
  void subfoldersOf();
};

// What a folder's listing becomes: its lines and the files handed over.
// Used on any thread, several at once.
class Lister {
 public:
  Lister(Platform& system, const Selection& selection,
         const RunSettings& settings)
      : system_(system),
        selection_(selection),
        settings_(settings),
        separator_(system.separator()) {}

  Platform& system() const { return system_; }
  char separator() const { return separator_; }

  // Drops the names left out of the listing's entries and fills in its
  // lines (the folder line, the skip lines) and the files to hand over.
  void sort(Listing* listing) const {
    const std::string& path = listing->path;
    std::vector<FolderEntry>& entries = listing->contents->entries;
    selection_.removeLeftOut(&entries);
    selection_.describeSelected(*listing->contents->folder, &entries);
    if (!settings_.quiet) {
      appendWritten(&listing->lines,
                    folderRecord(shownFolder(path, separator_), path),
                    settings_.jsonOutput);
    }
    // Quiet runs print no folder lines: their skip lines carry the path.
    const std::string shownPrefix =
        settings_.quiet ? path + separator_ : std::string();
    for (Pick& pick :
         selection_.pickListing(entries, shownPrefix, path + separator_)) {
      if (pick.choice.work) {
        listing->files.push_back(pick.entry);
      } else {
        listing->lines += pick.choice.line;
      }
    }
  }

 private:
  Platform& system_;
  const Selection& selection_;
  const RunSettings& settings_;
  const char separator_;
};

void Listing::readStart(Folder& start) {
  // The caller holds the start folder for longer than the run.
  list(std::shared_ptr<Folder>(std::shared_ptr<Folder>(), &start));
}

void Listing::clear() {
  contents.reset();
  lines.clear();
  files.clear();
  subfolders.clear();
}

void Listing::read() {
  clear();
  listed = Status();
  std::unique_ptr<Folder> folder;
  opened = parent->openFolder(name, &folder);
  if (opened.ok()) list(std::move(folder));
}

// Lists the open `folder`, sorts the listing and queues its subfolders to
// be read ahead in turn: the read-ahead runs down the tree on its own, in
// the walk's order.
void Listing::list(std::shared_ptr<Folder> folder) {
  try {
    contents = std::make_shared<ListedFolder>();
    contents->folder = std::move(folder);
    contents->prefix = path + lister->separator();
    listed = contents->folder->list(&contents->entries);
    if (!listed.ok()) return;
    lister->sort(this);
    subfoldersOf();
  } catch (const std::bad_alloc&) {
    // The folder as if it could not be listed: none of it is handed over.
    clear();
    listed = lister->system().outOfMemory();
  }
}

void Listing::subfoldersOf() {
  for (const FolderEntry& entry : contents->entries) {
    if (!entry.isFolder) continue;
    auto below = std::make_shared<Listing>();
    below->lister = lister;
    below->ahead = ahead;
    below->parent = contents->folder;
    below->name = entry.name;
    below->path = contents->prefix + entry.name;
    below->place = place;
    below->place.push_back(static_cast<uint32_t>(subfolders.size()));
    subfolders.push_back(std::move(below));
  }
  if (!subfolders.empty()) {
    ahead->queue(std::vector<std::shared_ptr<Prepared>>(subfolders.begin(),
                                                        subfolders.end()));
  }
}

// One folder on the way down: the subfolders still to walk (which hold it
// open).
struct Level {
  std::vector<std::shared_ptr<Listing>> subfolders;
  size_t next = 0;
  // Its path below the start folder, "/" between names; empty for the
  // start folder.
  std::string rel;
  // With -r, when `renames`: its own new name (which may be one no entry
  // can have), given once everything below it is done, in the folder
  // `parent` shown as `parentPrefix`.
  std::string name;
  std::string newName;
  bool renames = false;
  FileIdentity identity;  // the folder walked, as its handle tells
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
  Walk(Platform& system, const RunSettings& settings, Executor& executor,
       const Lister& lister, ReadAhead& readAhead)
      : system_(system),
        settings_(settings),
        executor_(executor),
        pipeline_(executor.pipeline()),
        lister_(lister),
        readAhead_(readAhead),
        names_(system, settings) {}

  WalkCounts run(Folder& start, const std::string& startPath) {
    // The levels are kept on the heap, not the call stack: no depth of the
    // tree is too deep for the walk itself.
    std::vector<Level> levels;
    Level top;
    Listing listing;
    listing.lister = &lister_;
    listing.ahead = &readAhead_;
    listing.path = startPath;
    listing.readStart(start);
    metAgain(&listing);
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
      metAgain(next.get());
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
    return executor_.finish(counts_, names_, namePairs_);
  }

 private:
  bool stopped() { return pipeline_.stopping(); }

  bool renaming() const { return settings_.renameNames; }

  // With -r, a folder met again under another path (a bind mount) holds
  // what the renames before it made there.  Its listing, read ahead or
  // not, may have come before some of them: it is read once more when all
  // before it is done, so what it shows never depends on how far the
  // workers were.
  void metAgain(Listing* listing) {
    if (!renaming() || !listing->opened.ok() || listing->contents == nullptr)
      return;
    const FileIdentity id = listing->contents->folder->identity();
    if (id == FileIdentity() || met_.insert(id).second) return;
    pipeline_.drain();
    if (stopped()) return;
    listing->read();
  }

  // What the level of the subfolder `listing` of `level` needs for its
  // rename and its patch.
  void describeBelow(const Level& level, const Listing& listing, Level* below) {
    below->rel = joinRel(level.rel, listing.name);
    below->tree = level.tree;
    if (!renaming() || !renamedName(system_, settings_, listing.name,
                                    &below->newName, &namePairs_))
      return;
    below->renames = true;
    below->name = listing.name;
    // The folder that was listed is the one to rename, whatever holds its
    // name by then.
    if (listing.contents != nullptr && listing.contents->folder != nullptr) {
      below->identity = listing.contents->folder->identity();
    }
    below->parent = listing.parent;
    below->parentPrefix =
        listing.path.substr(0, listing.path.size() - listing.name.size());
    if (below->tree == nullptr && settings_.showDiff) {
      below->tree = std::make_shared<RenamedTree>();
      below->ownsTree = true;
    }
  }

  // A folder is renamed after everything below it, when all that was
  // printed before still names what is there.
  void renameFolder(Level* level) {
    if (!level->renames || stopped()) return;
    pipeline_.drain();
    if (stopped()) return;
    RenameResult result =
        names_.rename(*level->parent, level->parentPrefix, level->name,
                      level->newName, level->identity);
    if (result.failed) ++counts_.failed;
    if (result.renamed && level->tree != nullptr) {
      level->tree->folderRenamed(level->rel, level->newName);
    }
    if (level->ownsTree) appendExact(&result.lines, level->tree->patch());
    pipeline_.addText(result.lines);
  }

  // The step after a file's job: its rename, and its patch entry.
  InOrderStep afterFile(const Level& level, const Listing& listing,
                        size_t entry, bool last) {
    if (!renaming()) return nullptr;
    std::shared_ptr<ListedFolder> listed = listing.contents;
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
      const std::string& name = listed->entries[entry].name;
      std::string renamed;
      if (renames && !report->failed) {
        RenameResult result =
            names_.rename(*listed->folder, listed->prefix, name, newName,
                          listed->entries[entry].identity);
        report->lines += result.lines;
        if (result.failed) report->failed = true;
        if (result.renamed) renamed = newName;
      }
      if (!settings_.showDiff) return;
      if (tree != nullptr) {
        // A folder that the mask selects is no file to a patch.
        if (!listed->entries[entry].isFolder) {
          tree->addFile(joinRel(rel, name), renamed, report->hunks);
        }
      } else {
        appendExact(&report->lines,
                    patchOf(joinRel(rel, name),
                            joinRel(rel, renamed.empty() ? name : renamed),
                            report->hunks));
      }
    };
  }

  void failed(Status status, const std::string& path) {
    pipeline_.addText(outputOf(
        failedRecord(RecordType::kFolder,
                     Failure{status, system_.errorText(status)}, path, path)));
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
      for (size_t i = 0; i < listing->files.size(); ++i)
        lastJob[listing->files[i]] = i;
      if (level->tree != nullptr) addUnselected(*level, *listing, lastJob);
    }
    for (size_t i = 0; i < listing->files.size(); ++i) {
      if (stopped()) break;
      const size_t file = listing->files[i];
      pipeline_.addFile(
          listing->contents, file,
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
      if (!entries[e].isFile || entries[e].isFolder || jobs.count(e) != 0)
        continue;
      level.tree->addFile(joinRel(level.rel, entries[e].name), std::string(),
                          std::string());
    }
  }

  Platform& system_;
  const RunSettings& settings_;
  Executor& executor_;
  Pipeline& pipeline_;
  const Lister& lister_;
  ReadAhead& readAhead_;
  std::set<FileIdentity> met_;      // the folders entered so far
  NameChanges names_;               // used on the printing thread alone
  std::vector<uint8_t> namePairs_;  // the pairs that changed a name
  WalkCounts counts_;
};

}  // namespace

std::string shownFolder(const std::string& path, char separator) {
  return path.empty() ? std::string(1, separator) : path;
}

WalkCounts walkTree(Platform& system, Output& output, Folder& start,
                    const std::string& startPath, const NameList& mask,
                    const RunSettings& settings, const NameList* leftOut) {
  StartView from(system, settings, start);
  // The part of a path below the start folder begins after its separator.
  Executor executor(system, output, settings, startPath.size() + 1);
  Selection selection(system, mask, leftOut);
  Lister lister(system, selection, settings);
  // Idle workers open and list the folders ahead of the walker, in the
  // walk's own order; one worker leaves the listings to the walker.
  ReadAhead readAhead(system, executor.pipeline(), executor.workers() > 1);
  return Walk(system, settings, executor, lister, readAhead)
      .run(from.folder(), startPath);
}

}  // namespace tesvo
