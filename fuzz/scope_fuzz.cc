// Feeds arbitrary bytes to the scope lexer of every kind: it must return,
// with regions in ascending order inside the content, none empty, and
// adjacent ones of one scope joined.
//
// Input layout: one byte whose low bits pick the kind, then the content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "scope_lexer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const tesvo::SourceKind kinds[] = {tesvo::SourceKind::kC, tesvo::SourceKind::kAsm,
                                     tesvo::SourceKind::kGas, tesvo::SourceKind::kGasWithCpp};
  const tesvo::SourceKind kind = kinds[data[0] & 3];
  // The content in a block of its own, so that a read past its end is seen.
  std::vector<uint8_t> content(data + 1, data + size);
  const uint32_t length = static_cast<uint32_t>(content.size());
  std::vector<tesvo::ScopeRegion> regions;
  tesvo::lexScopes(kind, content.data(), length, &regions);
  uint32_t last = 0;
  uint8_t lastScope = 0;
  for (const tesvo::ScopeRegion& region : regions) {
    if (region.begin < last || region.begin >= region.end || region.end > length) std::abort();
    if (region.scope != tesvo::kScopeComments && region.scope != tesvo::kScopeStrings) {
      std::abort();
    }
    if (region.begin == last && region.scope == lastScope) std::abort();
    last = region.end;
    lastScope = region.scope;
  }
  return 0;
}
