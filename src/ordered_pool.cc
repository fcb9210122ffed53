#include "ordered_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace tesvo {

void addFoundPairs(const std::vector<uint32_t>& pairs,
                   std::vector<uint8_t>* found) {
  for (uint32_t pair : pairs) {
    if (found->size() <= pair) found->resize(pair + 1, 0);
    (*found)[pair] = 1;
  }
}

namespace {

// How far the producer may run ahead of the workers.
constexpr uint64_t kMaxQueuedJobs = 4096;
// Jobs handed over to the workers at once, and the text kept at most
// before it is handed over on its own.
constexpr size_t kBatch = 64;
constexpr size_t kTextBatch = 64 << 10;

// Takes `lock`, first trying for a while before sleeping on it: the pool's
// lock is held only briefly, and a thread that sleeps on it must be woken
// and scheduled again before it can go on, while the others queue up
// behind it.
void lockBriefly(std::unique_lock<std::mutex>& lock) {
  constexpr int kTries = 200;
  for (int i = 0; i < kTries; ++i) {
    if (lock.try_lock()) return;
    if (i >= kTries / 2) std::this_thread::yield();
  }
  lock.lock();
}

}  // namespace

OrderedPool::OrderedPool(PoolRunner& runner, const PoolOptions& options,
                         std::function<void(const std::string&)> print)
    : runner_(runner),
      print_(std::move(print)),
      stopRequested_(options.stopRequested),
      workerCount_(std::max(1, options.workers)),
      budget_(options.budget, std::max(1, options.workers)),
      turns_(options.mostGrowth) {
  preparedLimit_ = options.preparedLimit;
  queuedGroupLimit_ = std::max<size_t>(1, options.queuedGroupLimit);
  runningLimit_ = options.runningLimit > 0
                      ? std::min<uint64_t>(options.runningLimit, workerCount_)
                      : static_cast<uint64_t>(workerCount_);
  threads_.reserve(static_cast<size_t>(workerCount_));
  std::function<bool(std::function<void()>, std::unique_ptr<Thread>*)> start =
      options.startThread;
  if (!start) {
    start = startStandardThread;
  }
  for (int i = 0; i < workerCount_; ++i) {
    // A system that refuses a thread leaves the run with fewer workers, or
    // with the producer's thread doing the jobs itself.
    std::unique_ptr<Thread> thread;
    if (!start([this, i] { workerMain(static_cast<size_t>(i)); }, &thread))
      break;
    threads_.push_back(std::move(thread));
  }
  if (threads_.empty()) inline_ = true;
}

OrderedPool::~OrderedPool() { finish(); }

PoolJob& OrderedPool::jobAt(uint64_t number) {
  return *jobs_[static_cast<size_t>(number - printFront_)];
}

bool OrderedPool::isDone(uint64_t number) {
  return number < printFront_ || jobAt(number).done;
}

bool OrderedPool::doneBefore(uint64_t number) {
  doneFront_ = std::max(doneFront_, printFront_);
  while (doneFront_ < nextTake_ && jobAt(doneFront_).done) ++doneFront_;
  return doneFront_ >= number;
}

bool OrderedPool::settledBefore(uint64_t number) {
  // Kept up only when somebody waits on it; printed jobs are done.
  settledFront_ = std::max(settledFront_, printFront_);
  while (settledFront_ < nextTake_ && jobAt(settledFront_).settled_.load())
    ++settledFront_;
  return settledFront_ >= number;
}

void OrderedPool::latchStop() {
  if (stopping_ || !stopAsked()) return;
  stopping_ = true;
  stopped_ = true;
  // Jobs are taken in order, so the ones started are exactly those before
  // this number.
  firstDeclined_ = nextTake_;
  takeCv_.notify_all();
  mainCv_.notify_all();
}

bool OrderedPool::stopping() {
  if (!stopped_.load(std::memory_order_relaxed) && !stopAsked()) return false;
  Lock lock(mutex_);
  flushAdded(lock);
  latchStop();
  const bool stopping = stopping_;
  unlockAndWake(lock);
  return stopping;
}

