#include "pair_file.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tesvo {
namespace {

// "FROM>TO@LINE" for each row, or the error line.
std::vector<std::string> rowsOf(const std::string& content) {
  PairFile table = parsePairFile(content, "t.txt");
  if (!table.error.empty()) return {table.error};
  std::vector<std::string> rows;
  for (const TableRow& row : table.rows) {
    rows.push_back(row.from + ">" + row.to + "@" + std::to_string(row.line));
  }
  return rows;
}

TEST(PairFileTest, Rows) {
  using V = std::vector<std::string>;
  const std::string b255(255, 'b');
  struct Case {
    std::string content;
    V rows;
  } cases[] = {
      {"", V{}},
      {"a\tb", V{"a>b@1"}},
      {"a\tb\nb\ta\n", V{"a>b@1", "b>a@2"}},
      {"a\tb\r\nc\td\r\n", V{"a>b@1", "c>d@2"}},
      // Only the CR right before the line end goes.
      {"a\r\tb\r\r\n", V{"a\r>b\r@1"}},
      {"a\tb\r", V{"a>b@1"}},
      // Comments: empty lines, '#' without a TAB; with a TAB it is a pair.
      {"\n\r\n# note\n#x\ty\n\na\t\n", V{"#x>y@4", "a>@6"}},
      {"#\n", V{}},
      // Every byte is itself: blanks, backslashes, bytes 0x80 and up, NUL.
      {" a \t\\t\n\xe4\xff\t\x80\n", V{" a >\\t@1", "\xe4\xff>\x80@2"}},
      {std::string("a\0b\tc\0\n", 7), V{std::string("a\0b>c\0@1", 8)}},
      // The same pair twice counts once, at its first line.
      {"a\tb\nc\td\na\tb\n", V{"a>b@1", "c>d@2"}},
      {std::string(255, 'a') + "\t" + b255,
       V{std::string(255, 'a') + ">" + b255 + "@1"}},
      // Faults, the first in line order.
      {"a\tb\nab\n",
       V{"Error-no TAB between FROM and TO in pair line 2 : t.txt"}},
      {" # x\n", V{"Error-no TAB between FROM and TO in pair line 1 : t.txt"}},
      {"a\tb\tc\n", V{"Error-more than one TAB in pair line 1 : t.txt"}},
      {"a\t\t\n", V{"Error-more than one TAB in pair line 1 : t.txt"}},
      {"\tb\n", V{"Error-empty FROM in pair line 1 : t.txt"}},
      {"\t\n", V{"Error-empty FROM in pair line 1 : t.txt"}},
      {std::string(256, 'a') + "\tb\n",
       V{"Error-FROM too long (255 bytes at most) in pair line 1 : t.txt"}},
      {"a\tb\n\nc\t" + b255 + "b\n",
       V{"Error-TO too long (255 bytes at most) in pair line 3 : t.txt"}},
      {"a\tb\nx\ty\na\tc\na\td\n",
       V{"Error-two TOs for one FROM in pair lines 1 and 3 : t.txt"}},
      {"a\tb\na\tb\r\na\tb \n",
       V{"Error-two TOs for one FROM in pair lines 1 and 3 : t.txt"}},
      {"a\tb\nbad\na\tc\n",
       V{"Error-no TAB between FROM and TO in pair line 2 : t.txt"}},
      // Over 512 bytes before the LF no row fits; a comment may be longer.
      {b255 + "\t" + b255 + "\r\n", V{b255 + ">" + b255 + "@1"}},
      {std::string(256, 'a') + "\t" + b255 + "\n",
       V{"Error-FROM too long (255 bytes at most) in pair line 1 : t.txt"}},
      {"a\tb\n" + std::string(513, 'c') + "\n",
       V{"Error-line too long for a row (511 bytes at most) in pair line 2 : "
         "t.txt"}},
      {b255 + "\t" + b255 + "\r\r\n",
       V{"Error-line too long for a row (511 bytes at most) in pair line 1 : "
         "t.txt"}},
      {"#" + std::string(600, 'c') + "\na\tb\n", V{"a>b@2"}},
      {"#" + std::string(600, 'c') + "\tb\n",
       V{"Error-line too long for a row (511 bytes at most) in pair line 1 : "
         "t.txt"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rows, rowsOf(c.content)) << c.content;
}

// Fed `content` in pieces of `piece` bytes as readList would, what the
// watch leaves; *stopped tells whether it ended the reading.
std::string watched(const std::string& content, size_t piece, bool* stopped) {
  PairFileWatch watch;
  std::string left;
  *stopped = false;
  for (size_t at = 0; at < content.size(); at += piece) {
    left += content.substr(at, piece);
    if (!watch.goOn(&left)) {
      *stopped = true;
      break;
    }
  }
  return left;
}

TEST(PairFileTest, WatchedReadingGivesTheWholeTablesResult) {
  const std::string b255(255, 'b');
  const std::string longComment = "#" + std::string(2000, 'c');
  const std::string contents[] = {
      "a\tb\nc\td\n",
      b255 + "\t" + b255 + "\r\n" + "x\ty\n",
      std::string(256, 'a') + "\t" + b255 + "\n",
      "a\tb\n" + std::string(5000, 'c') + "\tx\n",
      longComment + "\n" + longComment + "\r\na\tb\n" + longComment,
      longComment + "\tb\n",
      "a\tb\n" + longComment + "\t" + longComment + "\n",
      std::string(3000, '\0'),
      "a\tb\nbad\n" + std::string(3000, 'x'),
  };
  for (const std::string& content : contents) {
    for (size_t piece : {1, 7, 512, 513, 4096}) {
      bool stopped = false;
      const std::string left = watched(content, piece, &stopped);
      const PairFile whole = parsePairFile(content, "t");
      const PairFile seen = parsePairFile(left, "t");
      EXPECT_EQ(whole.error, seen.error)
          << content.substr(0, 40) << " / " << piece;
      EXPECT_EQ(whole.rows.size(), seen.rows.size()) << content.substr(0, 40);
      // Of a long line no more is kept than a row's length and a piece.
      EXPECT_LE(left.size(), 3 * (kMaxPairLine + 2) + 20 + piece) << piece;
      if (stopped) {
        EXPECT_FALSE(whole.error.empty()) << content.substr(0, 40);
      }
    }
  }
}

}  // namespace
}  // namespace tesvo
