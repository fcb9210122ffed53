// Regular expressions (-e): each row's FROM a PCRE2 pattern, its TO a
// template that PCRE2 expands for each match.
#ifndef TESVO_PATTERN_H_
#define TESVO_PATTERN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "matcher.h"
#include "output_buffer.h"
#include "pair_table.h"

namespace tesvo {

struct PatternRow {
  std::string from;  // the pattern
  std::string to;    // the template: $1, ${1}, ${name}, $name, $$
};

// Why rows could not be compiled: the first bad row and what is wrong with
// it, as the text before " : FROM" of its error line ("bad pattern at
// offset 3 (missing closing parenthesis)", without "Error-").
struct PatternFault {
  bool failed = false;
  size_t row = 0;
  bool inTemplate = false;  // the line names the TO, not the FROM
  std::string text;
};

struct CompiledPatterns;

// Strings one of which every match of `pattern` holds, read from the
// pattern only as far as it is sure: literal bytes, escaped punctuation,
// classes, groups (plain, non-capturing, named) with their alternatives,
// quantifiers.  Of the sets it could give, the one whose shortest string
// is the longest (up to 16 bytes), then the smallest; at most 16 strings of
// at most 255 bytes.  For `pci_(read|write)_config_(byte|word)`:
// pci_read_config_ and pci_write_config_.  Empty when it finds none or
// meets what it does not follow (an inline option, a verb, a lookaround,
// \Q...\E, \K, an escape it does not know, ...).
std::vector<std::string> requiredLiterals(const std::string& pattern);

// The rows of a run, compiled once; read-only, safe on many threads at
// once.  Matched on bytes (UTF only where a pattern starts with (*UTF)),
// ^ and $ at every line's start and end, . never a line feed; through
// PCRE2's JIT where the platform has it.
class PatternSet {
 public:
  PatternSet(const PatternSet&) = delete;
  PatternSet& operator=(const PatternSet&) = delete;
  ~PatternSet();

  // The rows compiled, or nullptr with `fault` filled: a pattern that does
  // not compile or can match the empty string, or a template that names a
  // group its pattern does not have.
  // `prefilter`: when every row has required literals, a content that
  // holds none of them is passed over before PCRE2 sees it.
  static std::shared_ptr<const PatternSet> compile(
      const std::vector<PatternRow>& rows, bool wordSearch, PatternFault* fault,
      bool prefilter = true);

  size_t size() const;
  bool wordSearch() const { return wordSearch_; }
  // Whether every row runs through the JIT.
  bool jitted() const;
  // The most that replacing every match can add to a content of `size`
  // bytes: no row matches fewer bytes than its shortest match, nor makes
  // more of one than its template's bytes and each group it names as long
  // as the whole match.
  uint64_t growthBound(uint64_t size) const;
  const CompiledPatterns& compiled() const { return *compiled_; }

  // Whether the prefilter is in force, and the readable zeros it needs
  // after a content (0 when it is not).
  bool prefiltered() const { return literals_.size() != 0; }
  size_t guardAfter() const { return literals_.longestFrom(); }
  // False only when no row can match in the `size` bytes at `bytes`,
  // which have guardAfter() readable zeros after them: none holds its
  // required literals.
  bool mayHoldMatch(const uint8_t* bytes, uint32_t size) const;

 private:
  PatternSet() = default;
  std::unique_ptr<CompiledPatterns> compiled_;
  bool wordSearch_ = true;
  PairTable literals_;  // each row's required literals, searched anywhere
};

// One replaced match: where it starts in the input, its length, its row
// and what took its place.
struct PatternEdit {
  uint32_t position = 0;
  uint32_t length = 0;
  uint32_t row = 0;
  std::string to;
};

enum class PatternResult {
  kNone,        // nothing matched: the buffer is untouched
  kReplaced,    // the buffer holds the new content (unless it failed())
  kTooComplex,  // a match or depth limit of PCRE2 was reached
  kNoMemory,    // PCRE2 could not have the memory it needed
};

// The most one search may take (PCRE2's match limit, depth limit and
// heap limit in KiB): enough for any reasonable pattern on any file, and
// small enough that a pattern that backtracks without end stops within a
// few seconds.
struct PatternLimits {
  uint32_t match = 10000000;
  uint32_t depth = 1000000;
  uint32_t heapKiB = 256 * 1024;
};

// Replaces, left to right, each counted match of `set` in the `size`
// bytes at `input`: at each position the leftmost match of any row; of
// those that start there, the longest; then the earlier row.  In word
// mode a match counts only where the byte before it and the byte after
// it are not identifier bytes; one that does not count is searched past
// from the byte after its start.  Replaced text is never searched again.
// The new content goes to `output` (as replaceText() leaves it); each
// edit, when `edits` is given, is appended in ascending order.
// `foundRows`, when given (size() entries), gets entry i set to 1 when row
// i replaced something.
PatternResult replacePatterns(const PatternSet& set, const uint8_t* input,
                              size_t size, OutputBuffer& output,
                              std::vector<PatternEdit>* edits = nullptr,
                              std::vector<uint8_t>* foundRows = nullptr,
                              const PatternLimits& limits = PatternLimits());

// The patterns as the run's matcher: each occurrence's `pair` is its row.
// A match may be as long as the content, so a content is never searched
// in pieces; only the prefilter, where it is in force, may tell from the
// pieces that a content holds no match.  One that meets PCRE2's limits
// fails with the line "pattern too complex for this file".
class PatternMatcher final : public Matcher {
 public:
  explicit PatternMatcher(std::shared_ptr<const PatternSet> set)
      : set_(std::move(set)) {}
  size_t ruleCount() const override { return set_->size(); }
  size_t guardAfter() const override { return set_->guardAfter(); }
  size_t carryOver() const override {
    return set_->prefiltered() ? set_->guardAfter() - 1 : SIZE_MAX;
  }
  uint64_t growthBound(uint64_t size) const override {
    return set_->growthBound(size);
  }
  Scan next(Text& text, uint32_t from, Occurrence* match) const override;
  void replacement(Text& text, const Occurrence& match,
                   std::string* out) const override;
  Scan replaceAll(Text& text, OutputBuffer& output,
                  std::vector<Occurrence>* occurrences = nullptr,
                  std::vector<uint8_t>* foundRules = nullptr) const override;
  // Whether the piece holds one of the rows' literals (the prefilter alone).
  Scan mayMatch(Text& text) const override;

 private:
  std::shared_ptr<const PatternSet> set_;
};

}  // namespace tesvo

#endif  // TESVO_PATTERN_H_
