// The run on several threads, with the output of the run on one.
//
// One thread walks the tree in the one-thread order and hands each file
// to the pipeline, numbered in that order; a pool of workers opens and
// rewrites the files; every file's lines are kept until all that comes
// before them is printed.  So the output is the same byte for byte for any
// number of workers, and one worker takes the same path as many.  Idle
// workers also take preparations (the listings the walker will want next),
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
// Otherwise the identity is known only
// once the file is open, and an open takes the exclusive hold, so:
//   - opens run in parallel, but a job goes on past its open only when
//     every earlier job has settled its own;
//   - a job whose open finds the file held waits until every earlier job
//     is done and no later one holds a file, then tries once more: only
//     when the file is still held (by another program) does it fail;
//   - a job whose open gives an identity that an earlier job still holds
//     (where the system's hold does not keep out this process) waits for
//     that job and opens again.
#ifndef TESVO_PIPELINE_H_
#define TESVO_PIPELINE_H_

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

#include "output_buffer.h"
#include "platform.h"

namespace tesvo {

// What one file's job leaves for the output and the closing count.
struct JobReport {
  std::string lines;  // printed at the job's place, as they are
  std::string hunks;  // the diff's hunks, where the lines leave them out
  bool replaced = false;
  bool failed = false;
  std::vector<uint32_t> pairsFound;  // the pairs it replaced
  // Left unwritten, with no line, for want of something the run's other
  // jobs may hold (memory, handles, disk room, the file itself): the job
  // is run again once it runs alone.
  bool retry = false;
};

// What the pool gives one job while it runs: the memory it holds is
// counted (take() waits, in job order, for room), and its reservation of
// disk room waits for every earlier job's.
class JobControl : public ByteAllowance {
 public:
  // Waits until every earlier job has reserved the room its write needs
  // or will reserve none, unless `roomLeft` (0: not known) holds what all
  // the jobs in flight may take; false when this job must leave its file
  // for now (it then fails with retry set).
  virtual bool awaitReserveTurn(uint64_t roomLeft) = 0;
  // This job has reserved its room (or needs none).
  virtual void passReserveTurn() = 0;
  // Whether a failure for want of something may leave the file for a
  // later try (false once the job runs alone: its failure is then final).
  virtual bool mayRetry() const = 0;
};

// A step after a file's job that must come in job order: it runs on the
// thread that prints, once every earlier job's lines are printed, and may
// add to the job's report before it is printed.
using InOrderStep = std::function<void(JobReport*)>;
// Marks in `found` (grown as needed) the pairs of `pairs`.
void addFoundPairs(const std::vector<uint32_t>& pairs, std::vector<uint8_t>* found);

// The large read buffers that the workers' files gave back, kept up to a
// share of the budget of their own for the next large files: pages once
// touched need no clearing again.  Used by all workers.
class SpareBlocks {
 public:
  explicit SpareBlocks(size_t limit) : limit_(limit) {}
  ~SpareBlocks();
  SpareBlocks(const SpareBlocks&) = delete;
  SpareBlocks& operator=(const SpareBlocks&) = delete;

  // A block kept, of at least `bytes` bytes where one is, else the largest
  // (*capacity tells its size); nullptr when none is kept.  It counts as
  // the store's until it is given back.
  uint8_t* take(size_t bytes, size_t* capacity);
  // Takes back a block from take(), or keeps a new one where the share
  // allows (the smaller ones kept make room); frees what it does not keep.
  void give(uint8_t* block, size_t capacity, bool taken);
  // A block from take() that its taker keeps as its own after all.
  void forget(size_t capacity);
  // Frees every block at rest: for a job that runs alone, which may need
  // all the memory there is.
  void clear();

