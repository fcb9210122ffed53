#include "scratch.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "platform.h"

namespace tesvo {

namespace {

// Read buffers from this size on are worth large pages.
constexpr size_t kLargeBlock = size_t{2} << 20;

}  // namespace

SpareBlocks::~SpareBlocks() {
  for (auto& kept : kept_) std::free(kept.second);
}

uint8_t* SpareBlocks::take(size_t bytes, size_t* capacity) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (kept_.empty()) return nullptr;
  // The smallest that holds `bytes`, else the largest.
  size_t pick = 0;
  for (size_t i = 1; i < kept_.size(); ++i) {
    const size_t size = kept_[i].first;
    const size_t best = kept_[pick].first;
    if (best < bytes ? size > best : (size >= bytes && size < best)) pick = i;
  }
  *capacity = kept_[pick].first;
  uint8_t* block = kept_[pick].second;
  kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(pick));
  return block;
}

void SpareBlocks::give(uint8_t* block, size_t capacity, bool taken) {
  if (block == nullptr) return;
  std::vector<uint8_t*> dropped;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!taken) {
      // Room is made from the smaller ones at rest.
      std::sort(kept_.begin(), kept_.end());
      while (held_ + capacity > limit_ && !kept_.empty() &&
             kept_.front().first < capacity) {
        held_ -= kept_.front().first;
        dropped.push_back(kept_.front().second);
        kept_.erase(kept_.begin());
      }
      if (held_ + capacity > limit_) {
        dropped.push_back(block);
        block = nullptr;
      } else {
        held_ += capacity;
      }
    }
    if (block != nullptr) kept_.emplace_back(capacity, block);
  }
  // Freed outside the lock: a large block goes back to the system.
  for (uint8_t* gone : dropped) std::free(gone);
}

void SpareBlocks::forget(size_t capacity) {
  std::lock_guard<std::mutex> hold(mutex_);
  held_ -= capacity;
}

void SpareBlocks::clear() {
  std::vector<std::pair<size_t, uint8_t*>> dropped;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    dropped.swap(kept_);
    for (const auto& kept : dropped) held_ -= kept.first;
  }
  for (auto& kept : dropped) std::free(kept.second);
}

Scratch::~Scratch() {
  std::free(block_);
  trim();
}

uint8_t* Scratch::allocate(size_t bytes) {
  uint8_t* block = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
  if (block == nullptr && spares_ != nullptr) {
    // The spares give way to a file that needs the memory.
    spares_->clear();
    block = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
  }
  if (block != nullptr && bytes >= kLargeBlock)
    system_.adviseLarge(block, bytes);
  return block;
}

uint8_t* Scratch::buffer(size_t bytes) {
  if (block_ != nullptr && bytes <= capacity_) return block_;
  if (bytes > keepLimit_) {
    // The kept block stays as it is: freeing and growing it again would
    // have the next files touch fresh pages.
    trim();
    if (spares_ != nullptr) {
      size_t capacity = 0;
      uint8_t* spare = spares_->take(bytes, &capacity);
      if (spare != nullptr && capacity < bytes) {
        // Grown where it lies: the pages it has are kept (a large block
        // is moved by remapping, not copied), only the rest is fresh.
        if (uint8_t* grown =
                static_cast<uint8_t*>(std::realloc(spare, bytes))) {
          system_.adviseLarge(grown, bytes);
          // Now this job's own block, which the store may take in later.
          spares_->forget(capacity);
          large_ = grown;
          largeCapacity_ = bytes;
          return large_;
        }
        spares_->give(spare, capacity, true);
        spare = nullptr;
      }
      if (spare != nullptr) {
        large_ = spare;
        largeCapacity_ = capacity;
        largeTaken_ = true;
        return large_;
      }
    }
    large_ = allocate(bytes);
    largeCapacity_ = large_ != nullptr ? bytes : 0;
    return large_;
  }
  // Doubling up to the kept size: a worker settles on one block soon.
  size_t want = std::max(bytes, std::min(capacity_ * 2, keepLimit_));
  std::free(block_);
  capacity_ = 0;
  block_ = allocate(want);
  if (block_ != nullptr) capacity_ = want;
  return block_;
}

void Scratch::release() {
  std::free(block_);
  block_ = nullptr;
  capacity_ = 0;
  trim();
}

void Scratch::trim() {
  if (spares_ != nullptr) {
    spares_->give(large_, largeCapacity_, largeTaken_);
  } else {
    std::free(large_);
  }
  large_ = nullptr;
  largeCapacity_ = 0;
  largeTaken_ = false;
}

}  // namespace tesvo
