// A table of renames (-p=FILE): one FROM<TAB>TO a line.
#ifndef TESVO_PAIR_FILE_H_
#define TESVO_PAIR_FILE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"

namespace tesvo {

constexpr size_t kMaxPairText = 255;
// The longest line a row can be: FROM<TAB>TO and a CR before its LF.
constexpr size_t kMaxPairLine = 2 * kMaxPairText + 2;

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
// found, in line order, gives the error.  A line longer than any row can
// be (over kMaxPairLine bytes before its LF) that is not a comment is a
// fault of its own.
PairFile parsePairFile(const std::string& content, const std::string& name);

// Ends the reading of a table at a line that no row can be (a table that
// never ends a line, such as /dev/zero, is not read on until memory runs
// out), and keeps only the start of a long comment.  What it leaves gives
// parsePairFile the fault the whole table gives.
class PairFileWatch : public ListWatch {
 public:
  bool goOn(std::string* content) override;

 private:
  size_t lineStart_ = 0;  // where the line being read begins
  size_t scanned_ = 0;    // how far the line has been looked at
  bool lineTab_ = false;  // whether that part holds a TAB
};

}  // namespace tesvo

#endif  // TESVO_PAIR_FILE_H_
