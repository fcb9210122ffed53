// One name in its four spellings (-c): snake_case, SCREAMING_SNAKE_CASE,
// PascalCase and camelCase, and the pairs they add to a table.
#ifndef TESVO_SPELLING_H_
#define TESVO_SPELLING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "pair_table.h"

namespace tesvo {

// ASCII letters, digits and '_' only, with at least one letter.
bool isSpellable(const std::string& name);

struct Spellings {
  std::string snake;
  std::string screaming;
  std::string pascal;
  std::string camel;
};

// Leading and trailing '_' stay as they are.  The rest splits into words
// at each run of '_', before a capital after a lower-case letter, and
// before a capital after a digit or a capital when a lower-case letter
// follows it (HTTPServer: HTTP, Server; MD5Sum: MD5, Sum; MD5SUM is one
// word).  Pascal and camel keep one '_' between a word that ends in a
// digit and one that starts with one (x86_64).  Only ASCII letters
// change case.
Spellings spellingsOf(const std::string& name);

// Why the spellings of a table cannot be used.
struct SpellingFault {
  enum Kind { kNone, kClash, kTooLong };
  Kind kind = kNone;
  uint32_t row = 0;       // the row whose spelling failed
  uint32_t otherRow = 0;  // kClash: the earlier row that gave `from` first
  std::string from;       // the spelling
};

// The pairs in force for `typed` (one pair a row, pair r of row r, no FROM
// twice): each typed pair, then its spellings in the order above, each
// with its row.  A spelling is dropped when its row gave its FROM already,
// when it is another row's typed FROM, or when an earlier row's spelling
// gave the same pair.  Two rows whose spellings give one FROM two TOs, or
// a spelling over 255 bytes, set *fault and give no pairs.
std::vector<Pair> addSpellings(const std::vector<Pair>& typed,
                               SpellingFault* fault);

}  // namespace tesvo

#endif  // TESVO_SPELLING_H_
