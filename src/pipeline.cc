#include "pipeline.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <system_error>
#include <utility>

namespace tesvo {

void addFoundPairs(const std::vector<uint32_t>& pairs, std::vector<uint8_t>* found) {
  for (uint32_t pair : pairs) {
    if (found->size() <= pair) found->resize(pair + 1, 0);
    (*found)[pair] = 1;
  }
}

namespace {

// Room for the guard bytes around a content (at most 256).
constexpr uint64_t kGuardRoom = 512;
// How far the walker may run ahead of the workers: jobs not yet taken, and
// the folders they keep open.
constexpr uint64_t kMaxQueuedJobs = 4096;
constexpr size_t kMaxQueuedFolders = 64;
// Files handed over to the workers at once.
constexpr size_t kBatch = 64;
// Handles kept out of the share of the pool: the standard three, the start
// folder and the folders the walker is in, the list.
constexpr uint64_t kHandlesKept = 24;
// Handles one job may hold at once: its folder, the file, the watch on it
// and two while it looks for other programs that have it open.
constexpr uint64_t kHandlesPerJob = 5;
// Read buffers from this size on are worth large pages.
constexpr size_t kLargeBlock = size_t{2} << 20;
// The largest read buffer a worker keeps from one job to the next.
constexpr uint64_t kMaxKept = uint64_t{8} << 20;
// The spare large buffers may keep this part of the files' budget.
constexpr uint64_t kSpareShare = 4;

}  // namespace

SpareBlocks::~SpareBlocks() {
  for (auto& kept : kept_) std::free(kept.second);
}

uint8_t* SpareBlocks::take(size_t bytes, size_t* capacity) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (kept_.empty()) return nullptr;
  // The smallest that holds `bytes`, else the largest.
  size_t pick = 0;
  for (size_t i = 1; i < kept_.size(); ++i) {
    const size_t size = kept_[i].first;
    const size_t best = kept_[pick].first;
    if (best < bytes ? size > best : (size >= bytes && size < best)) pick = i;
  }
  *capacity = kept_[pick].first;
  uint8_t* block = kept_[pick].second;
  kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(pick));
  return block;
}

void SpareBlocks::give(uint8_t* block, size_t capacity, bool taken) {
  if (block == nullptr) return;
  std::vector<uint8_t*> dropped;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!taken) {
      // Room is made from the smaller ones at rest.
      std::sort(kept_.begin(), kept_.end());
      while (held_ + capacity > limit_ && !kept_.empty() && kept_.front().first < capacity) {
        held_ -= kept_.front().first;
        dropped.push_back(kept_.front().second);
        kept_.erase(kept_.begin());
      }
      if (held_ + capacity > limit_) {
        dropped.push_back(block);
        block = nullptr;
      } else {
        held_ += capacity;
      }
    }
    if (block != nullptr) kept_.emplace_back(capacity, block);
  }
  // Freed outside the lock: a large block goes back to the system.
  for (uint8_t* gone : dropped) std::free(gone);
}

void SpareBlocks::forget(size_t capacity) {
  std::lock_guard<std::mutex> hold(mutex_);
  held_ -= capacity;
}

void SpareBlocks::clear() {
  std::vector<std::pair<size_t, uint8_t*>> dropped;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    dropped.swap(kept_);
    for (const auto& kept : dropped) held_ -= kept.first;
  }
  for (auto& kept : dropped) std::free(kept.second);
}

Scratch::~Scratch() {
  std::free(block_);
  trim();
}

uint8_t* Scratch::allocate(size_t bytes) {
  uint8_t* block = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
  if (block == nullptr && spares_ != nullptr) {
    // The spares give way to a file that needs the memory.
    spares_->clear();
    block = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
  }
  if (block != nullptr && bytes >= kLargeBlock) system_.adviseLarge(block, bytes);
  return block;
}