void OrderedPool::addText(const std::string& text) {
  // Kept with the producer until its next hand-over: printed at its place
  // all the same, with no lock taken for each line.
  pendingText_ += text;
  if (pendingText_.size() >= kTextBatch) {
    Lock lock(mutex_);
    flushAdded(lock);
    unlockAndWake(lock);
  }
}

void OrderedPool::add(std::unique_ptr<PoolJob> job) {
  job->before.swap(pendingText_);
  job->chained_ = !job->learnsIdentity && job->identity != FileIdentity();
  added_.push_back(std::move(job));
  if (added_.size() >= kBatch || inline_) {
    Lock lock(mutex_, std::defer_lock);
    lockBriefly(lock);
    flushAdded(lock);
    unlockAndWake(lock);
  }
}

void OrderedPool::wakeIdle() {
  // One idle worker at a time: each one woken wakes the next while work
  // is left, so no more are up than there is work for, and none of them
  // queues for the lock behind the others.  Woken once the lock is let go.
  if (wokenWorkers_ == 0 && idleWorkers_ > 0 &&
      (nextNumber_ > nextTake_ ||
       (!preparations_.empty() && preparedHeld_.load() < preparedLimit_))) {
    ++wakesDue_;
    ++wokenWorkers_;
  }
}

void OrderedPool::flushWakes() {
  for (; wakesDue_ > 0; --wakesDue_) takeCv_.notify_one();
}

void OrderedPool::unlockAndWake(Lock& lock) {
  const int wakes = wakesDue_;
  wakesDue_ = 0;
  lock.unlock();
  for (int i = 0; i < wakes; ++i) takeCv_.notify_one();
}

void OrderedPool::handOver() {
  if (added_.empty() && pendingText_.empty()) return;
  Lock lock(mutex_, std::defer_lock);
  lockBriefly(lock);
  flushAdded(lock);
  unlockAndWake(lock);
}

void OrderedPool::addPreparations(
    const std::vector<std::shared_ptr<Preparation>>& work) {
  if (work.empty() || inline_) return;
  Lock lock(mutex_);
  for (const std::shared_ptr<Preparation>& each : work)
    preparations_.push(each);
  wakeIdle();
  unlockAndWake(lock);
}

void OrderedPool::preparationTaken() {
  // Only a full set of results holds a worker back: otherwise no wake-up.
  if (preparedHeld_.fetch_sub(1) < preparedLimit_) return;
  Lock lock(mutex_);
  wakeIdle();
  unlockAndWake(lock);
}

bool OrderedPool::awaitOthers() {
  Lock lock(mutex_);
  flushAdded(lock);
  flushWakes();
  if (running_ == 0 && preparing_ == 0) return false;
  quietWanted_ = true;
  while (running_ > 0 || preparing_ > 0) {
    flushWakes();
    mainWaiting_ = true;
    mainCv_.wait(lock);
    mainWaiting_ = false;
    printDue(lock);
  }
  quietWanted_ = false;
  takeCv_.notify_all();
  return true;
}

void OrderedPool::runPreparation(Lock& lock,
                                 std::shared_ptr<Preparation> preparation) {
  ++preparedHeld_;
  ++preparing_;
  unlockAndWake(lock);
  const bool held = preparation->prepare();
  preparation.reset();
  lockBriefly(lock);
  if (!held) --preparedHeld_;
  --preparing_;
  if (quietWanted_ && mainWaiting_) mainCv_.notify_one();
}

void OrderedPool::flushAdded(Lock& lock) {
  size_t next = 0;
  printDue(lock);
  while (next < added_.size()) {
    latchStop();
    if (stopping_) break;
    PoolJob* job = added_[next].get();
    const bool sameGroup =
        !queuedGroups_.empty() && queuedGroups_.back().first == job->group;
    if (nextNumber_ - nextTake_ >= kMaxQueuedJobs ||
        (!sameGroup && queuedGroups_.size() >= queuedGroupLimit_)) {
      wakeIdle();
      flushWakes();
      mainWaiting_ = true;
      mainCv_.wait(lock);
      mainWaiting_ = false;
      printDue(lock);
      continue;
    }
    job->number_ = nextNumber_++;
    if (!trailing_.empty()) job->before.insert(0, trailing_);
    std::string().swap(trailing_);
    if (sameGroup) {
      ++queuedGroups_.back().second;
    } else {
      queuedGroups_.emplace_back(job->group, 1);
    }
    jobs_.push_back(std::move(added_[next++]));
    if (inline_) {
      // No worker: the job is done here and now, in the same steps.
      PoolJob* taken = takeJob(lock, nullptr);
      if (taken != nullptr) runJob(lock, *taken, 0);
      printDue(lock);
    }
  }
  if (next < added_.size()) {
    // Not handed over, once a stop came: never started.  Their text
    // still comes at its place.
    for (; next < added_.size(); ++next) trailing_ += added_[next]->before;
  }
  added_.clear();
  trailing_ += pendingText_;
  std::string().swap(pendingText_);
  // Woken by the caller once it lets go of the lock.
  wakeIdle();
}

