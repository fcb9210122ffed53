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
  JobReport report;             // filled by the runner

 private:
  friend class OrderedPool;
  uint64_t number_ = 0;
  std::string before;  // the producer's text due right before this job
  bool done = false;
  bool alone_ = false;
  uint64_t reserved_ = 0;  // counted in the budget
  TurnShare turn;
};

// What runs the jobs; called by the pool.
class PoolRunner {
 public:
  virtual ~PoolRunner() = default;
  // On a worker, without the pool's lock: one try at `job`.  A try that
  // leaves its report's retry set is tried again alone (report cleared).
  virtual void attempt(PoolJob& job, size_t worker) = 0;
  // Under the pool's lock: whether no job may be taken now (the runner
  // calls OrderedPool::wakeTakers() once that changes).
  virtual bool holdsTakes() const { return false; }
  // Under the pool's lock, right after `job` is taken, in job order.
  virtual void taken(PoolJob&) {}
  // Under the pool's lock, on the job's worker before its first try; may
  // wait on `lock`.
  virtual void begin(PoolJob&, std::unique_lock<std::mutex>&) {}
  // Under the pool's lock, before a try is made again alone, and once the
  // job is done.
  virtual void retrying(PoolJob&) {}
  virtual void finished(PoolJob&) {}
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
  using Lock = std::unique_lock<std::mutex>;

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
  RetryAlone& alone() { return alone_; }
  // Under the pool's lock: the pool's mutex, for the runner's own waits.
  std::mutex& mutex() { return mutex_; }
  // Under the lock: whether every job before `number` is done.
  bool doneBefore(uint64_t number);
  bool isDone(uint64_t number);
  // Under the lock: the job `number`, taken and not yet printed.
  PoolJob& jobAt(uint64_t number);
  uint64_t printFront() const { return printFront_; }
  uint64_t takenEnd() const { return nextTake_; }
  // Under the lock, before begin() waits: the workers due to be woken are
  // woken now.
  void flushWakes();
  // Under the lock: wakes the workers waiting to take (holdsTakes() ended).
  void wakeTakers() { takeCv_.notify_all(); }
  // Under the lock: waits with the job's changes (a job settled or done).
  template <typename Ready>
  void awaitChange(Lock& lock, Ready ready) {
    ++stateWaiters_;
    stateCv_.wait(lock, ready);
    --stateWaiters_;
  }
  void notifyChange() {
    if (stateWaiters_.load() > 0) stateCv_.notify_all();
  }
  bool changeAwaited() const { return stateWaiters_.load() > 0; }

 private:
  // A worker's wake-up for its turn, and its thread.
  struct Worker {
    std::condition_variable wake;
  };

  void workerMain(size_t index);
  PoolJob* takeJob(Lock& lock, std::shared_ptr<Preparation>* preparation);
  void runPreparation(Lock& lock, std::shared_ptr<Preparation> preparation);
  void runJob(Lock& lock, PoolJob& job, size_t worker);
  void awaitAlone(Lock& lock, PoolJob& job);
  void beginAlone(PoolJob& job);
  void complete(PoolJob& job);
  void latchStop();
  void sleepIdle(Lock& lock);
  void wakeBudgetWaiters();
  void flushAdded(Lock& lock);
  // Marks an idle worker to be woken; every let-go of the lock after it
  // wakes those marked (unlockAndWake, or flushWakes before a wait).
  void wakeIdle();
  void unlockAndWake(Lock& lock);
  void advanceTurn();
  // Takes the text due for printing into `pieces`; *printing grows by
  // the bytes of the jobs' lines among it.
  void collectPrintable(std::vector<std::unique_ptr<PoolJob>>* printed,
                        std::vector<std::string>* pieces, PoolJob** due,
                        uint64_t* printing);
  void printDue(Lock& lock);
  bool stopAsked() const { return stopRequested_ && stopRequested_(); }

  PoolRunner& runner_;
  std::function<void(const std::string&)> print_;
  std::function<bool()> stopRequested_;
  int workerCount_ = 1;
  std::vector<std::unique_ptr<Thread>> threads_;
  std::vector<std::unique_ptr<Worker>> workers_;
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

  bool stopping_ = false;
  uint64_t firstDeclined_ = UINT64_MAX;

  int32_t replaced_ = 0;
  int32_t failed_ = 0;
  std::vector<uint8_t> foundPairs_;
};

}  // namespace tesvo

#endif  // TESVO_ORDERED_POOL_H_