uint8_t* Scratch::buffer(size_t bytes) {
  if (block_ != nullptr && bytes <= capacity_) return block_;
  if (bytes > keepLimit_) {
    // The kept block stays as it is: freeing and growing it again would
    // have the next files touch fresh pages.
    trim();
    if (spares_ != nullptr) {
      size_t capacity = 0;
      uint8_t* spare = spares_->take(bytes, &capacity);
      if (spare != nullptr && capacity < bytes) {
        // Grown where it lies: the pages it has are kept (a large block
        // is moved by remapping, not copied), only the rest is fresh.
        if (uint8_t* grown = static_cast<uint8_t*>(std::realloc(spare, bytes))) {
          system_.adviseLarge(grown, bytes);
          // Now this job's own block, which the store may take in later.
          spares_->forget(capacity);
          large_ = grown;
          largeCapacity_ = bytes;
          return large_;
        }
        spares_->give(spare, capacity, true);
        spare = nullptr;
      }
      if (spare != nullptr) {
        large_ = spare;
        largeCapacity_ = capacity;
        largeTaken_ = true;
        return large_;
      }
    }
    large_ = allocate(bytes);
    largeCapacity_ = large_ != nullptr ? bytes : 0;
    return large_;
  }
  // Doubling up to the kept size: a worker settles on one block soon.
  size_t want = std::max(bytes, std::min(capacity_ * 2, keepLimit_));
  std::free(block_);
  capacity_ = 0;
  block_ = allocate(want);
  if (block_ != nullptr) capacity_ = want;
  return block_;
}

void Scratch::trim() {
  if (spares_ != nullptr) {
    spares_->give(large_, largeCapacity_, largeTaken_);
  } else {
    std::free(large_);
  }
  large_ = nullptr;
  largeCapacity_ = 0;
  largeTaken_ = false;
}

struct Pipeline::Job {
  uint64_t number = 0;
  std::string before;  // the walker's text due right before this job
  std::shared_ptr<const ListedFolder> folder;
  size_t entry = 0;
  FileIdentity listed;
  bool listedKnown = false;
  uint64_t listedSize = 0;
  JobReport report;
  InOrderStep after;  // run by the printing thread, then cleared
  // Its open is settled: holding the file, or failed.  Set without the
  // lock on the common way.
  std::atomic<bool> settled{false};
  bool holding = false;  // counted in holders_
  bool done = false;
  bool registered = false;  // in held_
  FileIdentity heldIdentity;
  uint64_t reserved = 0;     // bytes counted in jobBytes_
  // Its disk room is reserved, or none is needed.  Set without the lock.
  std::atomic<bool> passedTurn{false};
  uint64_t growthBound = 0;  // counted in pendingGrowth_ until it passes
  bool alone = false;        // run again alone: its failure is final
  // The worker whose job on the same identity waits for this one.
  std::condition_variable* successor = nullptr;

  const std::string& name() const { return folder->entries[entry].name; }
};

uint64_t* Pipeline::IdentityTable::find(const FileIdentity& identity) {
  for (auto& entry : entries_) {
    if (entry.first == identity) return &entry.second;
  }
  return nullptr;
}

void Pipeline::IdentityTable::remove(const FileIdentity& identity, uint64_t job) {
  for (auto& entry : entries_) {
    if (entry.first != identity || entry.second != job) continue;
    entry = entries_.back();
    entries_.pop_back();
    return;
  }
}

// What one job is given while it runs; used by its worker alone.
class Pipeline::Control : public JobControl {
 public:
  Control(Pipeline& pipeline, Job& job, std::condition_variable& wake)
      : pipeline_(pipeline), job_(job), wake_(wake) {}
  bool take(uint64_t bytes) override {
    used_ += bytes;
    if (used_ <= job_.reserved || pipeline_.growReservation(job_, used_)) return true;
    used_ -= bytes;
    return false;
  }
  void giveBack(uint64_t bytes) override { used_ -= std::min(bytes, used_); }
  bool awaitReserveTurn(uint64_t roomLeft) override {
    return pipeline_.awaitTurn(job_, wake_, roomLeft);
  }
  void passReserveTurn() override { pipeline_.passTurn(job_); }
  bool mayRetry() const override { return !job_.alone; }
  // The read buffer of a file of `size` bytes, held for the whole job.
  bool begin(uint64_t readBytes) {
    used_ = 0;
    return take(readBytes);
  }

 private:
  Pipeline& pipeline_;
  Job& job_;
  std::condition_variable& wake_;  // the worker's
  uint64_t used_ = 0;
};

