// What finds the places of a text to change and what takes their place.
//
// The rewrite, the diff, the renames, the dry run and the disk-room order
// know a run's search only through this interface: where the next match
// starts, how long it is, what replaces it and which rule gave it, and the
// few properties a caller sizes its buffers by.  The literal scans (one
// pair, a table of pairs) are its first implementations; a pattern matcher
// or a filter over another matcher plugs in beside them.
#ifndef TESVO_MATCHER_H_
#define TESVO_MATCHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output_buffer.h"

namespace tesvo {

// One match: where it starts in the text, how many bytes it covers, and
// the rule that gave it (the pair of a table, the pattern of a list).
struct Occurrence {
  uint32_t position;
  uint32_t length;
  uint32_t pair;
};

inline bool operator==(const Occurrence& a, const Occurrence& b) {
  return a.position == b.position && a.length == b.length && a.pair == b.pair;
}

// What a matcher keeps of one text while it scans it: the regions a filter
// allows, a pattern engine's match data.  Made by the matcher the first
// time it needs it, and dropped with the text.
class TextState {
 public:
  virtual ~TextState() = default;
};

// One text to scan.  In front of `bytes` one readable byte, and after its
// `size` bytes guardAfter() readable zeros: the scans read past both ends
// instead of testing for them.
struct Text {
  Text(const uint8_t* bytes, uint32_t size) : bytes(bytes), size(size) {}
  const uint8_t* bytes;
  uint32_t size;
  // The matcher's own, made when first needed.
  std::unique_ptr<TextState> state;
  // Set by a matcher that gave up on this text (say, a pattern that hit
  // its limit of steps): the text of the file's error line, which the
  // path follows after " : ".
  std::string failure;
};

enum class Scan {
  kNone,    // no match
  kFound,   // at least one
  kFailed,  // the matcher gave up on the text: Text::failure says why
};

class Matcher {
 public:
  virtual ~Matcher() = default;

  // The rules: every match's `pair` is below ruleCount().
  virtual size_t ruleCount() const = 0;

  // Readable zeros needed after a text's end.
  virtual size_t guardAfter() const = 0;
  // Bytes that a scan in pieces (mayMatch() over each piece) carries from
  // the end of one piece to the front of the next, so that nothing it
  // looks for falls between two: one less than the longest match, or than
  // the longest literal a prefilter looks for.  SIZE_MAX: a text cannot
  // be scanned in pieces.
  virtual size_t carryOver() const = 0;
  // The most bytes that replacing every match can add to a text of `size`
  // bytes (0: no match makes a text longer).
  virtual uint64_t growthBound(uint64_t size) const = 0;

  // The first match that starts at or after `from` (a position where the
  // scan may stand: the start, or the end of a match): kFound with
  // *match filled, kNone, or kFailed.
  virtual Scan next(Text& text, uint32_t from, Occurrence* match) const = 0;
  // Appends what replaces `match`, found in `text`, to *out.
  virtual void replacement(Text& text, const Occurrence& match,
                           std::string* out) const = 0;

  // Replaces in one left-to-right scan every match, each found after the
  // one before; replaced text is never searched again.  kFound: `output`
  // holds exactly the new content, unless its failed() tells that storage
  // could not be had.  Otherwise nothing was copied and `output` is left
  // without storage, as newly constructed.  `occurrences`, when given,
  // gets every match appended in ascending order; `foundRules`, when
  // given (ruleCount() entries), gets entry i set to 1 for each rule that
  // matched (never cleared).  The default goes through next() and
  // replacement(); the literal scans have faster ones of their own.
  virtual Scan replaceAll(Text& text, OutputBuffer& output,
                          std::vector<Occurrence>* occurrences = nullptr,
                          std::vector<uint8_t>* foundRules = nullptr) const;

  // Whether `text`, a piece of a larger content whose neighbours the
  // guard zeros stand in for, may hold a match: it may say yes where the
  // whole content would not, never no where it would.
  virtual Scan mayMatch(Text& text) const;
};

// The matcher of a run without pairs: it finds nothing.
const Matcher& noMatches();

}  // namespace tesvo

#endif  // TESVO_MATCHER_H_
