// The replacement engine.
#ifndef TESVO_REPLACE_H_
#define TESVO_REPLACE_H_

#include <cstdint>
#include <vector>

#include "output_buffer.h"
#include "pair_table.h"
#include "settings.h"

namespace tesvo {

// 1 for a delimiter, 0 for one of the 65 identifier bytes.
extern const uint8_t delimiterTable[256];

// One replaced occurrence: where it starts in the input, and which pair.
struct Occurrence {
  uint32_t position;
  uint32_t pair;
};

inline bool operator==(const Occurrence& a, const Occurrence& b) {
  return a.position == b.position && a.pair == b.pair;
}

// Replaces, in one left-to-right scan, at each position the longest FROM
// of the table that is acceptable there (word mode: stands as a whole
// identifier, judged by the input's neighbour bytes); the scan goes on
// after it; replaced text is never searched again.
// Guard: the byte before `input` and longestFrom() bytes after the content
// must be readable zeros.  Returns true when at least one occurrence was
// replaced: the buffer then holds exactly the new content, unless its
// failed() tells that storage could not be had.  When it returns false
// nothing was copied and the buffer is left without storage, as newly
// constructed.
// `occurrences`: when given, every replaced occurrence is appended in
// ascending order.  `foundPairs`: when given (size() entries), entry i is
// set to 1 when pair i was replaced at least once (never cleared).
bool replaceText(const uint8_t* input, OutputBuffer& outputBuffer, uint32_t byteCount,
                 const PairTable& table, std::vector<Occurrence>* occurrences = nullptr,
                 std::vector<uint8_t>* foundPairs = nullptr);

// Whether replaceText() would replace anything in the `byteCount` bytes
// at `input` (same guards), without copying.  Over a piece of a larger
// content, where the guard zeros stand in for real neighbours, it may say
// yes where the whole content would not, never no where it would.
bool hasOccurrence(const uint8_t* input, uint32_t byteCount, const PairTable& table);

// As above with the one pair settings.fromText -> settings.toText in the
// mode of settings.wordSearch; `positions` gets the offsets replaced.
bool replaceText(const uint8_t* input, OutputBuffer& outputBuffer, uint32_t byteCount,
                 const RunSettings& settings, std::vector<uint32_t>* positions = nullptr);

// For the tests: the narrower block scan even where the processor has a
// wider one (true), or the widest it has again (false).
void useNarrowScan(bool narrow);

// For the tests and the benchmark: which scan a table of pairs gets.
enum class ScanKind {
  kBySize,    // chosen by the size of the table
  kSingle,    // one pattern, by its first and last bytes (a table of one)
  kFiltered,  // a block filter on the first and last bytes of each FROM
  kHashed,    // each position through a prefix filter and hashed buckets
  kWords,     // whole words of identifier FROMs: each identifier looked up
};
void forceScan(ScanKind kind);

}  // namespace tesvo

#endif  // TESVO_REPLACE_H_