Pipeline::Pipeline(Platform& system, FileWork& work,
                   const PipelineOptions& options,
                   std::function<void(const std::string&)> print)
    : system_(system), work_(work), print_(std::move(print)) {
  const int workers = std::max(1, options.workers);
  preparedLimit_ = options.preparedLimit;
  mostGrowth_ = options.mostGrowth;
  queuedFolderLimit_ = kMaxQueuedFolders;
  jobLimit_ = static_cast<uint64_t>(workers);
  if (options.handleLimit > 0) {
    // A quarter of the handles for the folders of queued jobs, a quarter
    // for the listings read ahead (a folder and its listing's copy each),
    // half for the jobs in flight.
    const uint64_t usable =
        options.handleLimit > kHandlesKept + 8 ? options.handleLimit - kHandlesKept : 8;
    jobLimit_ = std::max<uint64_t>(1, std::min(jobLimit_, usable / 2 / kHandlesPerJob));
    queuedFolderLimit_ = static_cast<size_t>(
        std::max<uint64_t>(1, std::min<uint64_t>(kMaxQueuedFolders, usable / 4)));
    preparedLimit_ = static_cast<int>(
        std::min<uint64_t>(static_cast<uint64_t>(std::max(0, preparedLimit_)),
                           std::max<uint64_t>(1, usable / 8)));
  }
  // Each worker keeps a block of up to keepLimit_ bytes for good; the
  // rest of the budget is for the files in flight.
  keepLimit_ = static_cast<size_t>(
      std::min(options.budget / (4 * static_cast<uint64_t>(workers)), kMaxKept));
  transientLimit_ = options.budget - keepLimit_ * static_cast<uint64_t>(workers);
  // The spare large buffers have a share of their own, out of the files'.
  const uint64_t spareShare = transientLimit_ / kSpareShare;
  transientLimit_ -= spareShare;
  spares_ = std::make_unique<SpareBlocks>(static_cast<size_t>(spareShare));
  for (int i = 0; i < workers; ++i) {
    workers_.push_back(std::make_unique<Worker>(system_, keepLimit_, spares_.get()));
  }
  threads_.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) {
    // A system that refuses a thread leaves the run with fewer workers, or
    // with the walker's thread doing the files itself.
    try {
      threads_.emplace_back(&Pipeline::workerMain, this, static_cast<size_t>(i));
    } catch (const std::system_error&) {
      break;
    }
  }
  if (threads_.empty()) inline_ = true;
}

Pipeline::~Pipeline() { finish(); }

Pipeline::Job& Pipeline::jobAt(uint64_t number) {
  return *jobs_[static_cast<size_t>(number - printFront_)];
}

bool Pipeline::isDone(uint64_t number) {
  return number < printFront_ || jobAt(number).done;
}

void Pipeline::notifyState() {
  // Most jobs wait for nothing: no wake-up call for nobody.
  if (stateWaiters_ > 0) stateCv_.notify_all();
}

void Pipeline::latchStop() {
  if (stopping_ || system_.caughtSignal() == 0) return;
  stopping_ = true;
  stopped_ = true;
  // Jobs are taken in order, so the ones started are exactly those before
  // this number.
  firstDeclined_ = nextTake_;
  takeCv_.notify_all();
  mainCv_.notify_all();
}

void Pipeline::advanceFronts() {
  // Kept up only when somebody waits on them; printed jobs are done.
  settledFront_ = std::max(settledFront_, printFront_);
  doneFront_ = std::max(doneFront_, printFront_);
  while (settledFront_ < nextTake_ && jobAt(settledFront_).settled) ++settledFront_;
  while (doneFront_ < nextTake_ && jobAt(doneFront_).done) ++doneFront_;
}

bool Pipeline::stopping() {
  if (!stopped_.load(std::memory_order_relaxed) && system_.caughtSignal() == 0) return false;
  Lock lock(mutex_);
  flushAdded(lock);
  latchStop();
  return stopping_;
}

void Pipeline::addText(const std::string& text) {
  Lock lock(mutex_);
  flushAdded(lock);
  trailing_ += text;
  printDue(lock);
}

void Pipeline::addFile(const std::shared_ptr<const ListedFolder>& listed, size_t entry,
                       InOrderStep after) {
  // Handed over in batches: one lock for a folder's files, not one each.
  std::unique_ptr<Job> job = std::make_unique<Job>();
  const FolderEntry& file = listed->entries[entry];
  job->listed = file.identity;
  job->listedKnown = file.identity != FileIdentity();
  job->listedSize = file.size;
  job->folder = listed;
  job->entry = entry;
  job->after = std::move(after);
  added_.push_back(std::move(job));
  if (added_.size() >= kBatch || inline_) {
    Lock lock(mutex_);
    flushAdded(lock);
  }
}

void Pipeline::wakeIdle() {
  // One idle worker at a time: each one woken wakes the next while work
  // is left, so the cost of waking is spread over the workers and no more
  // are up than there is work for.
  if (wokenWorkers_ == 0 && idleWorkers_ > 0 &&
      (nextNumber_ > nextTake_ ||
       (!preparations_.empty() && preparedHeld_ < preparedLimit_))) {
    takeCv_.notify_one();
    ++wokenWorkers_;
  }
}

