// The change that the replacements made to one file, as a unified diff.
#ifndef TESVO_DIFF_H_
#define TESVO_DIFF_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "output_buffer.h"
#include "replace.h"

namespace tesvo {

// What one file looked like and where its occurrences were replaced.
struct Replacements {
  const uint8_t* old = nullptr;  // the content before
  size_t oldSize = 0;
  // Ascending in `old`; each replaced the FROM of its pair by its TO.
  const std::vector<Occurrence>* occurrences = nullptr;
  const PairTable* table = nullptr;
};

// The unified diff "diff -u" writes for the change, with three lines of
// context, headers "--- a/REL" and "+++ b/REL" and no dates.  Lines end
// after each line feed (a carriage return is part of the line) and are
// written as they are, byte for byte.  Empty when no line changed.
std::string unifiedDiff(const std::string& rel, const Replacements& change);

// The hunks of that diff alone, without the two header lines.
std::string diffHunks(const Replacements& change);

// Appends the diff (with `rel`: as unifiedDiff; without: as diffHunks) to
// `*out`, grown once to its exact size, measured first.  What composing
// it holds (the line starts, the new lines, the text) is counted by
// `allowance` (nullptr: by none) before it is taken; false, with `*out`
// as it was and nothing held, when the allowance refuses.  On success the
// bytes appended stay counted: the caller holds them.
bool appendDiff(const Replacements& change, const std::string* rel, ByteAllowance* allowance,
                std::string* out);

// A file's entry in a patch: when `newRel` differs from `oldRel`, git's
// rename headers ("diff --git", "rename from", "rename to"), which both
// git apply and patch -p1 follow; then, with `hunks`, the two header
// lines from the old name to the new one and the hunks.  Empty when
// nothing changes.
std::string patchOf(const std::string& oldRel, const std::string& newRel,
                    const std::string& hunks);

// `path` without its first `startLength` bytes (the start folder and its
// separator), with `separator` turned into "/": the name a diff uses.
std::string diffPath(const std::string& path, size_t startLength,
                     char separator);

}  // namespace tesvo

#endif  // TESVO_DIFF_H_
