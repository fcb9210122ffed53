// Turns in job order for a reservation that only the earlier jobs may
// have first (disk room for files that grow): a job's turn comes once
// every earlier job has passed its own.  Where the room left holds what
// all the jobs still to pass may take, no order is kept.  Its waits are
// under the pool's lock; passing and the bounds are kept without it.
#ifndef TESVO_RESERVE_TURNS_H_
#define TESVO_RESERVE_TURNS_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace tesvo {

// One job's part.
struct TurnShare {
  // Its reservation is made, or none is needed.  Set without the lock.
  std::atomic<bool> passed{false};
  uint64_t bound = 0;  // counted in the pending growth until it passes
};

class ReserveTurns {
 public:
  // `mostGrowth(size)`: the most a job on `size` bytes may reserve; none
  // given: any.
  explicit ReserveTurns(std::function<uint64_t(uint64_t)> mostGrowth)
      : mostGrowth_(std::move(mostGrowth)) {}

  // What the job may take at most, for a content of `size` bytes.
  void setBound(TurnShare& share, uint64_t size);
  // True once the job has passed; marks it passed, with the bound given
  // back.  Returns whether it was passed already.
  bool markPassed(TurnShare& share);
  // Whether `roomLeft` (0: not known) holds what all may take.
  bool roomForAll(uint64_t roomLeft) const {
    return roomLeft != 0 && roomLeft > pendingGrowth_.load();
  }
  bool waiting() const { return waiters_.load() > 0; }

  // Under the pool's lock.  `passedAt(n)` tells whether job n has passed;
  // jobs before `floor` have, and none from `end` on is in flight.
  template <typename PassedAt>
  void advance(uint64_t floor, uint64_t end, PassedAt passedAt) {
    front_ = std::max(front_, floor);
    while (front_ < end && passedAt(front_)) ++front_;
  }
  uint64_t front() const { return front_; }
  // Waits, with its own wake-up, until `ready()` holds; the caller
  // advances the front in ready().
  template <typename Ready>
  void wait(std::unique_lock<std::mutex>& lock, uint64_t number,
            std::condition_variable& wake, Ready ready) {
    // Counted in before the marks are looked at: see markPassed.
    ++waiters_;
    waiting_.emplace_back(number, &wake);
    while (!ready()) wake.wait(lock);
    for (auto& each : waiting_) {
      if (each.first != number) continue;
      each = waiting_.back();
      waiting_.pop_back();
      break;
    }
    --waiters_;
  }
  // Wakes the waiters whose turn came (all of them with `all`): the
  // others would only wait again.
  void wake(bool all) {
    for (const auto& each : waiting_) {
      if (all || each.first <= front_) each.second->notify_one();
    }
  }

 private:
  std::function<uint64_t(uint64_t)> mostGrowth_;
  uint64_t front_ = 0;  // every job before it has passed
  std::atomic<int> waiters_{0};
  // What the jobs in flight that have not passed may take at most,
  // together (saturated: any).
  std::atomic<uint64_t> pendingGrowth_{0};
  std::vector<std::pair<uint64_t, std::condition_variable*>> waiting_;
};

inline void ReserveTurns::setBound(TurnShare& share, uint64_t size) {
  // Block rounding and the file system's own blocks besides the bytes.
  constexpr uint64_t kSlack = 1 << 20;
  // Any, without a bound: more than a volume holds, yet summed safely.
  constexpr uint64_t kAny = uint64_t{1} << 48;
  const uint64_t bound =
      mostGrowth_ ? std::min(mostGrowth_(size), kAny) + kSlack : kAny;
  if (bound > share.bound) pendingGrowth_ += bound - share.bound;
  if (bound < share.bound) pendingGrowth_ -= share.bound - bound;
  share.bound = bound;
}

inline bool ReserveTurns::markPassed(TurnShare& share) {
  // First the mark, then the look for waiters; a waiter counts itself in
  // first and then looks at the marks: one of the two sees the other.
  if (share.passed.exchange(true)) return true;
  pendingGrowth_ -= share.bound;
  return false;
}

}  // namespace tesvo

#endif  // TESVO_RESERVE_TURNS_H_
