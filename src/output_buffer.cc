#include "output_buffer.h"

#include <cstdlib>

namespace tesvo {

namespace {

constexpr uint64_t kCapacityLimit = UINT32_MAX;

}  // namespace

OutputBuffer::~OutputBuffer() { release(); }

void OutputBuffer::release() {
  std::free(start);
  if (allowance_ != nullptr && capacity != 0) allowance_->giveBack(capacity);
  capacity = 0;
  start = cursor = end = nullptr;
  failed_ = false;
  tooLarge_ = false;
}

void OutputBuffer::allocate(uint64_t newCapacity) {
  // The old storage goes first, so that old and new never need room at
  // the same time.
  release();
  if (newCapacity > kCapacityLimit) {
    tooLarge_ = true;
    fail();
    return;
  }
  if (allowance_ != nullptr && !allowance_->take(newCapacity)) {
    fail();
    return;
  }
  // One byte at least: some heaps answer a request for none with nullptr.
  void* block = heap_(nullptr, newCapacity != 0 ? newCapacity : 1);
  if (block == nullptr) {
    if (allowance_ != nullptr) allowance_->giveBack(newCapacity);
    fail();
    return;
  }
  capacity = static_cast<uint32_t>(newCapacity);
  start = cursor = static_cast<uint8_t*>(block);
  end = start + capacity;
}

void OutputBuffer::reset(uint32_t newCapacity) { allocate(newCapacity); }

void OutputBuffer::resetToHold(uint32_t baseCapacity, uint64_t length) {
  uint64_t newCapacity = baseCapacity;
  if (length > newCapacity) {
    uint64_t steps = (length - newCapacity + kGrowthStep - 1) / kGrowthStep;
    newCapacity += steps * kGrowthStep;
  }
  allocate(newCapacity);
}

void OutputBuffer::fail() {
  failed_ = true;
  end = cursor;
}

void OutputBuffer::growSteps(uint64_t steps) {
  if (failed_) return;
  uint64_t newCapacity = capacity + steps * kGrowthStep;
  if (newCapacity > kCapacityLimit) {
    tooLarge_ = true;
    fail();
    return;
  }
  const size_t written = static_cast<size_t>(cursor - start);
  const uint64_t more = newCapacity - capacity;
  if (allowance_ != nullptr && !allowance_->take(more)) {
    fail();
    return;
  }
  // realloc keeps the whole old storage at the start of the new one, and
  // leaves the old block alone when it fails.
  void* block = heap_(start, newCapacity);
  if (block == nullptr) {
    if (allowance_ != nullptr) allowance_->giveBack(more);
    fail();
    return;
  }
  uint8_t* grown = static_cast<uint8_t*>(block);
  cursor = grown + written;
  start = grown;
  capacity = static_cast<uint32_t>(newCapacity);
  end = start + capacity;
}

void OutputBuffer::grow() { growSteps(1); }

void OutputBuffer::appendGrowing(const uint8_t* bytes, uint32_t length) {
  if (failed_) return;
  uint64_t missing = length - static_cast<uint64_t>(end - cursor);
  growSteps((missing + kGrowthStep - 1) / kGrowthStep);
  if (failed_) return;
  std::memcpy(cursor, bytes, length);
  cursor += length;
}

}  // namespace tesvo
