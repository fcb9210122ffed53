#include "pipeline.h"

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

PoolOptions poolOptionsFor(const PipelineOptions& options) {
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

struct Pipeline::FileJob : PoolJob {
  std::shared_ptr<const ListedFolder> folder;
  size_t entry = 0;
  FileIdentity listed;
  bool listedKnown = false;
  // Its open is settled: holding the file, or failed.  Set without the
  // lock on the common way.
  std::atomic<bool> settled{false};
  bool holding = false;     // counted in the pool's holders
  bool registered = false;  // in held_
  FileIdentity heldIdentity;

  const std::string& name() const { return folder->entries[entry].name; }
};

// What one job is given while it runs; used by its worker alone.
class Pipeline::Control : public JobControl {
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

Pipeline::Pipeline(Platform& system, FileWork& work,
                   const PipelineOptions& options,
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

Pipeline::~Pipeline() { pool_->finish(); }

void Pipeline::addFile(const std::shared_ptr<const ListedFolder>& listed,
                       size_t entry, InOrderStep after) {
  auto job = std::make_unique<FileJob>();
  const FolderEntry& file = listed->entries[entry];
  job->listed = file.identity;
  job->listedKnown = file.identity != FileIdentity();
  job->size = file.size;
  job->group = listed.get();
  job->folder = listed;
  job->entry = entry;
  job->after = std::move(after);
  pool_->add(std::move(job));
}

void Pipeline::taken(PoolJob& poolJob) {
  FileJob& job = static_cast<FileJob&>(poolJob);
  if (job.listedKnown) {
    // Joined in job order: the chain on its identity is the order of the
    // jobs on it.
    chains_.join(job.listed, job.number());
  } else {
    // A job that can tell its file only once it is open may hold the
    // file an earlier job needs.
    hold(job);
  }
}

void Pipeline::begin(PoolJob& poolJob, Lock& lock) {
  FileJob& job = static_cast<FileJob&>(poolJob);
  if (!job.listedKnown || chains_.atFront(job.listed, job.number())) return;
  pool_->flushWakes();
  chains_.awaitTurn(lock, job.listed, job.number());
}

void Pipeline::unregister(FileJob& job) {
  if (!job.registered) return;
  job.registered = false;
  for (auto& entry : held_) {
    if (entry.first != job.heldIdentity || entry.second != job.number())
      continue;
    entry = held_.back();
    held_.pop_back();
    return;
  }
}

void Pipeline::retrying(PoolJob& job) {
  unregister(static_cast<FileJob&>(job));
}

void Pipeline::finished(PoolJob& poolJob) {
  FileJob& job = static_cast<FileJob&>(poolJob);
  unregister(job);
  if (job.listedKnown) chains_.leave(job.listed, job.number());
}

// Whether an open that failed may pass once the run's other jobs are done.
static bool retryableOpen(Status status) {
  return status.is(StatusKind::kBusy) || status.is(StatusKind::kOutOfMemory) ||
         status.is(StatusKind::kOutOfHandles);
}

void Pipeline::attempt(PoolJob& poolJob, size_t worker) {
  FileJob& job = static_cast<FileJob&>(poolJob);
  RetryAlone& alone = pool_->alone();
  Control control(*pool_, job);
  Scratch& scratch = *scratch_[worker];
  std::unique_ptr<File> file;
  Status status;
  bool opened = false;
  bool stepBack = false;
  if (job.listedKnown) alone.holdFiles(job.number());
  if (job.alone()) {
    // No other job holds anything now, nor starts: their kept buffers and
    // the spare ones go, so that the file has what it would have with one
    // worker.
    for (size_t i = 0; i < scratch_.size(); ++i) {
      if (i != worker) scratch_[i]->release();
    }
    spares_->clear();
    system_.returnFreedMemory();
  }
  try {
    if (job.listedKnown) {
      // The common way: no lock from taking the job to finishing it.  A
      // file that changed since its listing fails its read as "busy" and
      // is opened again alone, asking the system for all.
      Folder& folder = *job.folder->folder;
      const FolderEntry& entry = job.folder->entries[job.entry];
      status = job.alone() ? folder.reopenListed(entry, &file)
                           : folder.openListed(entry, &file);
      settle(job);
      opened = status.ok();
    } else {
      // Its waits depend on the jobs before it: counted only once open,
      // and then it leaves its file to a job that now runs alone.
      {
        Lock lock(pool_->mutex());
        opened = openSettled(lock, job, &file, &status);
        // Under the same lock as its settling: never seen holding neither.
        alone.addFileHold();
      }
      if (opened && alone.givesWay(job.number())) {
        file.reset();
        opened = false;
        stepBack = true;
      }
    }
    // Its turn for disk room goes by the content as it is now, which may
    // have grown since the listing.
    if (opened) {
      pool_->resized(job, file->size());
      control.begin();
    }
    const std::string path = job.folder->prefix + job.name();
    if (opened) {
      work_.rewrite(std::move(file), path, scratch, control, &job.report);
      scratch.trim();
    } else if (stepBack) {
      job.report.retry = true;
    } else if (control.mayRetry() && retryableOpen(status) &&
               (job.listedKnown || !status.is(StatusKind::kBusy))) {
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
  alone.releaseFiles();
  if (!job.report.retry) job.folder.reset();
}

void Pipeline::settle(FileJob& job) {
  job.settled.store(true);
  // First the mark, then the look for waiters; a waiter counts itself in
  // first and then looks at the marks: one of the two sees the other.
  if (pool_->changeAwaited()) {
    Lock lock(pool_->mutex());
    pool_->notifyChange();
  }
}

void Pipeline::hold(FileJob& job) {
  if (job.holding) return;
  job.holding = true;
  pool_->alone().hold();
}

void Pipeline::release(FileJob& job) {
  if (!job.holding) return;
  job.holding = false;
  pool_->alone().release();
}

bool Pipeline::settledBefore(uint64_t number) {
  // Kept up only when somebody waits on it; printed jobs are done.
  settledFront_ = std::max(settledFront_, pool_->printFront());
  while (settledFront_ < pool_->takenEnd() &&
         static_cast<FileJob&>(pool_->jobAt(settledFront_)).settled) {
    ++settledFront_;
  }
  return settledFront_ >= number;
}

bool Pipeline::openSettled(Lock& lock, FileJob& job,
                           std::unique_ptr<File>* file, Status* status) {
  OrderedPool& pool = *pool_;
  RetryAlone& alone = pool.alone();
  const uint64_t number = job.number();
  bool retried = false;
  // Closes the file, which may be the one an earlier job needs, and waits
  // until `ready` holds before the next open.
  auto giveBack = [&](const std::function<bool()>& ready) {
    lock.unlock();
    file->reset();
    lock.lock();
    release(job);
    pool.notifyChange();
    pool.awaitChange(lock, ready);
    hold(job);
  };
  auto settled = [&](bool holding) {
    release(job);
    job.settled.store(true);
    if (retried) {
      retryPending_ = false;
      pool.wakeTakers();
    }
    pool.notifyChange();
    return holding;
  };
  for (;;) {
    lock.unlock();
    *status = job.folder->folder->openFile(job.name(), file);
    lock.lock();
    if (status->ok()) {
      // An earlier job that tries again, or runs alone, wants this file
      // or this job's handles: they are given back first.
      auto earlierRetry = [&] {
        return (retryPending_ && retryJob_ < number) || alone.alone() < number;
      };
      pool.awaitChange(lock,
                       [&] { return settledBefore(number) || earlierRetry(); });
      if (earlierRetry()) {
        giveBack([&] { return !earlierRetry(); });
        continue;
      }
      const FileIdentity identity = (*file)->identity();
      const uint64_t* holder = nullptr;
      for (const auto& entry : held_) {
        if (entry.first == identity) {
          holder = &entry.second;
          break;
        }
      }
      if (holder != nullptr) {
        // The system let this process open a file that an earlier job
        // still holds: wait for that job.
        const uint64_t other = *holder;
        giveBack([&] { return pool.isDone(other); });
        continue;
      }
      held_.emplace_back(identity, number);
      job.heldIdentity = identity;
      job.registered = true;
      return settled(true);
    }
    if (status->is(StatusKind::kBusy) && !retried) {
      // Held: perhaps by another job of this run, earlier or later.  Once
      // every earlier job is done and no later one holds a file, a second
      // open tells whether another program holds it.
      release(job);
      pool.notifyChange();
      pool.awaitChange(lock,
                       [&] { return settledBefore(number) && !retryPending_; });
      retryPending_ = true;
      retryJob_ = number;
      pool.notifyChange();
      pool.awaitChange(lock, [&] {
        return pool.doneBefore(number) && alone.holders() == 0;
      });
      hold(job);
      retried = true;
      continue;
    }
    return settled(false);
  }
}

}  // namespace tesvo
