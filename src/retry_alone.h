// The rule for a job that failed for want of something the others may
// hold (memory, handles, disk room, its file): it runs again once every
// earlier job is done and no other job holds anything, and only then is
// its failure final.  At most one job runs alone at a time; while it
// does, no other takes a hold.
//
// Holds are counted two ways: tryHoldFiles() without the pool's lock for
// the common way (atomics), hold()/release() for the jobs whose holds are
// known only under it.  Everything else is used under the pool's lock,
// which the waits let go meanwhile.
#ifndef TESVO_RETRY_ALONE_H_
#define TESVO_RETRY_ALONE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tesvo {

class RetryAlone {
 public:
  static constexpr uint64_t kNone = UINT64_MAX;
  using Lock = std::unique_lock<std::mutex>;

  // The job that runs alone now, or kNone.
  uint64_t alone() const { return alone_.load(); }
  // Whether `number` must leave its holds to another job running alone.
  bool givesWay(uint64_t number) const {
    const uint64_t now = alone_.load();
    return now != kNone && now != number;
  }

  // Without the lock: job `number` is about to hold.  False when another
  // job runs alone: it then releases, under the lock, and waits.
  bool tryHoldFiles(uint64_t number) {
    // First the count, then the look: the job about to run alone sets its
    // mark and then looks at the count, so one of the two sees the other.
    filesHeld_.fetch_add(1);
    return !givesWay(number);
  }
  // As one step with what the caller settles there.
  void addFileHold() { filesHeld_.fetch_add(1); }
  void releaseFiles() {
    // The job alone waits for none but its own (at most one).
    if (filesHeld_.fetch_sub(1) <= 2 && alone_.load() != kNone)
      changed_.notify_all();
  }
  int filesHeld() const { return filesHeld_.load(); }

  // Jobs that may hold something not yet counted.
  void hold() { ++holders_; }
  void release() {
    if (--holders_ == 0 && alone_.load() != kNone) changed_.notify_all();
  }
  int holders() const { return holders_; }

  // `number` runs alone from now on.
  void begin(uint64_t number) { alone_ = number; }
  void end() {
    alone_ = kNone;
    changed_.notify_all();
  }
  // Waits until `ready()`, woken on any change here.
  template <typename Ready>
  void await(Lock& lock, Ready ready) {
    ++waiters_;
    changed_.wait(lock, ready);
    --waiters_;
  }
  // For the waits on the other jobs' ends.
  void notify() {
    if (waiters_ > 0) changed_.notify_all();
  }
  // Waits once for a change.
  void awaitChange(Lock& lock) { changed_.wait(lock); }

 private:
  std::atomic<uint64_t> alone_{kNone};
  std::atomic<int> filesHeld_{0};  // jobs opening or holding a file
  int holders_ = 0;                // under the lock
  std::condition_variable changed_;
  int waiters_ = 0;
};

}  // namespace tesvo

#endif  // TESVO_RETRY_ALONE_H_
