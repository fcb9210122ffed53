// An ordered pool: jobs numbered in the order they are added, run by a
// pool of workers, their results printed by one printer in that order.
// It knows nothing of files: what a job does is its runner's.
//
// One producer thread adds text and jobs in run order and prints: every
// job's lines are kept until all that comes before them is printed, so the
// output is the same byte for byte for any number of workers, and one
// worker takes the same path as many.  Idle workers also take
// preparations (work the producer will want next) before any job.
//
// The result does not depend on the number of workers, even where the
// jobs' own holdings use up a limit:
//   - a job that fails for want of something the others may hold, before
//     it changed anything, is run again once every earlier job is done and
//     no other job holds anything (see RetryAlone);
//   - memory is counted from a job's take until its lines are printed, in
//     job order: only the earliest job unfinished may pass the budget, and
//     it then runs alone (see ByteBudget);
//   - a reservation that must come in job order waits for every earlier
//     job's (see ReserveTurns);
//   - the jobs in flight, the preparations waiting and the groups of
//     queued jobs are kept within given bounds.
// Jobs on one identity never overlap and run in job order (see
// PoolJob::identity); a job that learns its identity only from its first
// step (an open) goes on past it once every earlier job has settled its
// own (see claim()).
//
// The pool's lock is its own: no other class takes it, and the runner
// asks for every wait through the calls below.
// After a stop the output is a prefix of the whole run's: the jobs started
// are exactly those before one number, and all of them are printed.
#ifndef TESVO_ORDERED_POOL_H_
#define TESVO_ORDERED_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "byte_budget.h"
#include "identity_chains.h"
#include "platform.h"
#include "reserve_turns.h"
#include "retry_alone.h"

namespace tesvo {

// What one job leaves for the output and the closing count.
struct JobReport {
  std::string lines;  // printed at the job's place, as they are
  std::string hunks;  // the diff's hunks, where the lines leave them out
  bool replaced = false;
  bool failed = false;
  std::vector<uint32_t> pairsFound;  // the pairs it replaced
  // Left undone, with no line, for want of something the run's other
  // jobs may hold: the job is run again once it runs alone.
  bool retry = false;
};

// A step after a job that must come in job order: it runs on the thread
// that prints, once every earlier job's lines are printed, and may add to
// the job's report before it is printed.
using InOrderStep = std::function<void(JobReport*)>;
// Marks in `found` (grown as needed) the pairs of `pairs`.
void addFoundPairs(const std::vector<uint32_t>& pairs,
                   std::vector<uint8_t>* found);

// Work done ahead for the producer; idle workers take it before jobs.
class Preparation {
 public:
  virtual ~Preparation() = default;
  // Its place in the order the producer will want the results, compared
  // as a sequence: the least is prepared first.
  std::vector<uint32_t> place;
  // Does the work unless the producer has begun it itself; true when its
  // result now waits for the producer, who then calls preparationTaken().
  virtual bool prepare() = 0;
};

class OrderedPool;

// One job; its runner's own type derives from it.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  uint64_t number() const { return number_; }
  // Whether the job runs alone: its failure is then final.
  bool alone() const { return alone_; }
  // What it holds of the budget; read on its own worker.
  uint64_t reserved() const { return reserved_; }

  // Set by the producer before the job is added.
  uint64_t size = 0;            // what it holds from its take: bytesFor(size)
  const void* group = nullptr;  // jobs queued one after another in one group
                                // share what the group holds (a folder)
  InOrderStep after;            // run by the printer, then cleared
  // Jobs on one identity run one after another in job order: a job with
  // an identity starts once every earlier job on it is done.  A job that
  // learns its identity only in its first step (`learnsIdentity`) tells
  // it with claim(); its holds are counted from its take until it settles.
  FileIdentity identity;
  bool learnsIdentity = false;
  JobReport report;  // filled by the runner

 private:
  friend class OrderedPool;
  uint64_t number_ = 0;
  std::string before;  // the producer's text due right before this job
  bool done = false;
  bool alone_ = false;
  uint64_t reserved_ = 0;  // counted in the budget
  TurnShare turn;
  bool chained_ = false;  // in the chain of its identity
  // Its first step is settled: set without the lock on the common way.
  std::atomic<bool> settled_{false};
  bool holding_ = false;       // counted in the retry alone's holders
  bool claimed_ = false;       // holds the identity it learnt
  bool filesCounted_ = false;  // counted in the retry alone's files held
  uint64_t awaited_ = 0;       // what a claim given back waits for
};

// What runs the jobs; called by the pool.
class PoolRunner {
 public:
  virtual ~PoolRunner() = default;
  // On a worker, without the pool's lock: one try at `job`.  A try that
  // leaves its report's retry set is tried again alone (report cleared).
  virtual void attempt(PoolJob& job, size_t worker) = 0;
  // Under the pool's lock: `job` runs alone from now on, and may need all
  // the memory there is.
  virtual void runsAlone(PoolJob&) {}
};

