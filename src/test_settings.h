// Fills the strings of a run's settings the way the command line does, for
// the tests, the benchmarks and the fuzz target.  Not used by the tool.
#ifndef TESVO_TEST_SETTINGS_H_
#define TESVO_TEST_SETTINGS_H_

#include <memory>
#include <string>
#include <utility>

#include "pair_table.h"
#include "replace.h"
#include "settings.h"

namespace tesvo {

// Makes `table` the pairs of `settings`, with their matcher.
inline void setTable(RunSettings& settings, PairTable table) {
  settings.pairTable = std::move(table);
  settings.matcher = std::make_shared<PairMatcher>(settings.pairTable);
}

// Sets fromText and toText of `settings` and makes them its pair table, in
// the mode of settings.wordSearch.
inline void setTexts(RunSettings& settings, const std::string& from,
                     const std::string& to) {
  settings.fromText = from;
  settings.toText = to;
  setTable(settings,
           from.empty() ? PairTable() : onePair(from, to, settings.wordSearch));
}

// As above, and selects whole-word or plain mode.
inline void setTexts(RunSettings& settings, const std::string& from,
                     const std::string& to, bool wholeWord) {
  settings.wordSearch = wholeWord;
  setTexts(settings, from, to);
}

}  // namespace tesvo

#endif  // TESVO_TEST_SETTINGS_H_
