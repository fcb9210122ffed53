#include "pipeline.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace tesvo {

namespace {

// Room for the guard bytes around a content (at most 256).
constexpr uint64_t kGuardRoom = 512;
// How far the walker may run ahead of the workers: jobs not yet taken, and
// the folders they keep open.
constexpr uint64_t kMaxQueuedJobs = 4096;
constexpr size_t kMaxQueuedFolders = 64;
// The largest read buffer a worker keeps from one job to the next.
constexpr uint64_t kMaxKept = uint64_t{8} << 20;

}  // namespace

Scratch::~Scratch() { std::free(block_); }

uint8_t* Scratch::buffer(size_t bytes) {
  if (block_ != nullptr && bytes <= capacity_) return block_;
  // Doubling up to the kept size: a worker settles on one block soon.
  size_t want = std::max(bytes, std::min(capacity_ * 2, keepLimit_));
  std::free(block_);
  capacity_ = 0;
  block_ = static_cast<uint8_t*>(std::malloc(want == 0 ? 1 : want));
  if (block_ != nullptr) capacity_ = want;
  return block_;
}

void Scratch::trim() {
  if (capacity_ <= keepLimit_) return;
  std::free(block_);
  block_ = nullptr;
  capacity_ = 0;
}

struct Pipeline::Job {
  uint64_t number = 0;
  std::string before;  // the walker's text due right before this job
  std::shared_ptr<Folder> folder;
  std::string name;
  std::string path;
  FileIdentity listed;
  bool listedKnown = false;
  JobReport report;
  bool settled = false;  // its open is settled: holding the file, or failed
  bool done = false;
  bool registered = false;
  FileIdentity identity;
  uint64_t reserved = 0;
};

Pipeline::Pipeline(Platform& system, FileWork& work,
                   const PipelineOptions& options,
                   std::function<void(const std::string&)> print)
    : system_(system), work_(work), print_(std::move(print)) {
  const int workers = std::max(1, options.workers);
  // Each worker keeps a block of up to keepLimit_ bytes for good; the
  // rest of the budget is for the files in flight.
  keepLimit_ = static_cast<size_t>(
      std::min(options.budget / (4 * static_cast<uint64_t>(workers)), kMaxKept));
  transientLimit_ = options.budget - keepLimit_ * static_cast<uint64_t>(workers);
  for (int i = 0; i < workers; ++i) {
    scratches_.push_back(std::make_unique<Scratch>(keepLimit_));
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

void Pipeline::latchStop() {
  if (stopping_ || system_.caughtSignal() == 0) return;
  stopping_ = true;
  // Jobs are taken in order, so the ones started are exactly those before
  // this number.
  firstDeclined_ = nextTake_;
  takeCv_.notify_all();
  mainCv_.notify_all();
}

void Pipeline::advanceFronts() {
  while (settledFront_ < nextTake_ && jobAt(settledFront_).settled) ++settledFront_;
  while (doneFront_ < nextTake_ && jobAt(doneFront_).done) ++doneFront_;
}

bool Pipeline::stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  latchStop();
  return stopping_;
}

void Pipeline::addText(const std::string& text) {
  std::unique_lock<std::mutex> lock(mutex_);
  trailing_ += text;
  printDue(lock);
}

void Pipeline::addFile(const std::shared_ptr<Folder>& folder,
                       const std::string& name, const std::string& path,
                       const FileIdentity& listed) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    printDue(lock);
    latchStop();
    if (stopping_) return;
    const bool sameFolder =
        !queuedFolders_.empty() && queuedFolders_.back().first == folder.get();
    if (nextNumber_ - nextTake_ < kMaxQueuedJobs &&
        (sameFolder || queuedFolders_.size() < kMaxQueuedFolders)) {
      break;
    }
    mainWaiting_ = true;
    mainCv_.wait(lock);
    mainWaiting_ = false;
  }
  std::unique_ptr<Job> job = std::make_unique<Job>();
  job->number = nextNumber_++;
  job->before.swap(trailing_);
  job->folder = folder;
  job->name = name;
  job->path = path;
  job->listed = listed;
  job->listedKnown = listed != FileIdentity();
  jobs_.push_back(std::move(job));
  if (!queuedFolders_.empty() && queuedFolders_.back().first == folder.get()) {
    ++queuedFolders_.back().second;
  } else {
    queuedFolders_.emplace_back(folder.get(), 1);
  }
  if (inline_) {
    // No worker: the file is done here and now, in the same steps.
    Job* next = takeJob(lock);
    if (next != nullptr) runJob(lock, *next, *scratches_[0]);
    printDue(lock);
    return;
  }
  if (idleWorkers_ > 0) takeCv_.notify_one();
}

Pipeline::Job* Pipeline::takeJob(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    latchStop();
    if (stopping_) return nullptr;
    if (!retryPending_ && nextTake_ < nextNumber_) {
      Job& job = jobAt(nextTake_++);
      auto& run = queuedFolders_.front();
      if (--run.second == 0) queuedFolders_.pop_front();
      ++holders_;
      if (mainWaiting_) mainCv_.notify_one();
      return &job;
    }
    if (inline_ || (walkDone_ && nextTake_ == nextNumber_)) return nullptr;
    ++idleWorkers_;
    takeCv_.wait(lock);
    --idleWorkers_;
  }
}

void Pipeline::workerMain(size_t index) {
  Scratch& scratch = *scratches_[index];
  std::unique_lock<std::mutex> lock(mutex_);
  while (Job* job = takeJob(lock)) runJob(lock, *job, scratch);
}