void Pipeline::handOver() {
  if (added_.empty()) return;
  Lock lock(mutex_);
  flushAdded(lock);
}

void Pipeline::addPreparations(const std::vector<std::shared_ptr<Preparation>>& work) {
  if (work.empty() || inline_) return;
  Lock lock(mutex_);
  for (const std::shared_ptr<Preparation>& each : work) preparations_.push(each);
  wakeIdle();
}

void Pipeline::preparationTaken() {
  Lock lock(mutex_);
  --preparedHeld_;
  wakeIdle();
}

bool Pipeline::awaitOthers() {
  Lock lock(mutex_);
  flushAdded(lock);
  if (running_ == 0 && preparing_ == 0) return false;
  quietWanted_ = true;
  while (running_ > 0 || preparing_ > 0) {
    mainWaiting_ = true;
    mainCv_.wait(lock);
    mainWaiting_ = false;
    printDue(lock);
  }
  quietWanted_ = false;
  takeCv_.notify_all();
  return true;
}

void Pipeline::runPreparation(Lock& lock, std::shared_ptr<Preparation> preparation) {
  ++preparedHeld_;
  ++preparing_;
  lock.unlock();
  const bool held = preparation->prepare();
  preparation.reset();
  lock.lock();
  if (!held) --preparedHeld_;
  --preparing_;
  if (quietWanted_ && mainWaiting_) mainCv_.notify_one();
}

void Pipeline::flushAdded(Lock& lock) {
  size_t next = 0;
  printDue(lock);
  while (next < added_.size()) {
    latchStop();
    if (stopping_) break;
    Job* job = added_[next].get();
    const bool sameFolder =
        !queuedFolders_.empty() && queuedFolders_.back().first == job->folder.get();
    if (nextNumber_ - nextTake_ >= kMaxQueuedJobs ||
        (!sameFolder && queuedFolders_.size() >= queuedFolderLimit_)) {
      wakeIdle();
      mainWaiting_ = true;
      mainCv_.wait(lock);
      mainWaiting_ = false;
      printDue(lock);
      continue;
    }
    job->number = nextNumber_++;
    job->before.swap(trailing_);
    if (sameFolder) {
      ++queuedFolders_.back().second;
    } else {
      queuedFolders_.emplace_back(job->folder.get(), 1);
    }
    jobs_.push_back(std::move(added_[next++]));
    if (inline_) {
      // No worker: the file is done here and now, in the same steps.
      Job* taken = takeJob(lock, nullptr);
      if (taken != nullptr) runJob(lock, *taken, *workers_[0]);
      printDue(lock);
    }
  }
  // Not handed over, once a signal came: never started.
  added_.clear();
  wakeIdle();
}

Pipeline::Job* Pipeline::takeJob(Lock& lock, std::shared_ptr<Preparation>* preparation) {
  for (;;) {
    latchStop();
    if (stopping_) return nullptr;
    // What the walker will need soon comes before the files.
    if (preparation != nullptr && !preparations_.empty() && !quietWanted_ &&
        preparedHeld_ < preparedLimit_) {
      *preparation = preparations_.top();
      preparations_.pop();
      wakeIdle();
      return nullptr;
    }
    if (!retryPending_ && aloneJob_ == kNone && !quietWanted_ && nextTake_ < nextNumber_) {
      Job& job = jobAt(nextTake_);
      // The buffers are reserved by the listed size, in job order, with
      // the lines not yet printed; a file that needs more than the whole
      // budget waits until it runs alone.
      const uint64_t need = bytesFor(job.listedSize);
      if (running_ >= jobLimit_ ||
          ((jobBytes_ != 0 || lineBytes_ != 0) &&
           jobBytes_ + lineBytes_ + need > transientLimit_)) {
        // Lines held back only go once the walker prints them.
        if (mainWaiting_ && lineBytes_ != 0) mainCv_.notify_one();
        budgetBlocked_ = true;
        sleepIdle(lock);
        continue;
      }
      ++nextTake_;
      ++running_;
      jobBytes_ += need;
      job.reserved = need;
      setGrowthBound(job, job.listedSize);
      auto& run = queuedFolders_.front();
      if (--run.second == 0) queuedFolders_.pop_front();
      // A job that can tell its file only once it is open may hold the
      // file an earlier job needs.
      if (!job.listedKnown) hold(job);
      // The walker, waiting for room, is woken once a good part of the
      // queue is gone, not for each job taken.
      if (mainWaiting_ && queuedFolders_.size() <= queuedFolderLimit_ / 2 &&
          nextNumber_ - nextTake_ <= kMaxQueuedJobs / 2) {
        mainCv_.notify_one();
      }
      wakeIdle();
      return &job;
    }
    if (inline_ || (walkDone_ && nextTake_ == nextNumber_)) return nullptr;
    sleepIdle(lock);
  }
}

