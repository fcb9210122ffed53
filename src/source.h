// What both sources of the run's items (the walk and a file list) share:
// the items they yield in run order, what they hand them to, and the work
// that idle workers do ahead of them.  A source only produces: what the
// run makes of each item (the jobs, the lines, the renames, the counts)
// is the run's (run_items.h).
#ifndef TESVO_SOURCE_H_
#define TESVO_SOURCE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_jobs.h"
#include "platform.h"
#include "selection.h"

namespace tesvo {

// A folder of the walk as read: opened and listed, or why not, with what
// the run chose of its listing.
struct FolderItem {
  std::string name;  // its name in its parent; empty for the start folder
  std::string path;  // as shown, with no trailing separator
  // The folder it was opened from; none for the start folder.
  std::shared_ptr<Folder> parent;
  Status opened;
  Status listed;
  std::shared_ptr<ListedFolder> contents;  // once opened
  // Chosen by the run (ItemChoice::chooseListing): the folder's lines (its
  // own, the skips) and the entries to work on, in hand-over order.
  std::string lines;
  std::vector<size_t> files;

  bool entered() const { return opened.ok() && listed.ok(); }
};

// What the run makes of what a source reads, asked on the thread that
// reads it: an idle worker ahead of the source, or the source on its
// turn.  Used by several threads at once.
class ItemChoice {
 public:
  virtual ~ItemChoice() = default;
  // The walk's: drops the left-out names from `folder`'s listing and fills
  // in its lines and the files to work on.
  virtual void chooseListing(FolderItem* folder) const = 0;
  // A list's: how many times the path below the start folder with the
  // components `parts` is worked on; a path chosen none is not reached.
  virtual int32_t timesListed(const std::vector<std::string>& parts) const = 0;
  // What one selection of the reached `entry`, shown as `path`, gives.
  virtual Choice chooseListed(const FolderEntry& entry,
                              const std::string& path) const = 0;
};

// Where a source hands its items, one at a time in run order, on the
// source's thread.
class ItemSink {
 public:
  virtual ~ItemSink() = default;

  // The walk's: a folder read.  Entered (listed), it stays the current
  // folder until its folderDone; its subfolders come before that.
  virtual void folder(const FolderItem& folder) = 0;
  // Everything below the current folder is done: its parent is current
  // again.
  virtual void folderDone() = 0;

  // A list's: a skip line the run chose for a listed path.
  virtual void listedLine(const std::string& line) = 0;
  // A listed path that leads outside the start folder (or through a
  // link), as listed.
  virtual void listedOutside(const std::string& listed) = 0;
  // A listed path, shown as `path`, that could not be reached.
  virtual void listedFailed(Status status, const std::string& path) = 0;
  // The entry `entry` of `folder` reached, to work on `times` times.
  virtual void listedEntry(const std::shared_ptr<ListedFolder>& folder,
                           size_t entry, int32_t times) = 0;

  // What was handed so far goes to the workers.
  virtual void handOver() = 0;
};

// How the folder `path` is shown: the root, whose path is empty once its
// separator is dropped, as the separator itself.
std::string shownFolder(const std::string& path, char separator);

class ReadAhead;

// Work that idle workers may do ahead of the source (opening and listing a
// folder, reaching a part of a file list), or the source itself on its
// turn.
class Prepared : public Preparation {
 public:
  // Does the work from the beginning, dropping what an earlier try left.
  virtual void read() = 0;
  // Whether the work failed for want of handles or memory, which the
  // run's other jobs may hold.
  virtual bool shortOfRoom() const = 0;

  bool prepare() override;

 private:
  friend class ReadAhead;
  ReadAhead* ahead_ = nullptr;
  std::atomic<bool> started_{false};
  bool ready_ = false;  // under the read-ahead's lock
};

// Where the source meets the pool: the work that workers do ahead of it,
// and whether the run goes on.  What the source takes is the same as if
// it did each itself on its turn.
class ReadAhead {
 public:
  // With `ahead`, the pool's idle workers do the work queued.
  ReadAhead(Platform& system, FileJobs& fileJobs, bool ahead)
      : system_(system), fileJobs_(fileJobs), ahead_(ahead) {}

  bool ahead() const { return ahead_; }
  // Whether the run is stopping (a signal): the source yields nothing
  // more.
  bool stopping() { return fileJobs_.stopping(); }
  // Waits until everything handed over so far is done.
  void drain() { fileJobs_.drain(); }

  // Makes `work` this read-ahead's, and queues it for the workers.
  void queue(const std::vector<std::shared_ptr<Prepared>>& work);

  // A worker's side: true when it did the work, whose result now waits.
  bool prepare(Prepared* work);

  // The source's side: the work done, by a worker (waiting for it) or
  // here and now when nobody has begun it; done once more, when the
  // others are done, if it was short of room.
  void take(Prepared* work);

 private:
  Platform& system_;
  FileJobs& fileJobs_;
  const bool ahead_;
  std::mutex mutex_;
  std::condition_variable done_;
  const Prepared* waiting_ = nullptr;  // what the source waits for
};

}  // namespace tesvo

#endif  // TESVO_SOURCE_H_