void Pipeline::runJob(std::unique_lock<std::mutex>& lock, Job& job,
                      Scratch& scratch) {
  std::unique_ptr<File> file;
  Status status;
  if (job.listedKnown) {
    // Each job on an identity waits for the one before it: a chain.
    auto it = lastListed_.find(job.listed);
    if (it != lastListed_.end()) {
      const uint64_t other = it->second;
      it->second = job.number;
      --holders_;
      stateCv_.notify_all();
      stateCv_.wait(lock, [&] { return isDone(other); });
      ++holders_;
    } else {
      lastListed_.emplace(job.listed, job.number);
    }
  }
  const bool opened = openSettled(lock, job, &file, &status);
  if (opened) acquireBudget(lock, job, file->size());
  lock.unlock();
  if (opened) {
    work_.rewrite(std::move(file), job.path, scratch, &job.report);
    scratch.trim();
  } else {
    work_.openFailed(job.path, status, &job.report);
  }
  job.folder.reset();
  lock.lock();
  complete(job);
}

bool Pipeline::openSettled(std::unique_lock<std::mutex>& lock, Job& job,
                           std::unique_ptr<File>* file, Status* status) {
  const uint64_t number = job.number;
  bool retried = false;
  // Closes the file, which may be the one an earlier job needs, and waits
  // until `ready` holds before the next open.
  auto giveBack = [&](const std::function<bool()>& ready) {
    lock.unlock();
    file->reset();
    lock.lock();
    --holders_;
    stateCv_.notify_all();
    stateCv_.wait(lock, ready);
    ++holders_;
  };
  auto settle = [&](bool holding) {
    --holders_;
    job.settled = true;
    advanceFronts();
    if (retried) {
      retryPending_ = false;
      takeCv_.notify_all();
    }
    stateCv_.notify_all();
    return holding;
  };
  for (;;) {
    lock.unlock();
    *status = job.folder->openFile(job.name, file);
    lock.lock();
    if (status->ok()) {
      auto earlierRetry = [&] { return retryPending_ && retryJob_ < number; };
      stateCv_.wait(lock, [&] { return settledFront_ == number || earlierRetry(); });
      if (earlierRetry()) {
        giveBack([&] { return !retryPending_; });
        continue;
      }
      const FileIdentity identity = (*file)->identity();
      auto it = held_.find(identity);
      if (it != held_.end()) {
        // The system let this process open a file that an earlier job
        // still holds: wait for that job.
        const uint64_t other = it->second;
        giveBack([&] { return isDone(other); });
        continue;
      }
      held_.emplace(identity, number);
      job.identity = identity;
      job.registered = true;
      return settle(true);
    }
    if (*status == system_.busy() && !retried) {
      // Held: perhaps by another job of this run, earlier or later.  Once
      // every earlier job is done and no later one holds a file, a second
      // open tells whether another program holds it.
      --holders_;
      stateCv_.notify_all();
      stateCv_.wait(lock, [&] { return settledFront_ == number && !retryPending_; });
      retryPending_ = true;
      retryJob_ = number;
      stateCv_.notify_all();
      stateCv_.wait(lock, [&] { return doneFront_ == number && holders_ == 0; });
      ++holders_;
      retried = true;
      continue;
    }
    return settle(false);
  }
}

void Pipeline::acquireBudget(std::unique_lock<std::mutex>& lock, Job& job,
                             uint64_t size) {
  // The read buffer counts only when it is larger than the one the worker
  // keeps anyway; the new content is taken to be as large as the old.
  const uint64_t readNeed = size + kGuardRoom;
  const uint64_t need = (readNeed > keepLimit_ ? readNeed : 0) + size;
  // In job order, so that a large file is not passed for ever; a file
  // that needs more than the whole budget waits until it runs alone.
  budgetQueue_.push_back(job.number);
  stateCv_.wait(lock, [&] {
    return budgetQueue_.front() == job.number &&
           (jobBytes_ == 0 || jobBytes_ + lineBytes_ + need <= transientLimit_);
  });
  budgetQueue_.pop_front();
  jobBytes_ += need;
  job.reserved = need;
  if (!budgetQueue_.empty()) stateCv_.notify_all();
}

void Pipeline::complete(Job& job) {
  if (job.registered) held_.erase(job.identity);
  if (job.listedKnown) {
    auto it = lastListed_.find(job.listed);
    if (it != lastListed_.end() && it->second == job.number) lastListed_.erase(it);
  }
  jobBytes_ -= job.reserved;
  lineBytes_ += job.report.lines.size();
  job.done = true;
  advanceFronts();
  stateCv_.notify_all();
  if (mainWaiting_ && job.number == printFront_) mainCv_.notify_one();
}

std::string Pipeline::collectPrintable() {
  std::string out;
  bool freed = false;
  while (!jobs_.empty()) {
    Job& front = *jobs_.front();
    if (!front.before.empty()) {
      out += front.before;
      std::string().swap(front.before);
    }
    if (front.number >= firstDeclined_ || !front.done) break;
    out += front.report.lines;
    lineBytes_ -= front.report.lines.size();
    freed = freed || !front.report.lines.empty();
    if (front.report.replaced) ++replaced_;
    if (front.report.failed) ++failed_;
    jobs_.pop_front();
    ++printFront_;
  }
  // Lines given back may let a waiting file in.
  if (freed && !budgetQueue_.empty()) stateCv_.notify_all();
  if (jobs_.empty()) {
    out += trailing_;
    trailing_.clear();
  }
  return out;
}

void Pipeline::printDue(std::unique_lock<std::mutex>& lock) {
  // Until nothing is due: more may come due while the lock is let go.
  for (;;) {
    std::string text = collectPrintable();
    if (text.empty()) return;
    lock.unlock();
    print_(text);
    lock.lock();
  }
}

void Pipeline::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (finished_) return;
  walkDone_ = true;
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
