// Fills the strings of a run's settings the way the command line does, for
// the tests, the benchmarks and the fuzz target.  Not used by the tool.
#ifndef TESVO_TEST_SETTINGS_H_
#define TESVO_TEST_SETTINGS_H_

#include <string>

#include "pair_table.h"
#include "settings.h"

namespace tesvo {

// Sets fromText and toText of `settings` and makes them its pair table, in
// the mode of settings.wordSearch.
inline void setTexts(RunSettings& settings, const std::string& from,
                     const std::string& to) {
  settings.fromText = from;
  settings.toText = to;
  settings.pairTable = from.empty() ? PairTable() : onePair(from, to, settings.wordSearch != 0);
}

// As above, and selects whole-word or plain mode.
inline void setTexts(RunSettings& settings, const std::string& from, const std::string& to,
                     bool wholeWord) {
  settings.wordSearch = wholeWord ? 1 : 0;
  setTexts(settings, from, to);
}

}  // namespace tesvo

#endif  // TESVO_TEST_SETTINGS_H_
