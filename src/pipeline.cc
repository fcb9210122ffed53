#include "pipeline.h"

#include <algorithm>
#include <cstdlib>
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
// Read buffers from this size on are worth large pages.
constexpr size_t kLargeBlock = size_t{2} << 20;
// The largest read buffer a worker keeps from one job to the next.
constexpr uint64_t kMaxKept = uint64_t{8} << 20;

}  // namespace

Scratch::~Scratch() {
  std::free(block_);
  std::free(large_);
}

uint8_t* Scratch::allocate(size_t bytes) {
  uint8_t* block = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
  if (block != nullptr && bytes >= kLargeBlock) system_.adviseLarge(block, bytes);
  return block;
}

uint8_t* Scratch::buffer(size_t bytes) {
  if (block_ != nullptr && bytes <= capacity_) return block_;
  if (bytes > keepLimit_) {
    // The kept block stays as it is: freeing and growing it again would
    // have the next files touch fresh pages.
    std::free(large_);
    large_ = allocate(bytes);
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
  std::free(large_);
  large_ = nullptr;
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
  uint64_t reserved = 0;

  const std::string& name() const { return folder->entries[entry].name; }
};

uint64_t* Pipeline::IdentityTable::find(const FileIdentity& identity) {
  for (auto& entry : entries_) {
    if (entry.first == identity) return &entry.second;
  }
  return nullptr;
}

void Pipeline::IdentityTable::remove(uint64_t job) {
  for (auto& entry : entries_) {
    if (entry.second != job) continue;
    entry = entries_.back();
    entries_.pop_back();
    return;
  }
}

Pipeline::Pipeline(Platform& system, FileWork& work,
                   const PipelineOptions& options,
                   std::function<void(const std::string&)> print)
    : system_(system), work_(work), print_(std::move(print)) {
  const int workers = std::max(1, options.workers);
  preparedLimit_ = options.preparedLimit;
  // Each worker keeps a block of up to keepLimit_ bytes for good; the
  // rest of the budget is for the files in flight.
  keepLimit_ = static_cast<size_t>(
      std::min(options.budget / (4 * static_cast<uint64_t>(workers)), kMaxKept));
  transientLimit_ = options.budget - keepLimit_ * static_cast<uint64_t>(workers);
  for (int i = 0; i < workers; ++i) {
    scratches_.push_back(std::make_unique<Scratch>(system_, keepLimit_));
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

void Pipeline::runPreparation(Lock& lock, std::shared_ptr<Preparation> preparation) {
  ++preparedHeld_;
  lock.unlock();
  const bool held = preparation->prepare();
  preparation.reset();
  lock.lock();
  if (!held) --preparedHeld_;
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
        (!sameFolder && queuedFolders_.size() >= kMaxQueuedFolders)) {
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
      if (taken != nullptr) runJob(lock, *taken, *scratches_[0]);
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
    if (preparation != nullptr && !preparations_.empty() &&
        preparedHeld_ < preparedLimit_) {
      *preparation = preparations_.top();
      preparations_.pop();
      wakeIdle();
      return nullptr;
    }
    if (!retryPending_ && nextTake_ < nextNumber_) {
      Job& job = jobAt(nextTake_);
      // The buffers are reserved by the listed size, in job order; a file
      // that needs more than the whole budget waits until it runs alone.
      const uint64_t need = bytesFor(job.listedSize);
      if (jobBytes_ != 0 && jobBytes_ + lineBytes_ + need > transientLimit_) {
        budgetBlocked_ = true;
        sleepIdle(lock);
        continue;
      }
      ++nextTake_;
      jobBytes_ += need;
      job.reserved = need;
      auto& run = queuedFolders_.front();
      if (--run.second == 0) queuedFolders_.pop_front();
      // A job that can tell its file only once it is open may hold the
      // file an earlier job needs.
      if (!job.listedKnown) hold(job);
      // The walker, waiting for room, is woken once a good part of the
      // queue is gone, not for each job taken.
      if (mainWaiting_ && queuedFolders_.size() <= kMaxQueuedFolders / 2 &&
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
  if (!budgetBlocked_) return;
  budgetBlocked_ = false;
  takeCv_.notify_all();
}

void Pipeline::workerMain(size_t index) {
  Scratch& scratch = *scratches_[index];
  Lock lock(mutex_);
  for (;;) {
    std::shared_ptr<Preparation> preparation;
    Job* job = takeJob(lock, &preparation);
    if (job != nullptr) {
      runJob(lock, *job, scratch);
    } else if (preparation != nullptr) {
      runPreparation(lock, std::move(preparation));
    } else {
      return;
    }
  }
}

void Pipeline::runJob(Lock& lock, Job& job, Scratch& scratch) {
  std::unique_ptr<File> file;
  Status status;
  bool opened = false;
  if (job.listedKnown) {
    // Each job on an identity waits for the one before it: a chain.
    if (uint64_t* last = lastListed_.find(job.listed)) {
      const uint64_t other = *last;
      *last = job.number;
      waitState(lock, [&] { return isDone(other); });
    } else {
      lastListed_.add(job.listed, job.number);
    }
    // The common way: no lock from taking the job to finishing it.
    lock.unlock();
    status = job.folder->folder->openFile(job.name(), &file);
    if (status != system_.busy()) {
      settleAlone(job);
      opened = status.ok();
    } else {
      lock.lock();
      opened = openSettled(lock, job, &file, &status, true);
      lock.unlock();
    }
  } else {
    opened = openSettled(lock, job, &file, &status, false);
    lock.unlock();
  }
  if (opened && file->size() > job.listedSize) {
    // Grown since the listing: counted, though it may pass the budget.
    const uint64_t need = bytesFor(file->size());
    lock.lock();
    jobBytes_ += need - job.reserved;
    job.reserved = need;
    lock.unlock();
  }
  const std::string path = job.folder->prefix + job.name();
  if (opened) {
    work_.rewrite(std::move(file), path, scratch, &job.report);
    scratch.trim();
  } else {
    work_.openFailed(path, status, &job.report);
  }
  job.folder.reset();
  lock.lock();
  complete(job);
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
}

uint64_t Pipeline::bytesFor(uint64_t size) const {
  // The read buffer counts only when it is larger than the one the worker
  // keeps anyway; the new content is taken to be as large as the old.
  const uint64_t readNeed = size + kGuardRoom;
  return (readNeed > keepLimit_ ? readNeed : 0) + size;
}

bool Pipeline::settledBefore(uint64_t number) {
  advanceFronts();
  return settledFront_ == number;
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
      auto earlierRetry = [&] { return retryPending_ && retryJob_ < number; };
      // Where the listing told the identity, no earlier job can be on this
      // file (they were ordered before the open): no need to wait.
      if (!job.listedKnown) {
        waitState(lock, [&] { return settledBefore(number) || earlierRetry(); });
        if (earlierRetry()) {
          giveBack([&] { return !retryPending_; });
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
        job.registered = true;
      }
      return settle(true);
    }
    if (*status == system_.busy() && !retried) {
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
  if (job.registered) held_.remove(job.number);
  if (job.listedKnown) lastListed_.remove(job.number);
  wakeBudgetWaiters();
  jobBytes_ -= job.reserved;
  lineBytes_ += job.report.lines.size();
  job.done = true;
  notifyState();
  // While it walks, the walker prints at its next step; at the end it
  // waits for the lines.
  if (mainWaiting_ && (walkDone_ || draining_) && job.number == printFront_) {
    mainCv_.notify_one();
  }
}

std::string Pipeline::collectPrintable(std::vector<std::unique_ptr<Job>>* printed, Job** due) {
  std::string out;
  bool freed = false;
  while (!jobs_.empty()) {
    Job& front = *jobs_.front();
    if (!front.before.empty()) {
      out += front.before;
      std::string().swap(front.before);
    }
    if (front.number >= firstDeclined_ || !front.done) break;
    if (front.after) {
      // Its step first, outside the lock; then it is printed.
      *due = &front;
      break;
    }
    out += front.report.lines;
    lineBytes_ -= front.report.lines.size();
    freed = freed || !front.report.lines.empty();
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
  if (jobs_.empty()) {
    out += trailing_;
    trailing_.clear();
  }
  return out;
}

void Pipeline::printDue(Lock& lock) {
  // Until nothing is due: more may come due while the lock is let go.
  std::vector<std::unique_ptr<Job>> printed;
  for (;;) {
    Job* due = nullptr;
    std::string text = collectPrintable(&printed, &due);
    if (text.empty() && printed.empty() && due == nullptr) return;
    lock.unlock();
    if (!text.empty()) print_(text);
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