 private:
  std::mutex mutex_;
  std::vector<std::pair<size_t, uint8_t*>> kept_;  // at rest
  size_t held_ = 0;  // at rest, and out in take()'s hands
  const size_t limit_;
};

// A worker's read buffer, kept from job to job up to a size; a file that
// needs more gets a block of its own (a spare one where there is), given
// back after its job.
class Scratch {
 public:
  Scratch(Platform& system, size_t keepLimit, SpareBlocks* spares = nullptr)
      : system_(system), keepLimit_(keepLimit), spares_(spares) {}
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // At least `bytes` bytes, not cleared; nullptr when they cannot be had.
  uint8_t* buffer(size_t bytes);
  // Gives back the block of a file too large for the kept one.
  void trim();

 private:
  uint8_t* allocate(size_t bytes);

  Platform& system_;
  uint8_t* block_ = nullptr;  // kept
  size_t capacity_ = 0;
  uint8_t* large_ = nullptr;  // this job's alone
  size_t largeCapacity_ = 0;
  bool largeTaken_ = false;  // large_ is the spares' block
  size_t keepLimit_;
  SpareBlocks* spares_;
};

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
                       Scratch& scratch, JobControl& control, JobReport* report) = 0;
};

// Work done ahead for the walker, such as opening and listing a folder it
// will enter; idle workers take it before files.
class Preparation {
 public:
  virtual ~Preparation() = default;
  // Its place in the order the walker will want the results, compared as
  // a sequence (a folder's place and then its index below it, say): the
  // least is prepared first.
  std::vector<uint32_t> place;
  // Does the work unless the walker has begun it itself; true when its
  // result now waits for the walker, who then calls preparationTaken().
  virtual bool prepare() = 0;
};

// An open folder and its listing, shared by the jobs on its files: the
// names and the path are not copied for each, and whichever thread ends
// the last job frees them.
struct ListedFolder {
  std::shared_ptr<Folder> folder;
  std::string prefix;  // the folder's path as shown, with a separator
  std::vector<FolderEntry> entries;
};

struct PipelineOptions {
  int workers = 1;
  // Results of preparations that may wait for the walker at once (each
  // may hold a folder open).
  int preparedLimit = 64;
  // The memory the files in flight hold (read buffers, new contents,
  // diffs) and the lines not yet printed, together; counted in job order,
  // so that only the earliest job unfinished may go past it.
  uint64_t budget = uint64_t{256} << 20;
  // The handles the process may hold at once (0: no limit): the jobs in
  // flight, the listings read ahead and the folders of queued jobs are
  // kept within it.
  uint64_t handleLimit = 0;
  // The most disk room a file of `size` bytes may take in addition when
  // rewritten; without it, any.
  std::function<uint64_t(uint64_t size)> mostGrowth;
};

class Pipeline {
 public:
  // `print` receives the output, in order, always on the walker's thread.
  Pipeline(Platform& system, FileWork& work, const PipelineOptions& options,
           std::function<void(const std::string&)> print);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The walker's side: one thread, in walk order.
  //
  // Text printed at its place (a folder line, a skip line, a folder's
  // error line), whole lines with their line feeds.
  void addText(const std::string& text);
  // The file `entry` of `listed`, with the size and the identity (all
  // zero where not told) that the listing saw.  The listing and its
  // folder stay while a job needs them.
  // `after`, when given, runs in job order before the file's lines print.
  void addFile(const std::shared_ptr<const ListedFolder>& listed, size_t entry,
               InOrderStep after = nullptr);
  // Hands the files added so far to the workers (addFile keeps a few to
  // hand them over together).
  void handOver();
  // Queues `work` for idle workers, who take the least place first.
  void addPreparations(const std::vector<std::shared_ptr<Preparation>>& work);
  // The walker took a prepared result: room for another.
  void preparationTaken();
  // The walker could not open or list a folder for want of handles or
  // memory: waits until no job is in flight and no listing is being read
  // (printing meanwhile).  False when none was, so that trying again is
  // of no use.
  bool awaitOthers();
  // True once a terminating signal came: no file is started any more, and
  // the walker adds nothing more.
  bool stopping();
  // Waits until every file added so far is done and printed, with the
  // workers kept.
  void drain();
  // Waits for every file started, prints all that is due and stops the
  // workers.  After a signal the output is a prefix of the whole run's.
  void finish();

