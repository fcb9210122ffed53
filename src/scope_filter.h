// The scopes of -k=: a filter over the run's matcher that keeps only the
// matches lying in the file's code, comments or strings, as asked.
#ifndef TESVO_SCOPE_FILTER_H_
#define TESVO_SCOPE_FILTER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "matcher.h"
#include "output_buffer.h"
#include "platform.h"
#include "scope_lexer.h"

namespace tesvo {

// The kind of the file at `path`, told by its last part, matched as the
// mask is matched.
SourceKind sourceKindOf(Platform& system, const std::string& path);

// The matches of `inner` that lie wholly in one region of `scopes` of a
// text lexed as the kind `kindOf` tells (asked once, only when a text has
// a match).  The scan finds what `inner` finds; a match outside the
// scopes is left as it is, and the scan goes on behind it.  Made for one
// file at a time.
class ScopedMatcher : public Matcher {
 public:
  ScopedMatcher(const Matcher& inner, uint8_t scopes,
                std::function<SourceKind()> kindOf)
      : inner_(inner), scopes_(scopes), kindOf_(std::move(kindOf)) {}

  size_t ruleCount() const override { return inner_.ruleCount(); }
  size_t guardAfter() const override { return inner_.guardAfter(); }
  size_t carryOver() const override { return inner_.carryOver(); }
  uint64_t growthBound(uint64_t size) const override {
    return inner_.growthBound(size);
  }
  Scan next(Text& text, uint32_t from, Occurrence* match) const override;
  void replacement(Text& text, const Occurrence& match,
                   std::string* out) const override {
    inner_.replacement(text, match, out);
  }
  Scan replaceAll(Text& text, OutputBuffer& output,
                  std::vector<Occurrence>* occurrences = nullptr,
                  std::vector<uint8_t>* foundRules = nullptr) const override;
  // A piece may hold a match in scope only where it may hold one at all.
  Scan mayMatch(Text& text) const override { return inner_.mayMatch(text); }

  // The scope of each match the last replaceAll() kept, in order.
  const std::vector<uint8_t>& scopesKept() const { return scopesKept_; }

 private:
  SourceKind kind() const;

  const Matcher& inner_;
  uint8_t scopes_;
  std::function<SourceKind()> kindOf_;
  mutable bool kindKnown_ = false;
  mutable SourceKind kind_ = SourceKind::kOther;
  mutable std::vector<uint8_t> scopesKept_;
  // For next(): the text last lexed (the inner matcher keeps the text's
  // own state) and its regions.
  mutable const uint8_t* lexed_ = nullptr;
  mutable uint32_t lexedSize_ = 0;
  mutable std::vector<ScopeRegion> regions_;
  mutable size_t cursor_ = 0;
};

}  // namespace tesvo

#endif  // TESVO_SCOPE_FILTER_H_
