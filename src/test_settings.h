// Fills the run's strings the way the command line does, for the tests,
// the benchmarks and the fuzz target.  Not used by the tool.
#ifndef TESVO_TEST_SETTINGS_H_
#define TESVO_TEST_SETTINGS_H_

#include <cstdint>
#include <cstring>
#include <string>

#include "settings.h"

namespace tesvo {

// Sets fromText and toText (each at most 255 bytes, no zero byte) with
// their lengths; the rest of both buffers is zero.
inline void setTexts(const std::string& from, const std::string& to) {
  std::memset(runSettings.fromText, 0, sizeof runSettings.fromText);
  std::memset(runSettings.toText, 0, sizeof runSettings.toText);
  std::memcpy(runSettings.fromText, from.data(), from.size());
  std::memcpy(runSettings.toText, to.data(), to.size());
  runSettings.fromLength = static_cast<int32_t>(from.size());
  runSettings.toLength = static_cast<int32_t>(to.size());
}

// As above, and selects whole-word or plain mode.
inline void setTexts(const std::string& from, const std::string& to,
                     bool wholeWord) {
  setTexts(from, to);
  runSettings.wordSearch = wholeWord ? 1 : 0;
}

}  // namespace tesvo

#endif  // TESVO_TEST_SETTINGS_H_