  // Files counted in the printed output.
  int32_t replacedCount() const { return replaced_; }
  int32_t failedCount() const { return failed_; }
  // Entry i is 1 when a printed file replaced pair i.
  const std::vector<uint8_t>& foundPairs() const { return foundPairs_; }

 private:
  struct Job;
  class Control;
  using Lock = std::unique_lock<std::mutex>;
  // A worker's own: its read buffer, and where it waits for the job
  // before its own on the same file.
  struct Worker {
    Worker(Platform& system, size_t keepLimit, SpareBlocks* spares)
        : scratch(system, keepLimit, spares) {}
    Scratch scratch;
    std::condition_variable handoff;
  };

  void workerMain(size_t index);
  Job* takeJob(Lock& lock, std::shared_ptr<Preparation>* preparation);
  void runPreparation(Lock& lock, std::shared_ptr<Preparation> preparation);
  void runJob(Lock& lock, Job& job, Worker& worker);
  void attempt(Job& job, Worker& worker, Control& control);
  void awaitChain(Lock& lock, Job& job, Worker& worker);
  void awaitAlone(Lock& lock, Job& job);
  void holdFiles(const Job& job);
  void releaseFiles();
  bool growReservation(Job& job, uint64_t bytes);
  bool awaitTurn(Job& job, std::condition_variable& wake, uint64_t roomLeft);
  void setGrowthBound(Job& job, uint64_t size);
  void passTurn(Job& job);
  void advanceTurn();
  void wakeTurnWaiters(bool all);
  bool retryableOpen(Status status);
  bool openSettled(Lock& lock, Job& job, std::unique_ptr<File>* file, Status* status,
                   bool openedAlready);
  void settleAlone(Job& job);
  void hold(Job& job);
  void release(Job& job);
  uint64_t bytesFor(uint64_t size) const;
  bool settledBefore(uint64_t number);
  void complete(Job& job);
  Job& jobAt(uint64_t number);
  bool isDone(uint64_t number);
  void latchStop();
  void sleepIdle(Lock& lock);
  void wakeBudgetWaiters();
  void flushAdded(Lock& lock);
  void notifyState();
  void wakeIdle();
  template <typename Ready>
  void waitState(Lock& lock, Ready ready) {
    ++stateWaiters_;
    stateCv_.wait(lock, ready);
    --stateWaiters_;
  }
  void advanceFronts();
  void collectPrintable(std::vector<std::unique_ptr<Job>>* printed,
                        std::vector<std::string>* pieces, Job** due);
  void printDue(Lock& lock);

  Platform& system_;
  FileWork& work_;
  std::function<void(const std::string&)> print_;
  std::vector<std::thread> threads_;
  // Before the workers: their buffers go back to it as they end.
  std::unique_ptr<SpareBlocks> spares_;
  std::vector<std::unique_ptr<Worker>> workers_;
  bool inline_ = false;  // no worker thread could be started
  bool finished_ = false;

  std::mutex mutex_;
  std::condition_variable takeCv_;   // idle workers: a job or the end
  std::condition_variable stateCv_;  // workers: another job settled or done
  std::condition_variable mainCv_;   // the walker: room, output or the end
  bool mainWaiting_ = false;
  bool draining_ = false;  // the walker waits for every job to print
  int idleWorkers_ = 0;
  int wokenWorkers_ = 0;  // idle workers woken and not yet up
  std::atomic<int> stateWaiters_{0};

  // Files added by the walker and not yet handed over (the walker's own).
  std::vector<std::unique_ptr<Job>> added_;
  std::atomic<bool> stopped_{false};  // stopping_, to be read without the lock