PoolJob* OrderedPool::takeJob(Lock& lock,
                              std::shared_ptr<Preparation>* preparation) {
  for (;;) {
    latchStop();
    if (stopping_) return nullptr;
    // What the producer will need soon comes before the jobs.
    if (preparation != nullptr && !preparations_.empty() && !quietWanted_ &&
        preparedHeld_.load() < preparedLimit_) {
      *preparation = preparations_.top();
      preparations_.pop();
      wakeIdle();
      return nullptr;
    }
    if (secondOpen_ == kNone && alone_.alone() == RetryAlone::kNone &&
        !quietWanted_ && nextTake_ < nextNumber_) {
      PoolJob& job = jobAt(nextTake_);
      // Reserved by the size known at the take, in job order, with the
      // lines not yet printed; a job that needs more than the whole budget
      // waits until it runs alone.
      const uint64_t need = budget_.bytesFor(job.size);
      if (running_ >= runningLimit_ || !budget_.admits(need)) {
        // Lines held back only go once the producer prints them.
        if (mainWaiting_ && budget_.linesHeld()) mainCv_.notify_one();
        budgetBlocked_ = true;
        sleepIdle(lock);
        continue;
      }
      ++nextTake_;
      ++running_;
      budget_.take(need);
      job.reserved_ = need;
      turns_.setBound(job.turn, job.size);
      auto& run = queuedGroups_.front();
      if (--run.second == 0) queuedGroups_.pop_front();
      joinChains(job);
      // The producer, waiting for room, is woken once a good part of the
      // queue is gone, not for each job taken.
      if (mainWaiting_ && queuedGroups_.size() <= queuedGroupLimit_ / 2 &&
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

void OrderedPool::sleepIdle(Lock& lock) {
  flushWakes();
  ++idleWorkers_;
  takeCv_.wait(lock);
  --idleWorkers_;
  if (wokenWorkers_ > 0) --wokenWorkers_;
}

void OrderedPool::wakeBudgetWaiters() {
  if (budgetWaiters_ > 0) budgetCv_.notify_all();
  if (!budgetBlocked_) return;
  budgetBlocked_ = false;
  takeCv_.notify_all();
}

void OrderedPool::workerMain(size_t index) {
  Lock lock(mutex_);
  for (;;) {
    std::shared_ptr<Preparation> preparation;
    PoolJob* job = takeJob(lock, &preparation);
    if (job != nullptr) {
      runJob(lock, *job, index);
    } else if (preparation != nullptr) {
      runPreparation(lock, std::move(preparation));
    } else {
      flushWakes();
      return;
    }
  }
}

void OrderedPool::runJob(Lock& lock, PoolJob& job, size_t worker) {
  awaitChain(lock, job);
  for (;;) {
    unlockAndWake(lock);
    if (!job.learnsIdentity) holdFiles(job);
    runner_.attempt(job, worker);
    lockBriefly(lock);
    releaseAll(job);
    if (!job.report.retry) break;
    retryAlone(lock, job);
  }
  if (job.alone_) endAlone();
  complete(job);
}

void OrderedPool::retryAlone(Lock& lock, PoolJob& job) {
  // Left for want of something: once more, alone, and then for good.
  // Meanwhile it holds no memory.
  job.report = JobReport();
  if (job.alone_) {
    // It came to run alone part way: it waits for its turn like any.
    endAlone();
    job.alone_ = false;
  }
  unclaim(job);
  budget_.giveBack(job.reserved_);
  job.reserved_ = 0;
  wakeBudgetWaiters();
  awaitAlone(lock, job);
}

void OrderedPool::endAlone() {
  alone_.end();
  takeCv_.notify_all();
  notifyChange();
}

void OrderedPool::beginAlone(PoolJob& job) {
  alone_.begin(job.number_);
  job.alone_ = true;
  runner_.runsAlone(job);
  // Later jobs that wait for their turn or for room leave their work.
  advanceTurn();
  turns_.wake(true);
  budgetCv_.notify_all();
  notifyChange();
}

void OrderedPool::awaitAlone(Lock& lock, PoolJob& job) {
  // Every earlier job done and printed: their lines are given back, as
  // with one worker.  (The producer's own thread prints; where it runs
  // the jobs itself, it has printed all before this one.)
  ++aloneAwaitPrint_;
  if (mainWaiting_) mainCv_.notify_one();
  alone_.await(lock, [&] {
    return doneBefore(job.number_) && (inline_ || printFront_ >= job.number_) &&
           alone_.alone() == RetryAlone::kNone;
  });
  --aloneAwaitPrint_;
  beginAlone(job);
  // Nor may a job between its start and its settling hold anything.
  alone_.await(
      lock, [&] { return alone_.filesHeld() == 0 && alone_.holders() == 0; });
}

bool OrderedPool::grow(PoolJob& job, uint64_t bytes) {
  Lock lock(mutex_);
  for (;;) {
    const uint64_t extra = bytes - job.reserved_;
    bool room = budget_.fits(extra);
    if (!room && doneBefore(job.number_)) {
      // The earliest job unfinished needs more than is left: the others
      // leave their work or finish, and then it goes on alone, past the
      // budget if it must.
      if (alone_.alone() == RetryAlone::kNone) beginAlone(job);
      if (alone_.filesHeld() > 1) {
        alone_.awaitChange(lock);
        continue;
      }
      room = true;
    }
    if (room) {
      budget_.take(extra);
      job.reserved_ = bytes;
      return true;
    }
    if (alone_.givesWay(job.number_)) return false;
    if (mainWaiting_ && budget_.linesHeld()) mainCv_.notify_one();
    ++budgetWaiters_;
    budgetCv_.wait(lock);
    --budgetWaiters_;
  }
}

void OrderedPool::resized(PoolJob& job, uint64_t size) {
  if (size > job.size && !job.turn.passed.load())
    turns_.setBound(job.turn, size);
}

void OrderedPool::advanceTurn() {
  turns_.advance(printFront_, nextTake_,
                 [&](uint64_t n) { return jobAt(n).turn.passed.load(); });
}

bool OrderedPool::awaitTurn(PoolJob& job, uint64_t roomLeft) {
  // Room for all that every job in flight may take: no order to keep.
  if (turns_.roomForAll(roomLeft)) return true;
  Lock lock(mutex_);
  std::condition_variable wake;
  bool turn = true;
  turns_.wait(lock, job.number_, wake, [&] {
    advanceTurn();
    if (turns_.front() >= job.number_) return true;
    if (alone_.givesWay(job.number_)) {
      turn = false;
      return true;
    }
    return false;
  });
  return turn;
}

void OrderedPool::passTurn(PoolJob& job) {
  if (turns_.markPassed(job.turn)) return;
  if (turns_.waiting()) {
    Lock lock(mutex_);
    advanceTurn();
    turns_.wake(false);
  }
}

void OrderedPool::complete(PoolJob& job) {
  leaveChains(job);
  budget_.finish(job.reserved_, job.report.lines.size());
  --running_;
  job.done = true;
  wakeBudgetWaiters();
  if (!turns_.markPassed(job.turn) && turns_.waiting()) {
    advanceTurn();
    turns_.wake(false);
  }
  alone_.notify();
  if (quietWanted_ && mainWaiting_) mainCv_.notify_one();
  notifyChange();
  // While it walks, the producer prints at its next step; at the end it
  // waits for the lines.
  if (mainWaiting_ && (walkDone_ || draining_ || aloneAwaitPrint_ > 0) &&
      job.number_ == printFront_) {
    mainCv_.notify_one();
  }
}

namespace {

// Moves `text` to the end of `pieces`: a short one joins the short piece
// before it, a long one (a diff) stays a piece of its own, never copied.
void addPiece(std::vector<std::string>* pieces, std::string* text) {
  constexpr size_t kShort = 64 << 10;
  if (text->empty()) return;
  if (text->size() < kShort && !pieces->empty() &&
      pieces->back().size() < kShort) {
    pieces->back() += *text;
    std::string().swap(*text);
  } else {
    pieces->push_back(std::move(*text));
    std::string().swap(*text);
  }
}

}  // namespace

void OrderedPool::collectPrintable(
    std::vector<std::unique_ptr<PoolJob>>* printed,
    std::vector<std::string>* pieces, PoolJob** due, uint64_t* printing) {
  while (!jobs_.empty()) {
    PoolJob& front = *jobs_.front();
    addPiece(pieces, &front.before);
    if (front.number_ >= firstDeclined_ || !front.done) break;
    if (front.after) {
      // Its step first, outside the lock; then it is printed.
      *due = &front;
      break;
    }
    // Still held while they are written out: given back after.
    *printing += front.report.lines.size();
    addPiece(pieces, &front.report.lines);
    if (front.report.replaced) ++replaced_;
    if (front.report.failed) ++failed_;
    addFoundPairs(front.report.pairsFound, &foundPairs_);
    // Freed once the lock is let go.
    printed->push_back(std::move(jobs_.front()));
    jobs_.pop_front();
    ++printFront_;
  }
  if (jobs_.empty()) addPiece(pieces, &trailing_);
}

void OrderedPool::printDue(Lock& lock) {
  // Until nothing is due: more may come due while the lock is let go.
  std::vector<std::unique_ptr<PoolJob>> printed;
  std::vector<std::string> pieces;
  for (;;) {
    PoolJob* due = nullptr;
    uint64_t printing = 0;
    collectPrintable(&printed, &pieces, &due, &printing);
    if (pieces.empty() && printed.empty() && due == nullptr) return;
    unlockAndWake(lock);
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
    if (printing != 0) {
      budget_.printed(printing);
      // Lines given back may let a waiting job in.
      wakeBudgetWaiters();
    }
    if (due != nullptr) budget_.linesAdded(due->report.lines.size() - before);
    // A job that waits to run alone waits for the lines before it.
    if (aloneAwaitPrint_ > 0) alone_.notify();
  }
}

void OrderedPool::drain() {
  Lock lock(mutex_);
  flushAdded(lock);
  for (;;) {
    printDue(lock);
    latchStop();
    flushWakes();
    if (printFront_ >= std::min(nextNumber_, firstDeclined_)) return;
    mainWaiting_ = true;
    draining_ = true;
    mainCv_.wait(lock);
    draining_ = false;
    mainWaiting_ = false;
  }
}

void OrderedPool::finish() {
  Lock lock(mutex_);
  if (finished_) return;
  flushAdded(lock);
  walkDone_ = true;
  // The producer wants nothing more prepared.
  preparations_ = decltype(preparations_)();
  takeCv_.notify_all();
  for (;;) {
    printDue(lock);
    flushWakes();
    if (printFront_ >= std::min(nextNumber_, firstDeclined_)) break;
    mainWaiting_ = true;
    mainCv_.wait(lock);
    mainWaiting_ = false;
  }
  printDue(lock);
  flushWakes();
  finished_ = true;
  lock.unlock();
  for (std::unique_ptr<Thread>& thread : threads_) thread->join();
  threads_.clear();
}

// A job's identity and its holds.
//
// A job with an identity waits in its chain before its first try.  A job
// that learns its identity counts as holding from its take: it may hold
// what an earlier job needs before it can tell what.  It opens in
// parallel with the others, but goes on past its open only once every
// earlier job has settled its own, so that two of its kind on one
// identity find each other in the claims.

void OrderedPool::joinChains(PoolJob& job) {
  if (job.learnsIdentity) {
    takeHold(job);
  } else if (job.chained_) {
    // Joined in job order: the chain is the order of the jobs on it.
    chains_.join(job.identity, job.number_);
  }
}

void OrderedPool::awaitChain(Lock& lock, PoolJob& job) {
  if (!job.chained_ || chains_.atFront(job.identity, job.number_)) return;
  flushWakes();
  chains_.awaitTurn(lock, job.identity, job.number_);
}

void OrderedPool::unclaim(PoolJob& job) {
  if (!job.claimed_) return;
  job.claimed_ = false;
  chains_.unclaim(job.number_);
}

void OrderedPool::leaveChains(PoolJob& job) {
  unclaim(job);
  if (job.chained_) chains_.leave(job.identity, job.number_);
}

void OrderedPool::holdFiles(PoolJob& job) {
  while (!alone_.tryHoldFiles(job.number_)) {
    Lock lock(mutex_);
    alone_.releaseFiles();
    alone_.await(lock, [&] { return !alone_.givesWay(job.number_); });
  }
  job.filesCounted_ = true;
}

void OrderedPool::countFiles(PoolJob& job) {
  alone_.addFileHold();
  job.filesCounted_ = true;
}

void OrderedPool::releaseAll(PoolJob& job) {
  if (job.filesCounted_) {
    job.filesCounted_ = false;
    alone_.releaseFiles();
  }
  // A try that ended without settling (a failed allocation) holds
  // nothing either.
  if (!job.settled_.load()) settleLocked(job);
}

void OrderedPool::takeHold(PoolJob& job) {
  if (job.holding_) return;
  job.holding_ = true;
  alone_.hold();
}

void OrderedPool::releaseHold(PoolJob& job) {
  if (!job.holding_) return;
  job.holding_ = false;
  alone_.release();
}

void OrderedPool::settle(PoolJob& job) {
  job.settled_.store(true);
  // First the mark, then the look for waiters; a waiter counts itself in
  // first and then looks at the marks: one of the two sees the other.
  if (stateWaiters_.load() > 0) {
    Lock lock(mutex_);
    stateCv_.notify_all();
  }
}

void OrderedPool::settleLocked(PoolJob& job) {
  releaseHold(job);
  job.settled_.store(true);
  if (secondOpen_ == job.number_) {
    // Its second open is made: the takes go on.
    secondOpen_ = kNone;
    takeCv_.notify_all();
  }
  notifyChange();
}

OrderedPool::Claim OrderedPool::claim(PoolJob& job,
                                      const FileIdentity& identity) {
  const uint64_t number = job.number_;
  {
    Lock lock(mutex_);
    awaitChange(lock,
                [&] { return settledBefore(number) || earlierWants(number); });
    if (earlierWants(number)) {
      job.awaited_ = kNone;
      return Claim::kReopen;
    }
    const uint64_t holder = chains_.claim(identity, number);
    if (holder != IdentityChains::kNone) {
      // The system let this process open what an earlier job still
      // holds: that job is waited for.
      job.awaited_ = holder;
      return Claim::kReopen;
    }
    job.claimed_ = true;
    // Under one lock with its settling: never seen holding neither.
    settleLocked(job);
    countFiles(job);
  }
  return alone_.givesWay(number) ? Claim::kLeave : Claim::kHeld;
}

void OrderedPool::awaitReopen(PoolJob& job) {
  Lock lock(mutex_);
  releaseHold(job);
  notifyChange();
  const uint64_t other = job.awaited_;
  if (other == kNone) {
    awaitChange(lock, [&] { return !earlierWants(job.number_); });
  } else {
    awaitChange(lock, [&] { return isDone(other); });
  }
  takeHold(job);
}

void OrderedPool::awaitSecondOpen(PoolJob& job) {
  const uint64_t number = job.number_;
  Lock lock(mutex_);
  releaseHold(job);
  notifyChange();
  awaitChange(lock,
              [&] { return settledBefore(number) && secondOpen_ == kNone; });
  secondOpen_ = number;
  notifyChange();
  awaitChange(lock,
              [&] { return doneBefore(number) && alone_.holders() == 0; });
  takeHold(job);
}

void OrderedPool::settleFailed(PoolJob& job) {
  Lock lock(mutex_);
  settleLocked(job);
  countFiles(job);
}

}  // namespace tesvo
