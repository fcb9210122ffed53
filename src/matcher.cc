/*
 * Rewrites a text in two passes over a matcher's own next() and replacement(): the first collects
 * the matches, the second copies the bytes between them and puts the replacements in. Nothing is
 * copied until the scan has reached its end, so a failure part way only has to cut the list back.
 */
#include "matcher.h"

namespace tesvo {

Scan Matcher::replaceAll(Text& text, OutputBuffer& output,
                         std::vector<Occurrence>* occurrences,
                         std::vector<uint8_t>* foundRules) const {
  std::vector<Occurrence> own;
  std::vector<Occurrence>* list = occurrences != nullptr ? occurrences : &own;
  // The caller's list may already hold entries: those before this index are neither replaced here
  // nor dropped on failure.
  const size_t first = list->size();
  Occurrence match{};
  // Equality lets an empty match at the very end be found; the step behind it then ends the loop.
  for (uint32_t from = 0; from <= text.size;) {
    const Scan scan = next(text, from, &match);
    if (scan == Scan::kFailed) {
      list->resize(first);
      output.release();
      return Scan::kFailed;
    }
    if (scan == Scan::kNone) break;
    list->push_back(match);
    // An empty match leaves its byte in place: the scan goes on behind it.
    from = match.position + (match.length != 0 ? match.length : 1);
  }
  if (list->size() == first) {
    output.release();
    return Scan::kNone;
  }
  output.reset(text.size);
  std::string replaced;
  uint32_t copied = 0;
  for (size_t i = first; i < list->size(); ++i) {
    const Occurrence& at = (*list)[i];
    if (foundRules != nullptr) (*foundRules)[at.pair] = 1;
    // A match at 2 of length 3 copies bytes 0 and 1, then its replacement, and copying resumes at
    // 5.
    output.append(text.bytes + copied, at.position - copied);
    replaced.clear();
    replacement(text, at, &replaced);
    output.append(reinterpret_cast<const uint8_t*>(replaced.data()),
                  static_cast<uint32_t>(replaced.size()));
    copied = at.position + at.length;
  }
  output.append(text.bytes + copied, text.size - copied);
  return Scan::kFound;
}

namespace {

class NoMatches final : public Matcher {
 public:
  size_t ruleCount() const override { return 0; }
  size_t guardAfter() const override { return 0; }
  size_t carryOver() const override { return 0; }
  uint64_t growthBound(uint64_t) const override { return 0; }
  Scan next(Text&, uint32_t, Occurrence*) const override { return Scan::kNone; }
  void replacement(Text&, const Occurrence&, std::string*) const override {}
};

}  // namespace

const Matcher& noMatches() {
  static const NoMatches none;
  return none;
}

Scan Matcher::mayMatch(Text& text) const {
  Occurrence match{};
  return next(text, 0, &match);
}

}  // namespace tesvo
