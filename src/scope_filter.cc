#include "scope_filter.h"

#include <memory>

namespace tesvo {

SourceKind sourceKindOf(Platform& system, const std::string& path) {
  const size_t cut = path.find_last_of(std::string{system.separator(), '/'});
  const std::string name =
      cut == std::string::npos ? path : path.substr(cut + 1);
  // ".S" and ".s" differ even where names ignore case: the capital one is
  // read by the C preprocessor first.
  if (name.size() > 2 && name.compare(name.size() - 2, 2, ".S") == 0) {
    return SourceKind::kGasWithCpp;
  }
  for (size_t i = 0; i < kKindPatternCount; ++i) {
    if (system.nameMatches(kKindPatterns[i].pattern, name))
      return kKindPatterns[i].kind;
  }
  return SourceKind::kOther;
}

SourceKind ScopedMatcher::kind() const {
  if (!kindKnown_) kind_ = kindOf_();
  kindKnown_ = true;
  return kind_;
}

Scan ScopedMatcher::next(Text& text, uint32_t from, Occurrence* match) const {
  for (;;) {
    const Scan scan = inner_.next(text, from, match);
    if (scan != Scan::kFound) return scan;
    if (lexed_ != text.bytes || lexedSize_ != text.size) {
      regions_.clear();
      lexScopes(kind(), text.bytes, text.size, &regions_);
      lexed_ = text.bytes;
      lexedSize_ = text.size;
      cursor_ = 0;
    }
    // A text's matches come in ascending order; a scan that starts again
    // further back looks from the start.
    if (cursor_ > 0 && regions_[cursor_ - 1].end > match->position) cursor_ = 0;
    const uint8_t scope = scopeOf(regions_, match->position,
                                  match->position + match->length, &cursor_);
    if ((scope & scopes_) != 0) return Scan::kFound;
    from = match->position + (match->length != 0 ? match->length : 1);
    if (from > text.size) return Scan::kNone;
  }
}

Scan ScopedMatcher::replaceAll(Text& text, OutputBuffer& output,
                               std::vector<Occurrence>* occurrences,
                               std::vector<uint8_t>* foundRules) const {
  scopesKept_.clear();
  // The run's own scan first, at its speed; the text is lexed only when
  // it found something, and only as far as its last match.
  std::vector<Occurrence> found;
  const Scan scan = inner_.replaceAll(text, output, &found);
  if (scan != Scan::kFound) return scan;
  if (output.failed()) return scan;
  std::vector<ScopeRegion> regions;
  const Occurrence& last = found.back();
  lexScopes(kind(), text.bytes, text.size, &regions,
            last.position + last.length);
  size_t cursor = 0;
  size_t kept = 0;
  // A byte for each match, counted with the matches.
  if (!output.countBeside(found.size())) return scan;
  scopesKept_.reserve(found.size());
  for (const Occurrence& match : found) {
    const uint8_t scope = scopeOf(regions, match.position,
                                  match.position + match.length, &cursor);
    if ((scope & scopes_) == 0) continue;
    found[kept++] = match;
    scopesKept_.push_back(scope);
  }
  const bool dropped = kept != found.size();
  found.resize(kept);
  if (dropped) {
    output.release();
    if (kept == 0) return Scan::kNone;
    output.reset(text.size);
    std::string replaced;
    uint32_t copied = 0;
    for (const Occurrence& match : found) {
      output.append(text.bytes + copied, match.position - copied);
      replaced.clear();
      inner_.replacement(text, match, &replaced);
      output.append(reinterpret_cast<const uint8_t*>(replaced.data()),
                    static_cast<uint32_t>(replaced.size()));
      copied = match.position + match.length;
    }
    output.append(text.bytes + copied, text.size - copied);
  }
  if (foundRules != nullptr) {
    for (const Occurrence& match : found) (*foundRules)[match.pair] = 1;
  }
  // Handed over whole where it can be: a copy would hold them twice.
  if (occurrences != nullptr && occurrences->empty()) {
    occurrences->swap(found);
  } else if (occurrences != nullptr) {
    occurrences->insert(occurrences->end(), found.begin(), found.end());
  }
  return Scan::kFound;
}

}  // namespace tesvo
