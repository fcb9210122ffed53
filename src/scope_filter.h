// The scopes of -k=: which occurrences a scan found are kept, by where
// they lie in the file's code, comments and strings.
#ifndef TESVO_SCOPE_FILTER_H_
#define TESVO_SCOPE_FILTER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "output_buffer.h"
#include "pair_table.h"
#include "platform.h"
#include "replace.h"
#include "scope_lexer.h"

namespace tesvo {

// The kind of the file at `path`, told by its last part, matched as the
// mask is matched.
SourceKind sourceKindOf(Platform& system, const std::string& path);

// Keeps of *occurrences (ascending, of `table`, found in the `size` bytes
// at `content`) only those that lie wholly in a region of one of
// `scopes`, lexing the content as `kind`; *scopesFound, when given, gets
// the scope of each one kept.  When any was dropped, `output` (the scan's
// new content) is made again from the ones kept, or released when none
// is left.  Returns whether any is left.
bool keepInScopes(SourceKind kind, uint8_t scopes, const uint8_t* content, uint32_t size,
                  const PairTable& table, std::vector<Occurrence>* occurrences,
                  OutputBuffer& output, std::vector<uint8_t>* scopesFound = nullptr);

}  // namespace tesvo

#endif  // TESVO_SCOPE_FILTER_H_
