// The run's files on the ordered pool: the layer that knows files.
//
// The walker hands each file to this layer in the one-thread order; the
// pool's workers open and rewrite them, and every file's lines are printed
// in that order (see ordered_pool.h for what the pool keeps: the order, the
// memory budget, the turns for disk room, the retry alone, the stop), so
// the output is the same byte for byte for any number of workers.  Idle
// workers also take preparations (the listings the walker will want next)
// before any file: the walk itself is spread over the cores too.
//
// The result does not depend on the number of workers, even where the
// run's own holdings use up a limit:
//   - a job that fails for want of memory, handles or disk room, or finds
//     its file held, before anything is written, is run again once every
//     earlier job is done and no other job holds a file; only then is its
//     failure its line (so "busy" means another program);
//   - memory is counted as jobs take it and until their lines are
//     printed, in job order: only the earliest job unfinished may pass the
//     budget, and it then runs alone;
//   - a growing file reserves its disk room only after every earlier job
//     has reserved its own (unless the room left holds what all may take);
//   - the jobs in flight, the listings read ahead and the folders of
//     queued jobs are kept within the process's handle limit.
//
// Two jobs on one file (two patterns that select it, two names of it)
// never overlap and run in job order.  Where the listing tells a file's
// identity, a job does not even open its file while an earlier job on the
// same identity is in flight (an open can disturb another's hold: it shows
// as "somebody else opened it"); each such job wakes only the next one.
// Otherwise the identity is known only once the file is open, and an
// open takes the exclusive hold, so (the pool's claims keep these rules;
// this layer only opens, closes and asks):
//   - opens run in parallel, but a job goes on past its open only when
//     every earlier job has settled its own;
//   - a job whose open finds the file held waits until every earlier job
//     is done and no later one holds a file, then tries once more: only
//     when the file is still held (by another program) does it fail;
//   - a job whose open gives an identity that an earlier job still holds
//     (where the system's hold does not keep out this process) waits for
//     that job and opens again.
#ifndef TESVO_FILE_JOBS_H_
#define TESVO_FILE_JOBS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "job_control.h"
#include "ordered_pool.h"
#include "platform.h"
#include "scratch.h"

namespace tesvo {

// The work on one file; called from the worker threads, several at once.
class FileWork {
 public:
  virtual ~FileWork() = default;
  // The file `path` could not be opened.
  virtual void openFailed(const std::string& path, Status status,
                          JobReport* report) = 0;
  // Rewrites the open `file`, shown as `path`, with `scratch` as its read
  // buffer and `control` for its memory and its turn, and closes it.
  virtual void rewrite(std::unique_ptr<File> file, const std::string& path,
                       Scratch& scratch, JobControl& control,
                       JobReport* report) = 0;
};

// An open folder and its listing, shared by the jobs on its files: the
// names and the path are not copied for each, and whichever thread ends
// the last job frees them.
struct ListedFolder {
  std::shared_ptr<Folder> folder;
  std::string prefix;  // the folder's path as shown, with a separator
  std::vector<FolderEntry> entries;
};

struct FileJobsOptions {
  int workers = 1;
  // Results of preparations that may wait for the walker at once (each
  // may hold a folder open).
  int preparedLimit = 64;
  // The memory the files in flight hold (read buffers, new contents,
  // diffs) and the lines not yet printed, together.
  uint64_t budget = uint64_t{256} << 20;
  // The handles the process may hold at once (0: no limit).
  uint64_t handleLimit = 0;
  // The most disk room a file of `size` bytes may take in addition when
  // rewritten; without it, any.
  std::function<uint64_t(uint64_t size)> mostGrowth;
};

// The pool's bounds that keep the run within `handleLimit` handles (0: no
// limit): a quarter of them for the folders of queued jobs, a quarter for
// the listings read ahead, half for the jobs in flight.
PoolOptions poolOptionsFor(const FileJobsOptions& options);

class FileJobs : private PoolRunner {
 public:
  // `print` receives the output, in order, always on the walker's thread.
  FileJobs(Platform& system, FileWork& work, const FileJobsOptions& options,
           std::function<void(const std::string&)> print);
  ~FileJobs() override;
  FileJobs(const FileJobs&) = delete;
  FileJobs& operator=(const FileJobs&) = delete;

  // The walker's side: one thread, in walk order (see OrderedPool).
  void addText(const std::string& text) { pool_->addText(text); }
  // The file `entry` of `listed`, with the size and the identity (all
  // zero where not told) that the listing saw.  The listing and its
  // folder stay while a job needs them.
  // `after`, when given, runs in job order before the file's lines print.
  void addFile(const std::shared_ptr<const ListedFolder>& listed, size_t entry,
               InOrderStep after = nullptr);
  void handOver() { pool_->handOver(); }
  void addPreparations(const std::vector<std::shared_ptr<Preparation>>& work) {
    pool_->addPreparations(work);
  }
  void preparationTaken() { pool_->preparationTaken(); }
  // The walker could not open or list a folder for want of handles or
  // memory: waits until no job is in flight and no listing is being read.
  bool awaitOthers() { return pool_->awaitOthers(); }
  bool stopping() { return pool_->stopping(); }
  void drain() { pool_->drain(); }
  // After a signal the output is a prefix of the whole run's.
  void finish() { pool_->finish(); }

  int32_t replacedCount() const { return pool_->replacedCount(); }
  int32_t failedCount() const { return pool_->failedCount(); }
  const std::vector<uint8_t>& foundPairs() const { return pool_->foundPairs(); }

 private:
  struct FileJob;
  class Control;
  // What became of a job's open.
  enum class Opened { kOpen, kFailed, kLeft };

  void attempt(PoolJob& job, size_t worker) override;
  void runsAlone(PoolJob&) override { spares_->clear(); }

  // The job runs alone: the other workers' buffers are given back.
  void releaseOthers(size_t worker);
  Opened openListed(FileJob& job, std::unique_ptr<File>* file, Status* status);
  Opened openSettled(FileJob& job, std::unique_ptr<File>* file, Status* status);

  Platform& system_;
  FileWork& work_;
  // Before the workers' buffers: theirs go back to it as they end.
  std::unique_ptr<SpareBlocks> spares_;
  // Each worker's read buffer (one for the walker, where it does the files).
  std::vector<std::unique_ptr<Scratch>> scratch_;

  // Last: its workers call back into the members above.
  std::unique_ptr<OrderedPool> pool_;
};

}  // namespace tesvo

#endif  // TESVO_FILE_JOBS_H_