struct PoolOptions {
  int workers = 1;
  // Results of preparations that may wait for the producer at once.
  int preparedLimit = 64;
  // Jobs in flight at once (0: one for each worker).
  uint64_t runningLimit = 0;
  // Groups of queued jobs not yet taken (each may hold a folder open).
  size_t queuedGroupLimit = 64;
  // The memory the jobs in flight hold and the lines not yet printed,
  // together; counted in job order.
  uint64_t budget = uint64_t{256} << 20;
  // The most a job on `size` bytes may reserve in its turn; none: any.
  std::function<uint64_t(uint64_t size)> mostGrowth;
  // True once the run is to stop (a terminating signal).
  std::function<bool()> stopRequested;
  // Starts a worker's thread (see Platform::startThread); none: a thread
  // of the system's own stack size.
  std::function<bool(std::function<void()>, std::unique_ptr<Thread>*)>
      startThread;
};

class OrderedPool {
 public:
  // `print` receives the output, in order, always on the producer's thread.
  OrderedPool(PoolRunner& runner, const PoolOptions& options,
              std::function<void(const std::string&)> print);
  ~OrderedPool();
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  size_t keepLimit() const { return budget_.keepLimit(); }
  uint64_t spareShare() const { return budget_.spareShare(); }
  uint64_t bytesFor(uint64_t size) const { return budget_.bytesFor(size); }

  // The producer's side: one thread, in run order.
  //
  // Text printed at its place, whole lines with their line feeds.
  void addText(const std::string& text);
  // A job; numbered in the order added.  Kept with a few others to be
  // handed over together.
  void add(std::unique_ptr<PoolJob> job);
  // Hands the jobs added so far to the workers.
  void handOver();
  void addPreparations(const std::vector<std::shared_ptr<Preparation>>& work);
  void preparationTaken();
  // Waits until no job is in flight and no preparation is being done
  // (printing meanwhile); false when none was.
  bool awaitOthers();
  // True once a stop came: no job is started any more.
  bool stopping();
  // Waits until every job added so far is done and printed.
  void drain();
  // Waits for every job started, prints all that is due and stops the
  // workers.
  void finish();

  int32_t replacedCount() const { return replaced_; }
  int32_t failedCount() const { return failed_; }
  const std::vector<uint8_t>& foundPairs() const { return foundPairs_; }

  // The runner's side, from within attempt() on the job's worker.
  //
  // The job takes `bytes` in all (more than it reserved): false when they
  // are not to be had now (it must then leave its work for a later try).
  bool grow(PoolJob& job, uint64_t bytes);
  // The job's content is now `size` bytes: its bound grows with it.
  void resized(PoolJob& job, uint64_t size);
  // The job's turn to reserve (see JobControl).
  bool awaitTurn(PoolJob& job, uint64_t roomLeft);
  void passTurn(PoolJob& job);

  // The first step of a job that does not learn its identity is settled.
  void settle(PoolJob& job);
  // What became of a claim.
  enum class Claim {
    kHeld,    // the job holds what it opened, and has settled
    kReopen,  // an earlier job wants it or its handles: the job gives back
              // what it opened, calls awaitReopen(), and opens again
    kLeave,   // settled, but another job now runs alone: the job gives
              // back what it opened and leaves its work for a later try
  };
  // A job that learns its identity has opened `identity`: waits until
  // every earlier job has settled its first step.
  Claim claim(PoolJob& job, const FileIdentity& identity);
  void awaitReopen(PoolJob& job);
  // Its open found the thing held, perhaps by another job of the run:
  // waits until every earlier job is done and no later one holds
  // anything, for a second open that tells whether something else holds
  // it (the takes are held meanwhile).
  void awaitSecondOpen(PoolJob& job);
  // Its open failed: settled, holding nothing.
  void settleFailed(PoolJob& job);

 private:
  using Lock = std::unique_lock<std::mutex>;
  static constexpr uint64_t kNone = UINT64_MAX;

  void workerMain(size_t index);
  PoolJob* takeJob(Lock& lock, std::shared_ptr<Preparation>* preparation);
  void runPreparation(Lock& lock, std::shared_ptr<Preparation> preparation);
  void runJob(Lock& lock, PoolJob& job, size_t worker);
  void retryAlone(Lock& lock, PoolJob& job);
  void awaitAlone(Lock& lock, PoolJob& job);
  void beginAlone(PoolJob& job);
  void endAlone();
  void complete(PoolJob& job);
  void latchStop();
  void sleepIdle(Lock& lock);
  void wakeBudgetWaiters();
  void flushAdded(Lock& lock);
  // Marks an idle worker to be woken; every let-go of the lock after it
  // wakes those marked (unlockAndWake, or flushWakes before a wait).
  void wakeIdle();
  void flushWakes();
  void unlockAndWake(Lock& lock);
  void advanceTurn();
  // Takes the text due for printing into `pieces`; *printing grows by
  // the bytes of the jobs' lines among it.
  void collectPrintable(std::vector<std::unique_ptr<PoolJob>>* printed,
                        std::vector<std::string>* pieces, PoolJob** due,
                        uint64_t* printing);
  void printDue(Lock& lock);
  bool stopAsked() const { return stopRequested_ && stopRequested_(); }

