#include "byte_budget.h"

#include <algorithm>

namespace tesvo {

namespace {

// Room for the guard bytes around a content (at most 256).
constexpr uint64_t kGuardRoom = 512;
// The largest read buffer a worker keeps from one job to the next.  Few
// source files are larger; a larger one is first read in pieces through
// it.  Every page a worker's buffer holds had to be cleared once, and
// with many workers those pages cost more than the pieces.
constexpr uint64_t kMaxKept = uint64_t{1} << 20;
// The spare large buffers may keep this part of the jobs' budget.
constexpr uint64_t kSpareShare = 4;

}  // namespace

ByteBudget::ByteBudget(uint64_t budget, int workers) {
  const uint64_t count = static_cast<uint64_t>(std::max(1, workers));
  keepLimit_ = static_cast<size_t>(std::min(budget / (4 * count), kMaxKept));
  limit_ = budget - keepLimit_ * count;
  spareShare_ = limit_ / kSpareShare;
  limit_ -= spareShare_;
}

uint64_t ByteBudget::bytesFor(uint64_t size) const {
  const uint64_t readNeed = size + kGuardRoom;
  return (readNeed > keepLimit_ ? readNeed : 0) + size;
}

}  // namespace tesvo
