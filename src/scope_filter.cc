#include "scope_filter.h"

#include <cstring>

namespace tesvo {

SourceKind sourceKindOf(Platform& system, const std::string& path) {
  const size_t cut = path.find_last_of(std::string{system.separator(), '/'});
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  // ".S" and ".s" differ even where names ignore case: the capital one is
  // read by the C preprocessor first.
  if (name.size() > 2 && name.compare(name.size() - 2, 2, ".S") == 0) {
    return SourceKind::kGasWithCpp;
  }
  for (size_t i = 0; i < kKindPatternCount; ++i) {
    if (system.nameMatches(kKindPatterns[i].pattern, name)) return kKindPatterns[i].kind;
  }
  return SourceKind::kOther;
}

bool keepInScopes(SourceKind kind, uint8_t scopes, const uint8_t* content, uint32_t size,
                  const PairTable& table, std::vector<Occurrence>* occurrences,
                  OutputBuffer& output, std::vector<uint8_t>* scopesFound) {
  if (occurrences->empty()) return false;
  std::vector<ScopeRegion> regions;
  // Nothing after the last occurrence can change a scope before it.
  const Occurrence& last = occurrences->back();
  lexScopes(kind, content, size, &regions,
            last.position + static_cast<uint32_t>(table.pair(last.pair).from.size()));
  size_t cursor = 0;
  size_t kept = 0;
  uint64_t newSize = size;
  for (const Occurrence& occurrence : *occurrences) {
    const Pair& pair = table.pair(occurrence.pair);
    const uint32_t end = occurrence.position + static_cast<uint32_t>(pair.from.size());
    const uint8_t scope = scopeOf(regions, occurrence.position, end, &cursor);
    if ((scope & scopes) == 0) continue;
    (*occurrences)[kept++] = occurrence;
    newSize = newSize - pair.from.size() + pair.to.size();
    if (scopesFound != nullptr) scopesFound->push_back(scope);
  }
  if (kept == occurrences->size()) return kept != 0;
  occurrences->resize(kept);
  output.release();
  if (kept == 0) return false;
  output.resetToHold(0, newSize);
  uint32_t copied = 0;
  for (const Occurrence& occurrence : *occurrences) {
    const Pair& pair = table.pair(occurrence.pair);
    output.append(content + copied, occurrence.position - copied);
    output.append(reinterpret_cast<const uint8_t*>(pair.to.data()),
                  static_cast<uint32_t>(pair.to.size()));
    copied = occurrence.position + static_cast<uint32_t>(pair.from.size());
  }
  output.append(content + copied, size - copied);
  return true;
}

}  // namespace tesvo
