#include "walk.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dry_run.h"
#include "mask.h"
#include "output_text.h"
#include "pipeline.h"
#include "rewrite.h"

namespace tesvo {

namespace {

// A subfolder opened and listed, ahead of the walk or on its turn.
struct Listing {
  std::shared_ptr<Folder> parent;
  std::string name;
  bool started = false;  // these three under the read-ahead's lock
  bool byHelper = false;
  bool ready = false;
  Status opened;
  Status listed;
  std::unique_ptr<Folder> folder;
  std::vector<FolderEntry> entries;

  void read() {
    opened = parent->openFolder(name, &folder);
    if (opened.ok()) listed = folder->list(&entries);
  }
};

// Opens and lists subfolders on helper threads, in the order the walk
// will want them, so that the walker seldom waits for the file system.
// What the walker sees is the same as if it did each itself on its turn.
class ReadAhead {
 public:
  ReadAhead(Platform& system, int helpers, int limit) : system_(system), limit_(limit) {
    for (int i = 0; i < helpers; ++i) threads_.emplace_back([this] { help(); });
  }

  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ending_ = true;
    }
    wanted_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // The subfolders of the folder just entered come before anything queued
  // earlier: the walk goes depth first.
  void queue(const std::vector<std::shared_ptr<Listing>>& listings) {
    if (threads_.empty() || listings.empty()) return;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      waiting_.insert(waiting_.begin(), listings.begin(), listings.end());
    }
    wanted_.notify_all();
  }

  // The listing read, by a helper (waiting for it) or here and now when no
  // helper has started it: the walker never waits for what nobody does.
  void take(Listing* listing) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!listing->started) {
      listing->started = true;
      hold.unlock();
      listing->read();
      return;
    }
    done_.wait(hold, [listing] { return listing->ready; });
    if (listing->byHelper) {
      --held_;
      hold.unlock();
      wanted_.notify_one();
    }
  }

 private:
  void help() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      wanted_.wait(hold, [this] { return ending_ || (!waiting_.empty() && held_ < limit_); });
      if (ending_) return;
      std::shared_ptr<Listing> listing = std::move(waiting_.front());
      waiting_.pop_front();
      if (listing->started) continue;
      // After a signal no folder is opened any more.
      if (system_.caughtSignal() != 0) continue;
      listing->started = true;
      listing->byHelper = true;
      ++held_;
      hold.unlock();
      listing->read();
      hold.lock();
      listing->ready = true;
      done_.notify_all();
    }
  }

  Platform& system_;
  const int limit_;  // listings read and not yet taken: open handles, memory
  std::mutex mutex_;
  std::condition_variable wanted_;  // helpers: work, room or the end
  std::condition_variable done_;    // the walker: a listing is ready
  std::deque<std::shared_ptr<Listing>> waiting_;
  int held_ = 0;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

// One folder on the way down: its handle, its path as shown, and the
// subfolders still to walk.
struct Level {
  // Shared with the jobs on its files, which may outlast the level.
  std::shared_ptr<Folder> folder;
  std::string path;
  std::vector<std::shared_ptr<Listing>> subfolders;
  size_t next = 0;
};

void printError(Platform& system, Status status, const std::string& path) {
  std::string line = system.errorText(status) + " : " + path;
  std::puts(line.c_str());
}


class Walk {
 public:
  Walk(Platform& system, const NameList& mask, const RunSettings& settings,
       const NameList* leftOut, Pipeline& pipeline, DryRunMemory* dryRun,
       ReadAhead& readAhead)
      : system_(system),
        mask_(mask),
        settings_(settings),
        leftOut_(leftOut),
        separator_(system.separator()),
        pipeline_(pipeline),
        dryRun_(dryRun),
        readAhead_(readAhead) {}

  WalkCounts run(Folder& start, const std::string& startPath) {
    // The levels are kept on the heap, not the call stack: no depth of the
    // tree is too deep for the walk itself.
    std::vector<Level> levels;
    Level top;
    // The caller holds the start folder for longer than the run.
    top.folder = std::shared_ptr<Folder>(std::shared_ptr<Folder>(), &start);
    top.path = startPath;
    std::vector<FolderEntry> entries;
    Status status = start.list(&entries);
    if (enter(&top, status, &entries)) levels.push_back(std::move(top));
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.next == level.subfolders.size() || stopped()) {
        levels.pop_back();
        continue;
      }
      std::shared_ptr<Listing> listing = std::move(level.subfolders[level.next++]);
      readAhead_.take(listing.get());
      Level below;
      below.path = level.path + separator_ + listing->name;
      if (!listing->opened.ok()) {
        failed(listing->opened, below.path);
        continue;
      }
      below.folder = std::move(listing->folder);
      Status listed = listing->listed;
      std::vector<FolderEntry> entries = std::move(listing->entries);
      listing.reset();
      if (enter(&below, listed, &entries)) levels.push_back(std::move(below));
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

  // Takes the level's listing, prints its lines, rewrites its files and
  // collects its subfolders; false when it could not be listed.
  bool enter(Level* level, Status status, std::vector<FolderEntry>* listed) {
    std::vector<FolderEntry>& entries = *listed;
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
      if (!entry.isFolder) continue;
      auto listing = std::make_shared<Listing>();
      listing->parent = level->folder;
      listing->name = std::move(entry.name);
      level->subfolders.push_back(std::move(listing));
    }
    readAhead_.queue(level->subfolders);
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
  ReadAhead& readAhead_;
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
  // One helper keeps the listings ahead of the walker, in the walk's own
  // order; more made the kernel's folder locks the bottleneck.  One worker
  // lists on the walker's thread alone.
  const int helpers = options.workers > 1 ? 1 : 0;
  ReadAhead readAhead(system, helpers, 64);
  return Walk(system, mask, settings, leftOut, pipeline, dryRun.get(), readAhead)
      .run(start, startPath);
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
