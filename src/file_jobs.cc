#include "file_jobs.h"

#include <algorithm>
#include <new>
#include <utility>

namespace tesvo {

namespace {

// The folders of queued jobs: their number bounds the descriptors held
// for the queue.
constexpr size_t kMaxQueuedFolders = 64;
// Handles kept out of the share of the pool: the standard three, the start
// folder and the folders the walker is in, the list.
constexpr uint64_t kHandlesKept = 24;
// Handles one job may hold at once: its folder, the file, the watch on it
// and two while it looks for other programs that have it open.
constexpr uint64_t kHandlesPerJob = 5;
// A worker's stack: its deepest call (a listing, a rewrite, the look for
// other openers) keeps at most some tens of KiB there; every larger
// buffer is on the heap, counted in the budget.
constexpr size_t kWorkerStack = 256 << 10;

}  // namespace

PoolOptions poolOptionsFor(const FileJobsOptions& options) {
  PoolOptions pool;
  pool.workers = std::max(1, options.workers);
  pool.preparedLimit = options.preparedLimit;
  pool.budget = options.budget;
  pool.mostGrowth = options.mostGrowth;
  pool.queuedGroupLimit = kMaxQueuedFolders;
  pool.runningLimit = static_cast<uint64_t>(pool.workers);
  if (options.handleLimit > 0) {
    const uint64_t usable = options.handleLimit > kHandlesKept + 8
                                ? options.handleLimit - kHandlesKept
                                : 8;
    pool.runningLimit = std::max<uint64_t>(
        1, std::min(pool.runningLimit, usable / 2 / kHandlesPerJob));
    pool.queuedGroupLimit = static_cast<size_t>(std::max<uint64_t>(
        1, std::min<uint64_t>(kMaxQueuedFolders, usable / 4)));
    pool.preparedLimit = static_cast<int>(std::min<uint64_t>(
        static_cast<uint64_t>(std::max(0, pool.preparedLimit)),
        std::max<uint64_t>(1, usable / 8)));
  }
  return pool;
}

struct FileJobs::FileJob : PoolJob {
  std::shared_ptr<const ListedFolder> folder;
  size_t entry = 0;

  const std::string& name() const { return folder->entries[entry].name; }
};

// What one job is given while it runs; used by its worker alone.
class FileJobs::Control : public JobControl {
 public:
  Control(OrderedPool& pool, PoolJob& job)
      : pool_(pool), job_(job), aloneFromStart_(job.alone()) {}
  bool take(uint64_t bytes) override {
    used_ += bytes;
    if (used_ <= job_.reserved() || pool_.grow(job_, used_)) return true;
    used_ -= bytes;
    return false;
  }
  void giveBack(uint64_t bytes) override { used_ -= std::min(bytes, used_); }
  bool awaitReserveTurn(uint64_t roomLeft) override {
    return pool_.awaitTurn(job_, roomLeft);
  }
  void passReserveTurn() override { pool_.passTurn(job_); }
  // A job that came to run alone part way (it needed more than the
  // budget) still had the others' buffers beside it: once more, alone from
  // the start.
  bool mayRetry() const override { return !aloneFromStart_; }
  // A try starts holding nothing of its own.
  void begin() { used_ = 0; }

