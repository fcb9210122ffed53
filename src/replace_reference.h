// The replacement scan written plainly, a byte at a time, for the tests and
// the fuzz target to hold the fast engine against.  Not used by the tool.
#ifndef TESVO_REPLACE_REFERENCE_H_
#define TESVO_REPLACE_REFERENCE_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "replace.h"
#include "settings.h"

namespace tesvo {

// Same contract as replaceText (guard bytes included), but the result goes
// to `output`, which always receives the full new content, and the offsets
// of the occurrences replaced go to `positions` when given.
inline bool referenceReplace(const uint8_t* input, uint32_t byteCount,
                             const RunSettings& settings, std::string* output,
                             std::vector<uint32_t>* positions = nullptr) {
  output->clear();
  bool replaced = false;
  const bool wholeWord = settings.wordSearch;
  const uint8_t* p = input;
  const uint8_t* end = input + byteCount;
  const std::string& from = settings.fromText;
  const size_t fromLength = from.size();
  while (p < end) {
    if (*p == static_cast<uint8_t>(from[0]) &&
        (!wholeWord || delimiterTable[p[-1]] == 1) &&
        (!wholeWord || delimiterTable[p[fromLength]] == 1) &&
        std::memcmp(p, from.data(), fromLength) == 0) {
      if (positions != nullptr)
        positions->push_back(static_cast<uint32_t>(p - input));
      output->append(settings.toText);
      replaced = true;
      p += fromLength;
    } else {
      output->push_back(static_cast<char>(*p));
      ++p;
    }
  }
  return replaced;
}

// The rule for a table, a position at a time: at each position the
// longest FROM that stands there whole before the end (and, with
// `wholeWord`, between delimiters) is replaced and the scan goes on behind
// it.  `output` always receives the full new content.
inline bool referenceReplaceTable(
    const uint8_t* input, uint32_t byteCount, const std::vector<Pair>& pairs,
    bool wholeWord, std::string* output,
    std::vector<Occurrence>* occurrences = nullptr) {
  output->clear();
  bool replaced = false;
  const uint8_t* p = input;
  const uint8_t* end = input + byteCount;
  while (p < end) {
    size_t best = pairs.size();
    for (size_t i = 0; i < pairs.size(); ++i) {
      const std::string& from = pairs[i].from;
      if (from.size() > static_cast<size_t>(end - p)) continue;
      if (std::memcmp(p, from.data(), from.size()) != 0) continue;
      if (wholeWord &&
          (delimiterTable[p[-1]] == 0 || delimiterTable[p[from.size()]] == 0)) {
        continue;
      }
      if (best == pairs.size() || from.size() > pairs[best].from.size())
        best = i;
    }
    if (best == pairs.size()) {
      output->push_back(static_cast<char>(*p));
      ++p;
      continue;
    }
    if (occurrences != nullptr) {
      occurrences->push_back(
          Occurrence{static_cast<uint32_t>(p - input),
                     static_cast<uint32_t>(pairs[best].from.size()),
                     static_cast<uint32_t>(best)});
    }
    output->append(pairs[best].to);
    replaced = true;
    p += pairs[best].from.size();
  }
  return replaced;
}

}  // namespace tesvo

#endif  // TESVO_REPLACE_REFERENCE_H_
