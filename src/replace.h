// The replacement engine.
#ifndef TESVO_REPLACE_H_
#define TESVO_REPLACE_H_

#include <cstdint>
#include <vector>

#include "matcher.h"
#include "output_buffer.h"
#include "pair_table.h"

namespace tesvo {

// 1 for a delimiter, 0 for one of the 65 identifier bytes.
extern const uint8_t delimiterTable[256];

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
bool replaceText(const uint8_t* input, OutputBuffer& outputBuffer,
                 uint32_t byteCount, const PairTable& table,
                 std::vector<Occurrence>* occurrences = nullptr,
                 std::vector<uint8_t>* foundPairs = nullptr);

// Whether replaceText() would replace anything in the `byteCount` bytes
// at `input` (same guards), without copying.  Over a piece of a larger
// content, where the guard zeros stand in for real neighbours, it may say
// yes where the whole content would not, never no where it would.
bool hasOccurrence(const uint8_t* input, uint32_t byteCount,
                   const PairTable& table);

// The line feeds among the `size` bytes at `bytes`: a match's line is one
// more than the line feeds before it.
uint64_t countLineFeeds(const uint8_t* bytes, size_t size);

// The matcher of a table of pairs: at each position the longest FROM
// that is acceptable there, replaced by its TO (the rules above).
class PairMatcher final : public Matcher {
 public:
  explicit PairMatcher(PairTable table);
  const PairTable& table() const { return table_; }

  size_t ruleCount() const override { return table_.size(); }
  size_t guardAfter() const override { return table_.longestFrom(); }
  size_t carryOver() const override;
  uint64_t growthBound(uint64_t size) const override;
  // Scans on from `from` to the first match; a caller that wants them all
  // asks replaceAll() for its occurrences instead.
  Scan next(Text& text, uint32_t from, Occurrence* match) const override;
  void replacement(Text& text, const Occurrence& match,
                   std::string* out) const override;
  Scan replaceAll(Text& text, OutputBuffer& output,
                  std::vector<Occurrence>* occurrences,
                  std::vector<uint8_t>* foundRules) const override;
  Scan mayMatch(Text& text) const override;

 private:
  PairTable table_;
  // Of the pairs whose TO is longer than their FROM: the shortest FROM,
  // and the most bytes one of them adds.
  uint64_t shortestGrowing_ = 0;
  uint64_t mostAdded_ = 0;
};

}  // namespace tesvo

#endif  // TESVO_REPLACE_H_
