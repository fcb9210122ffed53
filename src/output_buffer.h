// The growable byte buffer that receives a file's new content.
#ifndef TESVO_OUTPUT_BUFFER_H_
#define TESVO_OUTPUT_BUFFER_H_

#include <cstdint>

namespace tesvo {

class OutputBuffer {
 public:
  static constexpr uint32_t kGrowthStep = 4096;

  OutputBuffer() = default;
  ~OutputBuffer();
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Drops any storage and content; gives the buffer `newCapacity` bytes of
  // new, empty storage.
  void reset(uint32_t newCapacity);
  // Adds kGrowthStep bytes of capacity, keeping the content.
  void grow();
  void append(const uint8_t* bytes, uint32_t length);
  void putByte(uint8_t byte) {
    if (cursor >= end) grow();
    if (cursor < end) *cursor++ = byte;
  }

  // True once storage could not be obtained (or the capacity would pass
  // 32 bits); the content is then incomplete and must not be used.
  bool failed() const { return failed_; }
  uint32_t size() const { return static_cast<uint32_t>(cursor - start); }

  uint32_t capacity = 0;
  uint8_t* start = nullptr;
  uint8_t* cursor = nullptr;
  uint8_t* end = nullptr;

 private:
  bool failed_ = false;
};

}  // namespace tesvo

#endif  // TESVO_OUTPUT_BUFFER_H_
