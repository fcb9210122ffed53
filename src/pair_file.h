// A table of renames (-p=FILE): one FROM<TAB>TO a line.
#ifndef TESVO_PAIR_FILE_H_
#define TESVO_PAIR_FILE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tesvo {

constexpr size_t kMaxPairText = 255;

// One rename of the table, with the line it was first given on (from 1).
struct TableRow {
  std::string from;
  std::string to;
  uint32_t line = 0;
};

struct PairFile {
  std::vector<TableRow> rows;  // in table order, no FROM twice
  std::string error;           // the whole "Error-" line; empty when read well
};

// Reads the `content` of the table called `name` (as the user gave it).
// Lines end at LF, or at the end of the content; a CR right before the end
// is dropped.  An empty line, or one that starts with '#' and holds no TAB,
// is a comment.  Every other line is FROM<TAB>TO, each byte itself, FROM 1
// to 255 bytes, TO 0 to 255.  A repeated line counts once; the first fault
// found, in line order, gives the error.
PairFile parsePairFile(const std::string& content, const std::string& name);

}  // namespace tesvo

#endif  // TESVO_PAIR_FILE_H_
