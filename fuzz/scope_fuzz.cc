// Feeds arbitrary bytes to the scope lexer of every kind: it must return,
// with regions in ascending order inside the content, none empty, and
// adjacent ones of one scope joined; a lexing that stops early must give
// every byte before its stop the scope that the whole lexing gives it.
//
// Input layout: one byte whose low 2 bits pick the kind and whose high 6
// bits where the early stop falls (in 64ths of the content), then the
// content.  C is also held against the plain lexer, a token at a time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "scope_lexer.h"
#include "scope_lexer_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const tesvo::SourceKind kinds[] = {
      tesvo::SourceKind::kC, tesvo::SourceKind::kAsm, tesvo::SourceKind::kGas,
      tesvo::SourceKind::kGasWithCpp};
  const tesvo::SourceKind kind = kinds[data[0] & 3];
  // The content in a block of its own, so that a read past its end is seen.
  std::vector<uint8_t> content(data + 1, data + size);
  const uint32_t length = static_cast<uint32_t>(content.size());
  std::vector<tesvo::ScopeRegion> regions;
  tesvo::lexScopes(kind, content.data(), length, &regions);
  uint32_t last = 0;
  uint8_t lastScope = 0;
  for (const tesvo::ScopeRegion& region : regions) {
    if (region.begin < last || region.begin >= region.end ||
        region.end > length)
      std::abort();
    if (region.scope != tesvo::kScopeComments &&
        region.scope != tesvo::kScopeStrings) {
      std::abort();
    }
    if (region.begin == last && region.scope == lastScope) std::abort();
    last = region.end;
    lastScope = region.scope;
  }
  if (kind == tesvo::SourceKind::kC) {
    std::vector<tesvo::ScopeRegion> plain;
    tesvo::referenceLexC(content.data(), length, &plain);
    if (plain.size() != regions.size()) std::abort();
    for (size_t i = 0; i < plain.size(); ++i) {
      if (plain[i].begin != regions[i].begin ||
          plain[i].end != regions[i].end ||
          plain[i].scope != regions[i].scope) {
        std::abort();
      }
    }
  }
  const uint32_t until =
      static_cast<uint32_t>(uint64_t{length} * (data[0] >> 2) / 63);
  std::vector<tesvo::ScopeRegion> early;
  tesvo::lexScopes(kind, content.data(), length, &early, until);
  size_t whole = 0;
  size_t part = 0;
  for (uint32_t i = 0; i < until; ++i) {
    if (tesvo::scopeOf(regions, i, i + 1, &whole) !=
        tesvo::scopeOf(early, i, i + 1, &part)) {
      std::abort();
    }
  }
  return 0;
}
