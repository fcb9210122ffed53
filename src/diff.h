// The change that the replacements made to one file, as a unified diff.
#ifndef TESVO_DIFF_H_
#define TESVO_DIFF_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "replace.h"

namespace tesvo {

// What one file looked like and where its occurrences were replaced.
struct Replacements {
  const uint8_t* old = nullptr;  // the content before
  size_t oldSize = 0;
  // Ascending in `old`; each replaced the FROM of its pair by its TO.
  const std::vector<Occurrence>* occurrences = nullptr;
  const PairTable* table = nullptr;
};

// The unified diff "diff -u" writes for the change, with three lines of
// context, headers "--- a/REL" and "+++ b/REL" and no dates.  Lines end
// after each line feed (a carriage return is part of the line) and are
// written as they are, byte for byte.  Empty when no line changed.
std::string unifiedDiff(const std::string& rel, const Replacements& change);

// `path` without its first `startLength` bytes (the start folder and its
// separator), with `separator` turned into "/": the name a diff uses.
std::string diffPath(const std::string& path, size_t startLength,
                     char separator);

}  // namespace tesvo

#endif  // TESVO_DIFF_H_
