// Fills the run's strings the way the command line does, for the tests,
// the benchmarks and the fuzz target.  Not used by the tool.
#ifndef TESVO_TEST_SETTINGS_H_
#define TESVO_TEST_SETTINGS_H_

#include <cstdint>
#include <cstring>
#include <string>

#include "pair_table.h"
#include "settings.h"

namespace tesvo {

// Sets fromText and toText of `settings` (each at most 255 bytes, no zero
// byte) with their lengths, the rest of both buffers zero, and makes them
// its pair table, in the mode of settings.wordSearch.
inline void setTexts(RunSettings& settings, const std::string& from,
                     const std::string& to) {
  std::memset(settings.fromText, 0, sizeof settings.fromText);
  std::memset(settings.toText, 0, sizeof settings.toText);
  std::memcpy(settings.fromText, from.data(), from.size());
  std::memcpy(settings.toText, to.data(), to.size());
  settings.fromLength = static_cast<int32_t>(from.size());
  settings.toLength = static_cast<int32_t>(to.size());
  settings.pairTable = from.empty() ? PairTable() : onePair(from, to, settings.wordSearch != 0);
}

// As above, for the run's own settings.
inline void setTexts(const std::string& from, const std::string& to) {
  setTexts(runSettings, from, to);
}

// As above, and selects whole-word or plain mode.
inline void setTexts(const std::string& from, const std::string& to,
                     bool wholeWord) {
  runSettings.wordSearch = wholeWord ? 1 : 0;
  setTexts(from, to);
}

}  // namespace tesvo

#endif  // TESVO_TEST_SETTINGS_H_
