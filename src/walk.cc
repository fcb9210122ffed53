#include "walk.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "dry_run.h"
#include "mask.h"
#include "output_text.h"
#include "pipeline.h"
#include "rewrite.h"

namespace tesvo {

namespace {

// One folder on the way down: its handle, its path as shown, and the
// subfolders still to walk.
struct Level {
  // Shared with the jobs on its files, which may outlast the level.
  std::shared_ptr<Folder> folder;
  std::string path;
  std::vector<std::string> subfolders;
  size_t next = 0;
};

void printError(Platform& system, Status status, const std::string& path) {
  std::string line = system.errorText(status) + " : " + path;
  std::puts(line.c_str());
}


class Walk {
 public:
  Walk(Platform& system, const NameList& mask, const RunSettings& settings,
       const NameList* leftOut, Pipeline& pipeline, DryRunMemory* dryRun)
      : system_(system),
        mask_(mask),
        settings_(settings),
        leftOut_(leftOut),
        separator_(system.separator()),
        pipeline_(pipeline),
        dryRun_(dryRun) {}

  WalkCounts run(Folder& start, const std::string& startPath) {
    // The levels are kept on the heap, not the call stack: no depth of the
    // tree is too deep for the walk itself.
    std::vector<Level> levels;
    Level top;
    // The caller holds the start folder for longer than the run.
    top.folder = std::shared_ptr<Folder>(std::shared_ptr<Folder>(), &start);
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
      std::unique_ptr<Folder> opened;
      Status status = level.folder->openFolder(level.subfolders[level.next++], &opened);
      if (!status.ok()) {
        failed(status, below.path);
        continue;
      }
      below.folder = std::move(opened);
      if (enter(&below)) levels.push_back(std::move(below));
    }
    pipeline_.finish();
    counts_.replaced += pipeline_.replacedCount();
    counts_.failed += pipeline_.failedCount();
    return counts_;
  }

 private:
  bool stopped() { return pipeline_.stopping(); }

  // Lines are composed without a fixed buffer, so a name or path of any
  // length is shown whole.
  void printLine(const std::string& line) { pipeline_.addText(line + '\n'); }

  void failed(Status status, const std::string& path) {
    printLine(system_.errorText(status) + " : " + path);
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
    std::vector<const FolderEntry*> files;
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
            files.push_back(&entry);
          }
        } else if (!entry.isFolder) {
          printLine("skip file by attribute : " + shownName(*level, entry.name));
        }
      }
    }

    if (dryRun_ != nullptr) expectRepeats(*level, files);
    for (const FolderEntry* file : files) {
      if (stopped()) break;
      pipeline_.addFile(level->folder, *file, level->path + separator_ + file->name);
    }
    pipeline_.handOver();

    for (FolderEntry& entry : entries) {
      if (entry.isFolder) level->subfolders.push_back(std::move(entry.name));
    }
    return true;
  }

  // Tells the dry run which files of the folder are handed over more than
  // once, so that it keeps what they would hold between their jobs.
  void expectRepeats(const Level& level, const std::vector<const FolderEntry*>& files) {
    if (mask_.count < 2) return;
    std::map<const FolderEntry*, uint32_t> times;
    for (const FolderEntry* file : files) ++times[file];
    for (const auto& entry : times) {
      if (entry.second > 1) {
        dryRun_->expect(level.path + separator_ + entry.first->name, entry.second);
      }
    }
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
  Pipeline& pipeline_;
  DryRunMemory* const dryRun_;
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
  // What a dry run keeps of files handed over again; nothing in a real run.
  std::unique_ptr<DryRunMemory> dryRun;
  if (settings.dryRun != 0) dryRun = std::make_unique<DryRunMemory>();
  // The part of a path below the start folder begins after its separator.
  RewriteWork work(system, settings, startPath.size() + 1, dryRun.get());
  PipelineOptions options;
  options.workers = settings.jobs > 0 ? settings.jobs : system.processorCount();
  Pipeline pipeline(system, work, options,
                    [&system](const std::string& text) { writeText(system, text); });
  return Walk(system, mask, settings, leftOut, pipeline, dryRun.get()).run(start, startPath);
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