void Pipeline::sleepIdle(Lock& lock) {
  ++idleWorkers_;
  takeCv_.wait(lock);
  --idleWorkers_;
  if (wokenWorkers_ > 0) --wokenWorkers_;
}

void Pipeline::wakeBudgetWaiters() {
  if (budgetWaiters_ > 0) budgetCv_.notify_all();
  if (!budgetBlocked_) return;
  budgetBlocked_ = false;
  takeCv_.notify_all();
}

void Pipeline::workerMain(size_t index) {
  Worker& worker = *workers_[index];
  Lock lock(mutex_);
  for (;;) {
    std::shared_ptr<Preparation> preparation;
    Job* job = takeJob(lock, &preparation);
    if (job != nullptr) {
      runJob(lock, *job, worker);
    } else if (preparation != nullptr) {
      runPreparation(lock, std::move(preparation));
    } else {
      return;
    }
  }
}

void Pipeline::runJob(Lock& lock, Job& job, Worker& worker) {
  if (job.listedKnown) awaitChain(lock, job, worker);
  Control control(*this, job, worker.handoff);
  for (;;) {
    lock.unlock();
    attempt(job, worker, control);
    lock.lock();
    if (!job.report.retry) break;
    // Left for want of something: once more, alone, and then for good.
    // Meanwhile it holds no memory.
    job.report = JobReport();
    if (job.registered) held_.remove(job.heldIdentity, job.number);
    job.registered = false;
    jobBytes_ -= job.reserved;
    job.reserved = 0;
    wakeBudgetWaiters();
    awaitAlone(lock, job);
  }
  if (job.alone) {
    aloneJob_ = kNone;
    aloneCv_.notify_all();
    takeCv_.notify_all();
    notifyState();
  }
  complete(job);
}

void Pipeline::awaitChain(Lock& lock, Job& job, Worker& worker) {
  // Each job on an identity waits for the one before it: a chain, where
  // each one done wakes the next alone.
  uint64_t* last = lastListed_.find(job.listed);
  if (last == nullptr) {
    lastListed_.add(job.listed, job.number);
    return;
  }
  const uint64_t other = *last;
  *last = job.number;
  if (isDone(other)) return;
  jobAt(other).successor = &worker.handoff;
  worker.handoff.wait(lock, [&] { return isDone(other); });
}

void Pipeline::awaitAlone(Lock& lock, Job& job) {
  ++aloneWaiters_;
  aloneCv_.wait(lock, [&] {
    advanceFronts();
    return doneFront_ == job.number && aloneJob_ == kNone;
  });
  --aloneWaiters_;
  aloneJob_ = job.number;
  job.alone = true;
  // It may need all the memory there is.
  spares_->clear();
  // Later jobs that wait for their turn or for room leave their files.
  wakeTurnWaiters(true);
  budgetCv_.notify_all();
  notifyState();
  // Nor may a job between its open and its settling hold one.
  aloneCv_.wait(lock, [&] { return filesHeld_ == 0 && holders_ == 0; });
}

void Pipeline::holdFiles(const Job& job) {
  for (;;) {
    // First the count, then the look: the job about to run alone sets its
    // mark and then looks at the count, so one of the two sees the other.
    filesHeld_.fetch_add(1);
    const uint64_t alone = aloneJob_.load();
    if (alone == kNone || alone == job.number) return;
    releaseFiles();
    Lock lock(mutex_);
    aloneCv_.wait(lock, [&] {
      const uint64_t now = aloneJob_.load();
      return now == kNone || now == job.number;
    });
  }
}

void Pipeline::releaseFiles() {
  // The job alone waits for none but its own (at most one).
  if (filesHeld_.fetch_sub(1) <= 2 && aloneJob_.load() != kNone) {
    Lock lock(mutex_);
    aloneCv_.notify_all();
  }
}

bool Pipeline::retryableOpen(Status status) {
  return status.is(StatusKind::kBusy) || status.is(StatusKind::kOutOfMemory) ||
         status.is(StatusKind::kOutOfHandles);
}

