#include "walk.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "mask.h"
#include "rewrite.h"

namespace tesvo {

namespace {

// One folder on the way down: its handle, its path as shown, and the
// subfolders still to walk.
struct Level {
  std::unique_ptr<Folder> owned;  // all but the start, which the caller holds
  Folder* folder = nullptr;
  std::string path;
  std::vector<std::string> subfolders;
  size_t next = 0;
};

// Lines are composed without a fixed buffer, so a name or path of any
// length is shown whole.
void printLine(const std::string& line) { std::puts(line.c_str()); }

void printError(Platform& system, Status status, const std::string& path) {
  printLine(system.errorText(status) + " : " + path);
}

class Walk {
 public:
  Walk(Platform& system, const NameList& mask, const RunSettings& settings,
       const NameList* leftOut)
      : system_(system), mask_(mask), settings_(settings), leftOut_(leftOut),
        separator_(system.separator()) {}

  WalkCounts run(Folder& start, const std::string& startPath) {
    // The levels are kept on the heap, not the call stack: no depth of the
    // tree is too deep for the walk itself.
    std::vector<Level> levels;
    Level top;
    top.folder = &start;
    top.path = startPath;
    if (enter(&top)) levels.push_back(std::move(top));
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.next == level.subfolders.size() || stopped()) {
        levels.pop_back();
        continue;
      }
      Level below;
      below.path = level.path + separator_ + level.subfolders[level.next];
      Status status = level.folder->openFolder(level.subfolders[level.next++], &below.owned);
      if (!status.ok()) {
        failed(status, below.path);
        continue;
      }
      below.folder = below.owned.get();
      if (enter(&below)) levels.push_back(std::move(below));
    }
    return counts_;
  }

 private:
  bool stopped() { return system_.caughtSignal() != 0; }

  void failed(Status status, const std::string& path) {
    printError(system_, status, path);
    ++counts_.failed;
  }

  // Lists the level's folder, prints its lines, rewrites its files and
  // collects its subfolders; false when it could not be listed.
  bool enter(Level* level) {
    Folder& folder = *level->folder;
    std::vector<FolderEntry> entries;
    Status status = folder.list(&entries);
    if (!status.ok()) {
      failed(status, level->path);
      return false;
    }
    if (leftOut_ != nullptr) removeLeftOut(system_, *leftOut_, &entries);
    if (settings_.quiet == 0) printLine(level->path);

    // Every pattern in mask order, each over the whole listing: a file
    // that two patterns match is handed over twice.
    std::vector<const std::string*> files;
    for (int32_t i = 0; i < mask_.count; ++i) {
      const std::string pattern = mask_.names[i];
      for (const FolderEntry& entry : entries) {
        if (!system_.nameMatches(pattern, entry.name)) continue;
        // The file check comes first: an entry that is both a folder and
        // a candidate file is handed to the rewrite too.
        if (entry.isFile) {
          if (entry.size > UINT32_MAX) {
            printLine("skip too large file : " + shownName(*level, entry.name));
          } else {
            files.push_back(&entry.name);
          }
        } else if (!entry.isFolder) {
          printLine("skip file by attribute : " + shownName(*level, entry.name));
        }
      }
    }

    for (const std::string* name : files) {
      if (stopped()) break;
      RewriteOutcome outcome =
          rewriteFile(system_, folder, *name, level->path + separator_ + *name, settings_);
      std::fputs(outcome.lines.c_str(), stdout);
      if (outcome.result == RewriteOutcome::kReplaced) ++counts_.replaced;
      if (outcome.result == RewriteOutcome::kFailed) ++counts_.failed;
    }

    for (FolderEntry& entry : entries) {
      if (entry.isFolder) level->subfolders.push_back(std::move(entry.name));
    }
    return true;
  }

  // Quiet runs print no folder lines: their skip lines carry the path.
  std::string shownName(const Level& level, const std::string& name) const {
    return settings_.quiet != 0 ? level.path + separator_ + name : name;
  }

  Platform& system_;
  const NameList& mask_;
  const RunSettings& settings_;
  const NameList* leftOut_;
  const char separator_;
  WalkCounts counts_;
};

}  // namespace

bool isLeftOut(Platform& system, const NameList& leftOut, const std::string& name) {
  for (int32_t i = 0; i < leftOut.count; ++i) {
    if (system.nameMatches(leftOut.names[i], name)) return true;
  }
  return false;
}

void removeLeftOut(Platform& system, const NameList& leftOut,
                   std::vector<FolderEntry>* entries) {
  if (leftOut.count == 0) return;
  entries->erase(std::remove_if(entries->begin(), entries->end(),
                                [&](const FolderEntry& entry) {
                                  return isLeftOut(system, leftOut, entry.name);
                                }),
                 entries->end());
}

WalkCounts walkTree(Platform& system, Folder& start, const std::string& startPath,
                    const NameList& mask, const RunSettings& settings,
                    const NameList* leftOut) {
  return Walk(system, mask, settings, leftOut).run(start, startPath);
}

void walkFolder(const std::string& folderPath) {
  Platform& system = platform();
  std::unique_ptr<Folder> start;
  Status status = system.openStart(folderPath, &start);
  if (!status.ok()) {
    printError(system, status, folderPath);
    ++runSettings.failedCount;
    return;
  }
  WalkCounts counts =
      walkTree(system, *start, folderPath, maskList, runSettings, &leftOutList);
  runSettings.replacedCount += counts.replaced;
  runSettings.failedCount += counts.failed;
}

}  // namespace tesvo