  // Under the lock: the job `number`, taken and not yet printed.
  PoolJob& jobAt(uint64_t number);
  // Under the lock: whether every job before `number` is done, or has
  // settled its first step.
  bool doneBefore(uint64_t number);
  bool isDone(uint64_t number);
  bool settledBefore(uint64_t number);

  // A job's identity and its holds, from its take (joinChains) to its end
  // (leaveChains), under the lock but for holdFiles().
  void joinChains(PoolJob& job);
  void awaitChain(Lock& lock, PoolJob& job);
  void leaveChains(PoolJob& job);
  void unclaim(PoolJob& job);
  // Before a try: its files are counted, once no other job runs alone.
  void holdFiles(PoolJob& job);
  void countFiles(PoolJob& job);
  // After a try: it holds nothing any more.
  void releaseAll(PoolJob& job);
  void takeHold(PoolJob& job);
  void releaseHold(PoolJob& job);
  void settleLocked(PoolJob& job);
  // Whether an earlier job than `number` wants what it opened: one that
  // opens again what it found held, or one that runs alone.
  bool earlierWants(uint64_t number) const {
    return secondOpen_ < number || alone_.alone() < number;
  }

  // Waits with the jobs' changes (a job settled or done).
  template <typename Ready>
  void awaitChange(Lock& lock, Ready ready) {
    ++stateWaiters_;
    stateCv_.wait(lock, ready);
    --stateWaiters_;
  }
  void notifyChange() {
    if (stateWaiters_.load() > 0) stateCv_.notify_all();
  }

  PoolRunner& runner_;
  std::function<void(const std::string&)> print_;
  std::function<bool()> stopRequested_;
  int workerCount_ = 1;
  std::vector<std::unique_ptr<Thread>> threads_;
  bool inline_ = false;  // no worker thread could be started
  bool finished_ = false;

  std::mutex mutex_;
  std::condition_variable takeCv_;   // idle workers: a job or the end
  std::condition_variable stateCv_;  // workers: another job settled or done
  std::condition_variable mainCv_;   // the producer: room, output or the end
  bool mainWaiting_ = false;
  bool draining_ = false;
  int idleWorkers_ = 0;
  int wokenWorkers_ = 0;  // idle workers woken and not yet up
  // Idle workers to wake once the lock is let go: woken under it, each
  // would only wait for the lock.
  int wakesDue_ = 0;
  std::atomic<int> stateWaiters_{0};

  // The producer's own: jobs added and not yet handed over, and the text
  // added after the last of them.
  std::vector<std::unique_ptr<PoolJob>> added_;
  std::string pendingText_;
  std::atomic<bool> stopped_{false};  // stopping_, to be read without the lock

  // Every job not yet printed, from number printFront_ on.
  std::deque<std::unique_ptr<PoolJob>> jobs_;
  uint64_t printFront_ = 0;
  uint64_t nextNumber_ = 0;
  uint64_t nextTake_ = 0;
  uint64_t doneFront_ = 0;  // every job before it is done
  std::string trailing_;    // text added after the last job
  // The groups of the jobs not yet taken, one entry for each run of jobs
  // in one group.
  std::deque<std::pair<const void*, uint32_t>> queuedGroups_;
  size_t queuedGroupLimit_ = 0;
  bool walkDone_ = false;
  uint64_t running_ = 0;
  uint64_t runningLimit_ = 0;
  int preparing_ = 0;
  bool quietWanted_ = false;
  int aloneAwaitPrint_ = 0;  // jobs that wait for the lines before them

  struct LaterPlace {
    bool operator()(const std::shared_ptr<Preparation>& a,
                    const std::shared_ptr<Preparation>& b) const {
      return a->place > b->place;
    }
  };
  std::priority_queue<std::shared_ptr<Preparation>,
                      std::vector<std::shared_ptr<Preparation>>, LaterPlace>
      preparations_;
  int preparedLimit_ = 0;
  std::atomic<int> preparedHeld_{0};  // taken by a worker, result not yet taken

  ByteBudget budget_;
  bool budgetBlocked_ = false;        // a worker waits for room to take a job
  std::condition_variable budgetCv_;  // jobs in flight: room to grow
  int budgetWaiters_ = 0;
  ReserveTurns turns_;
  RetryAlone alone_;
  IdentityChains chains_;
  uint64_t settledFront_ = 0;    // every job before it has settled
  uint64_t secondOpen_ = kNone;  // the job that waits to open again

  bool stopping_ = false;
  uint64_t firstDeclined_ = UINT64_MAX;

  int32_t replaced_ = 0;
  int32_t failed_ = 0;
  std::vector<uint8_t> foundPairs_;
};

}  // namespace tesvo

#endif  // TESVO_ORDERED_POOL_H_