void Pipeline::attempt(Job& job, Worker& worker, Control& control) {
  std::unique_ptr<File> file;
  Status status;
  bool opened = false;
  bool stepBack = false;
  if (job.listedKnown) holdFiles(job);
  try {
    if (job.listedKnown) {
      // The common way: no lock from taking the job to finishing it.
      status = job.folder->folder->openFile(job.name(), &file);
      settleAlone(job);
      opened = status.ok();
    } else {
      // Its waits depend on the jobs before it: counted only once open,
      // and then it leaves its file to a job that now runs alone.
      {
        Lock lock(mutex_);
        opened = openSettled(lock, job, &file, &status, false);
        // Under the same lock as its settling: never seen holding neither.
        filesHeld_.fetch_add(1);
      }
      const uint64_t alone = aloneJob_.load();
      if (opened && alone != kNone && alone != job.number) {
        file.reset();
        opened = false;
        stepBack = true;
      }
    }
    // The buffer for the content as it is now, which may have grown since
    // the listing.
    if (opened && file->size() > job.listedSize && !job.passedTurn.load()) {
      setGrowthBound(job, file->size());
    }
    if (opened && !control.begin(bytesFor(file->size()) - file->size())) {
      file.reset();
      status = system_.outOfMemory();
      opened = false;
    }
    const std::string path = job.folder->prefix + job.name();
    if (opened) {
      work_.rewrite(std::move(file), path, worker.scratch, control, &job.report);
      worker.scratch.trim();
    } else if (stepBack) {
      job.report.retry = true;
    } else if (!job.alone && retryableOpen(status) &&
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
    job.report.retry = !job.alone;
    job.report.failed = true;
  }
  releaseFiles();
  if (!job.report.retry) job.folder.reset();
}

bool Pipeline::growReservation(Job& job, uint64_t bytes) {
  Lock lock(mutex_);
  for (;;) {
    const uint64_t extra = bytes - job.reserved;
    advanceFronts();
    bool room = jobBytes_ + lineBytes_ + extra <= transientLimit_;
    if (!room && doneFront_ == job.number) {
      // The earliest job unfinished needs more than is left: the others
      // leave their files or finish, and then it goes on alone, past the
      // budget if it must.
      if (aloneJob_ == kNone) {
        aloneJob_ = job.number;
        job.alone = true;
        spares_->clear();
        wakeTurnWaiters(true);
        budgetCv_.notify_all();
        notifyState();
      }
      if (filesHeld_ > 1) {
        aloneCv_.wait(lock);
        continue;
      }
      room = true;
    }
    if (room) {
      jobBytes_ += extra;
      job.reserved = bytes;
      return true;
    }
    const uint64_t alone = aloneJob_.load();
    if (alone != kNone && alone != job.number) return false;
    if (mainWaiting_ && lineBytes_ != 0) mainCv_.notify_one();
    ++budgetWaiters_;
    budgetCv_.wait(lock);
    --budgetWaiters_;
  }
}

void Pipeline::setGrowthBound(Job& job, uint64_t size) {
  // Block rounding and the file system's own blocks besides the bytes.
  constexpr uint64_t kSlack = 1 << 20;
  // Any, without a bound: more than a volume holds, yet summed safely.
  constexpr uint64_t kAny = uint64_t{1} << 48;
  const uint64_t bound = mostGrowth_ ? std::min(mostGrowth_(size), kAny) + kSlack : kAny;
  if (bound > job.growthBound) pendingGrowth_ += bound - job.growthBound;
  if (bound < job.growthBound) pendingGrowth_ -= job.growthBound - bound;
  job.growthBound = bound;
}

bool Pipeline::awaitTurn(Job& job, std::condition_variable& wake, uint64_t roomLeft) {
  // Room for all that every job in flight may take: no order to keep.
  if (roomLeft != 0 && roomLeft > pendingGrowth_.load()) return true;
  Lock lock(mutex_);
  // Counted in before the marks are looked at: see passTurn.
  ++turnWaiters_;
  turnWaiting_.emplace_back(job.number, &wake);
  bool turn = true;
  for (;;) {
    advanceTurn();
    if (turnFront_ >= job.number) break;
    const uint64_t alone = aloneJob_.load();
    if (alone != kNone && alone != job.number) {
      turn = false;
      break;
    }
    wake.wait(lock);
  }
  for (auto& waiting : turnWaiting_) {
    if (waiting.first != job.number) continue;
    waiting = turnWaiting_.back();
    turnWaiting_.pop_back();
    break;
  }
  --turnWaiters_;
  return turn;
}

void Pipeline::passTurn(Job& job) {
  // First the mark, then the look for waiters, as in settleAlone.
  if (job.passedTurn.exchange(true)) return;
  pendingGrowth_ -= job.growthBound;
  if (turnWaiters_.load() > 0) {
    Lock lock(mutex_);
    wakeTurnWaiters(false);
  }
}

void Pipeline::advanceTurn() {
  turnFront_ = std::max(turnFront_, printFront_);
  while (turnFront_ < nextTake_ && jobAt(turnFront_).passedTurn.load()) ++turnFront_;
}

void Pipeline::wakeTurnWaiters(bool all) {
  // Only those whose turn came: the others would only wait again.
  advanceTurn();
  for (const auto& waiting : turnWaiting_) {
    if (all || waiting.first <= turnFront_) waiting.second->notify_one();
  }
}

void Pipeline::settleAlone(Job& job) {
  job.settled.store(true);
  // First the mark, then the look for waiters; a waiter counts itself in
  // first and then looks at the marks: one of the two sees the other.
  if (stateWaiters_.load() > 0) {
    Lock lock(mutex_);
    stateCv_.notify_all();
  }
}

void Pipeline::hold(Job& job) {
  if (job.holding) return;
  job.holding = true;
  ++holders_;
}

void Pipeline::release(Job& job) {
  if (!job.holding) return;
  job.holding = false;
  --holders_;
  if (holders_ == 0 && aloneJob_.load() != kNone) aloneCv_.notify_all();
}

uint64_t Pipeline::bytesFor(uint64_t size) const {
  // The read buffer counts only when it is larger than the one the worker
  // keeps anyway; the new content is taken to be as large as the old.
  const uint64_t readNeed = size + kGuardRoom;
  return (readNeed > keepLimit_ ? readNeed : 0) + size;
}

bool Pipeline::settledBefore(uint64_t number) {
  advanceFronts();
  return settledFront_ >= number;
}

bool Pipeline::openSettled(Lock& lock, Job& job, std::unique_ptr<File>* file,
                           Status* status, bool openedAlready) {
  const uint64_t number = job.number;
  bool retried = false;
  // Closes the file, which may be the one an earlier job needs, and waits
  // until `ready` holds before the next open.
  auto giveBack = [&](const std::function<bool()>& ready) {
    lock.unlock();
    file->reset();
    lock.lock();
    release(job);
    notifyState();
    waitState(lock, ready);
    hold(job);
  };
  auto settle = [&](bool holding) {
    release(job);
    job.settled.store(true);
    if (retried) {
      retryPending_ = false;
      takeCv_.notify_all();
    }
    notifyState();
    return holding;
  };
  for (bool first = true;; first = false) {
    if (!(first && openedAlready)) {
      lock.unlock();
      *status = job.folder->folder->openFile(job.name(), file);
      lock.lock();
    }
    if (status->ok()) {
      // An earlier job that tries again, or runs alone, wants this file
      // or this job's handles: they are given back first.
      auto earlierRetry = [&] {
        return (retryPending_ && retryJob_ < number) || aloneJob_.load() < number;
      };
      // Where the listing told the identity, no earlier job can be on this
      // file (they were ordered before the open): no need to wait.
      if (!job.listedKnown) {
        waitState(lock, [&] { return settledBefore(number) || earlierRetry(); });
        if (earlierRetry()) {
          giveBack([&] { return !earlierRetry(); });
          continue;
        }
        const FileIdentity identity = (*file)->identity();
        if (const uint64_t* holder = held_.find(identity)) {
          // The system let this process open a file that an earlier job
          // still holds: wait for that job.
          const uint64_t other = *holder;
          giveBack([&] { return isDone(other); });
          continue;
        }
        held_.add(identity, number);
        job.heldIdentity = identity;
        job.registered = true;
      }
      return settle(true);
    }
    if (status->is(StatusKind::kBusy) && !retried) {
      // Held: perhaps by another job of this run, earlier or later.  Once
      // every earlier job is done and no later one holds a file, a second
      // open tells whether another program holds it.
      release(job);
      notifyState();
      waitState(lock, [&] { return settledBefore(number) && !retryPending_; });
      retryPending_ = true;
      retryJob_ = number;
      notifyState();
      waitState(lock, [&] {
        advanceFronts();
        return doneFront_ == number && holders_ == 0;
      });
      hold(job);
      retried = true;
      continue;
    }
    return settle(false);
  }
}

void Pipeline::complete(Job& job) {
  if (job.registered) held_.remove(job.heldIdentity, job.number);
  if (job.listedKnown) lastListed_.remove(job.listed, job.number);
  jobBytes_ -= job.reserved;
  lineBytes_ += job.report.lines.size();
  --running_;
  job.done = true;
  wakeBudgetWaiters();
  if (!job.passedTurn.exchange(true)) {
    pendingGrowth_ -= job.growthBound;
    if (turnWaiters_.load() > 0) wakeTurnWaiters(false);
  }
  if (job.successor != nullptr) job.successor->notify_one();
  if (aloneWaiters_ > 0) aloneCv_.notify_all();
  if (quietWanted_ && mainWaiting_) mainCv_.notify_one();
  notifyState();
  // While it walks, the walker prints at its next step; at the end it
  // waits for the lines.
  if (mainWaiting_ && (walkDone_ || draining_) && job.number == printFront_) {
    mainCv_.notify_one();
  }
}

namespace {

// Moves `text` to the end of `pieces`: a short one joins the short piece
// before it, a long one (a diff) stays a piece of its own, never copied.
void addPiece(std::vector<std::string>* pieces, std::string* text) {
  constexpr size_t kShort = 64 << 10;
  if (text->empty()) return;
  if (text->size() < kShort && !pieces->empty() && pieces->back().size() < kShort) {
    pieces->back() += *text;
    std::string().swap(*text);
  } else {
    pieces->push_back(std::move(*text));
    std::string().swap(*text);
  }
}

}  // namespace

void Pipeline::collectPrintable(std::vector<std::unique_ptr<Job>>* printed,
                                std::vector<std::string>* pieces, Job** due) {
  bool freed = false;
  while (!jobs_.empty()) {
    Job& front = *jobs_.front();
    addPiece(pieces, &front.before);
    if (front.number >= firstDeclined_ || !front.done) break;
    if (front.after) {
      // Its step first, outside the lock; then it is printed.
      *due = &front;
      break;
    }
    lineBytes_ -= front.report.lines.size();
    freed = freed || !front.report.lines.empty();
    addPiece(pieces, &front.report.lines);
    if (front.report.replaced) ++replaced_;
    if (front.report.failed) ++failed_;
    addFoundPairs(front.report.pairsFound, &foundPairs_);
    // Freed once the lock is let go.
    printed->push_back(std::move(jobs_.front()));
    jobs_.pop_front();
    ++printFront_;
  }
  // Lines given back may let a waiting file in.
  if (freed) wakeBudgetWaiters();
  if (jobs_.empty()) addPiece(pieces, &trailing_);
}

void Pipeline::printDue(Lock& lock) {
  // Until nothing is due: more may come due while the lock is let go.
  std::vector<std::unique_ptr<Job>> printed;
  std::vector<std::string> pieces;
  for (;;) {
    Job* due = nullptr;
    collectPrintable(&printed, &pieces, &due);
    if (pieces.empty() && printed.empty() && due == nullptr) return;
    lock.unlock();
    for (const std::string& piece : pieces) print_(piece);
    pieces.clear();
    printed.clear();
    size_t before = 0;
    if (due != nullptr) {
      // Only this thread prints: the job stays at the front meanwhile.
      before = due->report.lines.size();
      InOrderStep step = std::move(due->after);
      due->after = nullptr;
      step(&due->report);
    }
    lock.lock();
    if (due != nullptr) lineBytes_ += due->report.lines.size() - before;
  }
}

void Pipeline::drain() {
  Lock lock(mutex_);
  flushAdded(lock);
  for (;;) {
    printDue(lock);
    latchStop();
    if (printFront_ >= std::min(nextNumber_, firstDeclined_)) return;
    mainWaiting_ = true;
    draining_ = true;
    mainCv_.wait(lock);
    draining_ = false;
    mainWaiting_ = false;
  }
}

void Pipeline::finish() {
  Lock lock(mutex_);
  if (finished_) return;
  flushAdded(lock);
  walkDone_ = true;
  // The walker wants nothing more prepared.
  preparations_ = decltype(preparations_)();
  takeCv_.notify_all();
  for (;;) {
    printDue(lock);
    if (printFront_ >= std::min(nextNumber_, firstDeclined_)) break;
    mainWaiting_ = true;
    mainCv_.wait(lock);
    mainWaiting_ = false;
  }
  printDue(lock);
  finished_ = true;
  lock.unlock();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace tesvo
