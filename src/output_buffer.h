// The growable byte buffer that receives a file's new content.
#ifndef TESVO_OUTPUT_BUFFER_H_
#define TESVO_OUTPUT_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tesvo {

// Where buffers take their storage from, with the C library's realloc
// contract: `block` is nullptr or a block from an earlier call, and a
// nullptr result means no storage (the old block then stays valid).
// Blocks are given back with std::free.
using BufferHeap = void* (*)(void* block, size_t size);

// Counts the bytes a job holds against the run's memory budget.
class ByteAllowance {
 public:
  virtual ~ByteAllowance() = default;
  // `bytes` more are about to be taken; may wait for room.  False when
  // they are not to be had now.
  virtual bool take(uint64_t bytes) = 0;
  virtual void giveBack(uint64_t bytes) = 0;
};

class OutputBuffer {
 public:
  static constexpr uint32_t kGrowthStep = 4096;

  // Storage comes from `heap` (nullptr: std::realloc); tests hand in one
  // that fails.
  explicit OutputBuffer(BufferHeap heap = nullptr)
      : heap_(heap != nullptr ? heap : std::realloc) {}
  ~OutputBuffer();
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Drops any storage and content; gives the buffer `newCapacity` bytes of
  // new, empty storage.
  void reset(uint32_t newCapacity);
  // As reset(baseCapacity) followed by as many growth steps as `length`
  // bytes of content need, but with a single allocation.
  void resetToHold(uint32_t baseCapacity, uint64_t length);
  // Drops any storage and content: the buffer is as newly constructed.
  void release();
  // Storage taken from now on is counted by `allowance` (nullptr: by
  // none), which must outlive the storage; set while the buffer is empty.
  void setAllowance(ByteAllowance* allowance) { allowance_ = allowance; }
  // Counts `bytes` that the scan keeps beside the content (the places of
  // its occurrences) by the allowance, for as long as the job holds them;
  // false, and the buffer failed, when they are not to be had.
  bool countBeside(uint64_t bytes) {
    if (allowance_ != nullptr && !allowance_->take(bytes)) {
      fail();
      return false;
    }
    beside_ += bytes;
    return true;
  }
  uint64_t countedBeside() const { return beside_; }
  // Of the bytes counted beside the content, `bytes` are let go.
  void uncountBeside(uint64_t bytes) {
    if (bytes > beside_) bytes = beside_;
    if (allowance_ != nullptr) allowance_->giveBack(bytes);
    beside_ -= bytes;
  }
  // Adds kGrowthStep bytes of capacity, keeping the content.
  void grow();
  // Appends `length` bytes, growing by as many steps as they need (in one
  // allocation).
  void append(const uint8_t* bytes, uint32_t length) {
    if (length <= static_cast<size_t>(end - cursor)) {
      if (length != 0) std::memcpy(cursor, bytes, length);
      cursor += length;
      return;
    }
    appendGrowing(bytes, length);
  }
  void putByte(uint8_t byte) {
    if (cursor >= end) grow();
    if (cursor < end) *cursor++ = byte;
  }

  // True once storage could not be obtained (or the capacity would pass
  // 32 bits); the content is then incomplete and must not be used.  The
  // storage held before the failure is kept, but `end` is pulled back to
  // `cursor` so that nothing more is written until the next reset.
  bool failed() const { return failed_; }
  // Of a failed buffer: whether the content would have passed 32 bits
  // (rather than memory running out).
  bool tooLarge() const { return tooLarge_; }
  uint32_t size() const { return static_cast<uint32_t>(cursor - start); }

  uint32_t capacity = 0;
  uint8_t* start = nullptr;
  uint8_t* cursor = nullptr;
  uint8_t* end = nullptr;

 private:
  void appendGrowing(const uint8_t* bytes, uint32_t length);
  void growSteps(uint64_t steps);
  void allocate(uint64_t newCapacity);
  void fail();

  BufferHeap heap_;
  bool failed_ = false;
  bool tooLarge_ = false;
  ByteAllowance* allowance_ = nullptr;
  uint64_t beside_ = 0;
};

}  // namespace tesvo

#endif  // TESVO_OUTPUT_BUFFER_H_
