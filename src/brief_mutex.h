// A mutex for sections of a few microseconds that many threads take at
// once: a thread that finds it taken tries again for a short while before
// it sleeps.  A sleeper is woken by the system, which (on a virtual
// machine above all) can take far longer than the section itself, so
// that the holders' turns would come no faster than the wake-ups.
#ifndef TESVO_BRIEF_MUTEX_H_
#define TESVO_BRIEF_MUTEX_H_

#include <mutex>
#include <thread>

namespace tesvo {

class BriefMutex {
 public:
  void lock() {
    for (int i = 0; i < kTries; ++i) {
      if (mutex_.try_lock()) return;
      std::this_thread::yield();
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  static constexpr int kTries = 200;
  std::mutex mutex_;
};

}  // namespace tesvo

#endif  // TESVO_BRIEF_MUTEX_H_
