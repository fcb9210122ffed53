// The change that the replacements made to one file, as a unified diff.
#ifndef TESVO_DIFF_H_
#define TESVO_DIFF_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "matcher.h"
#include "output_buffer.h"

namespace tesvo {

// What one file looked like and where its occurrences were replaced.
struct Replacements {
  const uint8_t* old = nullptr;  // the content before
  size_t oldSize = 0;
  // Ascending in `old`, as the matcher found them (with its guard bytes
  // around `old`); the matcher tells what replaced each.
  const std::vector<Occurrence>* occurrences = nullptr;
  const Matcher* matcher = nullptr;
};

// The unified diff "diff -u" writes for the change, with three lines of
// context, headers "--- a/REL" and "+++ b/REL" and no dates.  Lines end
// after each line feed (a carriage return is part of the line) and are
// written as they are, byte for byte.  Empty when no line changed.
std::string unifiedDiff(const std::string& rel, const Replacements& change);

// A unified diff from `before` to `after` (any two texts) of one hunk: from
// the first line that differs to the last, with three lines of context
// around it, in the same form.  Empty when they are the same.
std::string spanDiff(const std::string& rel, std::string_view before,
                     std::string_view after);

// The hunks of that diff alone, without the two header lines.
std::string diffHunks(const Replacements& change);

// Appends the diff (with `rel`: as unifiedDiff; without: as diffHunks) to
// `*out`, grown once to its exact size, measured first.  What composing
// it holds (the line starts, the new lines, the text) is counted by
// `allowance` (nullptr: by none) before it is taken; false, with `*out`
// as it was and nothing held, when the allowance refuses.  On success the
// bytes appended stay counted: the caller holds them.
bool appendDiff(const Replacements& change, const std::string* rel,
                ByteAllowance* allowance, std::string* out);

// A file's entry in a patch, in git's form, which both git apply and
// patch -p1 follow: its "diff --git" line; when `newRel` differs from
// `oldRel`, "rename from" and "rename to"; then, with `hunks`, the two
// header lines from the old name to the new one and the hunks.  Empty
// when nothing changes.
std::string patchOf(const std::string& oldRel, const std::string& newRel,
                    const std::string& hunks);

// A patch (entries as unifiedDiff and patchOf write them) coloured for a
// terminal as git colours a diff: header lines bold, hunk headers cyan,
// removed lines red, added lines green; context lines and the "\ No
// newline" marker plain.  Each colour ends before its line's line feed.
// The patch may come in pieces, each ending where a line ends.
class PatchColours {
 public:
  // Appends `piece` coloured to `out`.
  void colour(std::string_view piece, std::string* out);

 private:
  // The old and new lines that the hunk header promised and that are still
  // to come: within a hunk a line is told by its mark alone ("--- x" may be
  // the removed line "-- x").
  uint64_t oldLeft_ = 0;
  uint64_t newLeft_ = 0;
};

// `path` without its first `startLength` bytes (the start folder and its
// separator), with `separator` turned into "/": the name a diff uses.
std::string diffPath(const std::string& path, size_t startLength,
                     char separator);

}  // namespace tesvo

#endif  // TESVO_DIFF_H_
