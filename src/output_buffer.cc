#include "output_buffer.h"

#include <cstdlib>
#include <cstring>

namespace tesvo {

OutputBuffer::~OutputBuffer() { std::free(start); }

void OutputBuffer::reset(uint32_t newCapacity) {
  std::free(start);
  capacity = newCapacity;
  start = static_cast<uint8_t*>(std::malloc(newCapacity ? newCapacity : 1));
  cursor = start;
  end = start + capacity;
}

void OutputBuffer::grow() {
  uint8_t* grown = static_cast<uint8_t*>(std::malloc(capacity + kGrowthStep));
  std::memcpy(grown, start, capacity);
  cursor = grown + (cursor - start);
  std::free(start);
  start = grown;
  capacity += kGrowthStep;
  end = start + capacity;
}

void OutputBuffer::append(const uint8_t* bytes, uint32_t length) {
  while (end < cursor + length) grow();
  std::memcpy(cursor, bytes, length);
  cursor += length;
}

}  // namespace tesvo
