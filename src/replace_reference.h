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
  const bool wholeWord = settings.wordSearch != 0;
  const uint8_t* p = input;
  const uint8_t* end = input + byteCount;
  const size_t fromLength = static_cast<size_t>(settings.fromLength);
  while (p < end) {
    if (*p == static_cast<uint8_t>(settings.fromText[0]) &&
        (!wholeWord || delimiterTable[p[-1]] == 1) &&
        (!wholeWord || delimiterTable[p[fromLength]] == 1) &&
        std::strncmp(reinterpret_cast<const char*>(p), settings.fromText,
                     fromLength) == 0) {
      if (positions != nullptr) positions->push_back(static_cast<uint32_t>(p - input));
      output->append(settings.toText, static_cast<size_t>(settings.toLength));
      replaced = true;
      p += fromLength;
    } else {
      output->push_back(static_cast<char>(*p));
      ++p;
    }
  }
  return replaced;
}

}  // namespace tesvo

#endif  // TESVO_REPLACE_REFERENCE_H_
