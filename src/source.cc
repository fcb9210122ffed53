#include "source.h"

namespace tesvo {

std::string shownFolder(const std::string& path, char separator) {
  return path.empty() ? std::string(1, separator) : path;
}

bool Prepared::prepare() { return ahead_->prepare(this); }

void ReadAhead::queue(const std::vector<std::shared_ptr<Prepared>>& work) {
  for (const std::shared_ptr<Prepared>& each : work) each->ahead_ = this;
  if (ahead_ && !work.empty()) {
    fileJobs_.addPreparations(
        std::vector<std::shared_ptr<Preparation>>(work.begin(), work.end()));
  }
}

bool ReadAhead::prepare(Prepared* work) {
  // After a signal no work is begun ahead any more.
  if (system_.caughtSignal() != 0 || work->started_.exchange(true))
    return false;
  work->read();
  std::lock_guard<std::mutex> hold(mutex_);
  work->ready_ = true;
  if (waiting_ == work) done_.notify_one();
  return true;
}

void ReadAhead::take(Prepared* work) {
  if (!work->started_.exchange(true)) {
    work->read();
  } else {
    {
      std::unique_lock<std::mutex> hold(mutex_);
      waiting_ = work;
      done_.wait(hold, [work] { return work->ready_; });
      waiting_ = nullptr;
    }
    // Only the pool's workers work ahead: room for another.
    fileJobs_.preparationTaken();
  }
  // Short of handles or memory while other jobs held theirs: once more
  // when they are done, so that the work fails only as it would with
  // nothing else in flight.
  if (work->shortOfRoom() && fileJobs_.awaitOthers()) work->read();
}

}  // namespace tesvo
