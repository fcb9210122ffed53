// The run's settings and its one counter.
#ifndef TESVO_SETTINGS_H_
#define TESVO_SETTINGS_H_

#include <cstdint>

namespace tesvo {

constexpr int kStringCapacity = 256;  // 255 bytes and the terminating zero

struct RunSettings {
  char fromText[kStringCapacity] = {};
  char toText[kStringCapacity] = {};
  int32_t fromLength = 0;
  int32_t toLength = 0;
  uint8_t wordSearch = 1;     // 1: an occurrence must stand as a whole word
  uint8_t keepTimestamp = 0;  // 1: put the file times back after a rewrite
  int32_t replacedCount = 0;
};

extern RunSettings runSettings;

}  // namespace tesvo

#endif  // TESVO_SETTINGS_H_