 private:
  OrderedPool& pool_;
  PoolJob& job_;
  const bool aloneFromStart_;
  uint64_t used_ = 0;
};

FileJobs::FileJobs(Platform& system, FileWork& work,
                   const FileJobsOptions& options,
                   std::function<void(const std::string&)> print)
    : system_(system), work_(work) {
  PoolOptions pool = poolOptionsFor(options);
  pool.stopRequested = [&system] { return system.caughtSignal() != 0; };
  pool.startThread = [&system](std::function<void()> work,
                               std::unique_ptr<Thread>* thread) {
    return system.startThread(std::move(work), kWorkerStack, thread);
  };
  // The buffers first: the workers start with the pool.
  const ByteBudget shares(pool.budget, pool.workers);
  spares_ =
      std::make_unique<SpareBlocks>(static_cast<size_t>(shares.spareShare()));
  for (int i = 0; i < pool.workers; ++i) {
    scratch_.push_back(
        std::make_unique<Scratch>(system_, shares.keepLimit(), spares_.get()));
  }
  PoolRunner& runner = *this;
  pool_ = std::make_unique<OrderedPool>(runner, pool, std::move(print));
}

FileJobs::~FileJobs() { pool_->finish(); }

void FileJobs::addFile(const std::shared_ptr<const ListedFolder>& listed,
                       size_t entry, InOrderStep after) {
  auto job = std::make_unique<FileJob>();
  const FolderEntry& file = listed->entries[entry];
  // Where the listing told no identity, the open tells it.
  job->identity = file.identity;
  job->learnsIdentity = file.identity == FileIdentity();
  job->size = file.size;
  job->group = listed.get();
  job->folder = listed;
  job->entry = entry;
  job->after = std::move(after);
  pool_->add(std::move(job));
}

namespace {

// Whether an open that failed may pass once the run's other jobs are done.
bool retryableOpen(Status status) {
  return status.is(StatusKind::kBusy) || status.is(StatusKind::kOutOfMemory) ||
         status.is(StatusKind::kOutOfHandles);
}

}  // namespace

void FileJobs::attempt(PoolJob& poolJob, size_t worker) {
  FileJob& job = static_cast<FileJob&>(poolJob);
  Control control(*pool_, job);
  Scratch& scratch = *scratch_[worker];
  std::unique_ptr<File> file;
  Status status;
  if (job.alone()) releaseOthers(worker);
  try {
    const Opened opened = job.learnsIdentity ? openSettled(job, &file, &status)
                                             : openListed(job, &file, &status);
    const std::string path = job.folder->prefix + job.name();
    if (opened == Opened::kOpen) {
      // Its turn for disk room goes by the content as it is now, which
      // may have grown since the listing.
      pool_->resized(job, file->size());
      control.begin();
      work_.rewrite(std::move(file), path, scratch, control, &job.report);
      scratch.trim();
    } else if (opened == Opened::kLeft) {
      job.report.retry = true;
    } else if (control.mayRetry() && retryableOpen(status) &&
               (!job.learnsIdentity || !status.is(StatusKind::kBusy))) {
      // (A busy file has had its second try in openSettled already.)
      job.report.retry = true;
    } else {
      work_.openFailed(path, status, &job.report);
    }
  } catch (const std::bad_alloc&) {
    // Never while the file is written: nothing of it was changed.
    file.reset();
    job.report = JobReport();
    job.report.retry = control.mayRetry();
    job.report.failed = true;
  }
  if (!job.report.retry) job.folder.reset();
}

void FileJobs::releaseOthers(size_t worker) {
  // No other job holds anything now, nor starts: their kept buffers and
  // the spare ones go, so that the file has what it would have with one
  // worker.
  for (size_t i = 0; i < scratch_.size(); ++i) {
    if (i != worker) scratch_[i]->release();
  }
  spares_->clear();
  system_.returnFreedMemory();
}

FileJobs::Opened FileJobs::openListed(FileJob& job, std::unique_ptr<File>* file,
                                      Status* status) {
  // The common way: no lock from taking the job to finishing it.  A file
  // that changed since its listing fails its read as "busy" and is opened
  // again alone, asking the system for all.
  Folder& folder = *job.folder->folder;
  const FolderEntry& entry = job.folder->entries[job.entry];
  *status = job.alone() ? folder.reopenListed(entry, file)
                        : folder.openListed(entry, file);
  pool_->settle(job);
  return status->ok() ? Opened::kOpen : Opened::kFailed;
}

FileJobs::Opened FileJobs::openSettled(FileJob& job,
                                       std::unique_ptr<File>* file,
                                       Status* status) {
  // Its waits depend on the jobs before it (see OrderedPool::claim).
  bool secondTry = false;
  for (;;) {
    *status = job.folder->folder->openFile(job.name(), file);
    if (status->ok()) {
      const OrderedPool::Claim claim = pool_->claim(job, (*file)->identity());
      if (claim == OrderedPool::Claim::kHeld) return Opened::kOpen;
      // It may be the file an earlier job needs.
      file->reset();
      if (claim == OrderedPool::Claim::kLeave) return Opened::kLeft;
      pool_->awaitReopen(job);
      continue;
    }
    if (status->is(StatusKind::kBusy) && !secondTry) {
      // Held: perhaps by another job of this run, earlier or later.  A
      // second open, once none of them holds a file, tells whether
      // another program holds it.
      pool_->awaitSecondOpen(job);
      secondTry = true;
      continue;
    }
    pool_->settleFailed(job);
    return Opened::kFailed;
  }
}

}  // namespace tesvo
