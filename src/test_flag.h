// A flag for the tests' threads: set once, waited for by the others.
#ifndef TESVO_TEST_FLAG_H_
#define TESVO_TEST_FLAG_H_

#include <condition_variable>
#include <mutex>

namespace tesvo {

// Something that becomes true once, under its own lock.
struct Flag {
  void set() {
    std::lock_guard<std::mutex> lock(mutex);
    value = true;
    changed.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return value; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool value = false;
};

}  // namespace tesvo

#endif  // TESVO_TEST_FLAG_H_
