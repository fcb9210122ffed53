#include <algorithm>
#include <cstdlib>

#include "job_control.h"
#include "platform.h"

namespace tesvo {

namespace {

// Read buffers from this size on are worth large pages.
constexpr size_t kLargeBlock = size_t{2} << 20;

}  // namespace

Scratch::~Scratch() {
  std::free(block_);
  std::free(large_);
}

uint8_t* Scratch::allocate(size_t bytes) {
  uint8_t* block = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
  if (block != nullptr && bytes >= kLargeBlock) system_.adviseLarge(block, bytes);
  return block;
}

uint8_t* Scratch::buffer(size_t bytes) {
  if (block_ != nullptr && bytes <= capacity_) return block_;
  if (bytes > keepLimit_) {
    // The kept block stays as it is: freeing and growing it again would
    // have the next files touch fresh pages.
    std::free(large_);
    large_ = allocate(bytes);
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

void Scratch::trim() {
  std::free(large_);
  large_ = nullptr;
}

}  // namespace tesvo