  // Every job not yet printed, from number printFront_ on.
  std::deque<std::unique_ptr<Job>> jobs_;
  uint64_t printFront_ = 0;
  uint64_t nextNumber_ = 0;     // of the next job added
  uint64_t nextTake_ = 0;       // of the next job a worker takes
  uint64_t settledFront_ = 0;   // every job before it has settled its open
  uint64_t doneFront_ = 0;      // every job before it is done
  std::string trailing_;        // text added after the last job
  // Folders of the jobs not yet taken, one entry for each run of jobs in
  // one folder: their number bounds the descriptors held for the queue.
  std::deque<std::pair<const ListedFolder*, uint32_t>> queuedFolders_;
  size_t queuedFolderLimit_ = 0;
  bool walkDone_ = false;
  // Jobs taken and not done, and how many may be (each holds a few
  // handles).
  uint64_t running_ = 0;
  uint64_t jobLimit_ = 0;
  int preparing_ = 0;         // preparations being done
  bool quietWanted_ = false;  // the walker waits for no job in flight

  struct LaterPlace {
    bool operator()(const std::shared_ptr<Preparation>& a,
                    const std::shared_ptr<Preparation>& b) const {
      return a->place > b->place;
    }
  };
  std::priority_queue<std::shared_ptr<Preparation>, std::vector<std::shared_ptr<Preparation>>,
                      LaterPlace>
      preparations_;
  int preparedLimit_ = 0;
  int preparedHeld_ = 0;  // taken by a worker, result not yet taken

  // Identities and a job on each, for jobs taken and not yet done.
  // Few entries (never more than jobs in flight): a short array, with no
  // allocation under the lock once it has grown.
  class IdentityTable {
   public:
    // The job on `identity`, or nullptr.
    uint64_t* find(const FileIdentity& identity);
    void add(const FileIdentity& identity, uint64_t job) { entries_.emplace_back(identity, job); }
    // Drops the entry of `identity` if it is `job`'s.
    void remove(const FileIdentity& identity, uint64_t job);

   private:
    std::vector<std::pair<FileIdentity, uint64_t>> entries_;
  };
  IdentityTable held_;        // identity opened -> the job holding it
  IdentityTable lastListed_;  // identity listed -> the last job taken on it
  int holders_ = 0;            // jobs that may hold a file not yet settled
  bool retryPending_ = false;  // a job waits to open a held file again
  uint64_t retryJob_ = 0;

  uint64_t transientLimit_ = 0;
  size_t keepLimit_ = 0;
  uint64_t jobBytes_ = 0;   // reserved by the files in flight
  uint64_t lineBytes_ = 0;  // lines done and waiting to be printed
  bool budgetBlocked_ = false;  // a worker waits for room to take a job
  std::condition_variable budgetCv_;  // jobs in flight: room to grow
  int budgetWaiters_ = 0;

  // Disk room is reserved in job order: every job before turnFront_ has
  // reserved its room or will reserve none.
  uint64_t turnFront_ = 0;
  std::atomic<int> turnWaiters_{0};
  // What the jobs in flight that have not reserved yet may take at most,
  // together (saturated: any).
  std::atomic<uint64_t> pendingGrowth_{0};
  std::function<uint64_t(uint64_t)> mostGrowth_;
  // The jobs that wait for their turn, each with its worker's wake-up.
  std::vector<std::pair<uint64_t, std::condition_variable*>> turnWaiting_;

  // A job that failed for want of something the others may hold runs
  // again once every earlier job is done and no other job holds a file:
  // the one job that may do so now (kNone: none), and the jobs that are
  // opening or holding a file.
  static constexpr uint64_t kNone = UINT64_MAX;
  std::atomic<uint64_t> aloneJob_{kNone};
  std::atomic<int> filesHeld_{0};
  std::condition_variable aloneCv_;
  int aloneWaiters_ = 0;

  bool stopping_ = false;
  uint64_t firstDeclined_ = UINT64_MAX;

  int32_t replaced_ = 0;
  int32_t failed_ = 0;
  std::vector<uint8_t> foundPairs_;
};

}  // namespace tesvo

#endif  // TESVO_PIPELINE_H_
