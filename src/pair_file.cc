/*
 * Turns table text into rename rows, and cuts down oversized input while it is still arriving. The
 * parser makes one pass, stops at the first fault and returns either rows or an error. The watch
 * is called again as the text grows, resuming from its saved offsets, so the caller may only
 * append between calls.
 */
#include "pair_file.h"

#include <algorithm>
#include <unordered_map>

namespace tesvo {

namespace {

std::string lineError(const std::string& what, uint32_t line,
                      const std::string& name) {
  return "Error-" + what + " in pair line " + std::to_string(line) + " : " +
         name;
}

}  // namespace

PairFile parsePairFile(const std::string& content, const std::string& name) {
  PairFile table;
  // Where each FROM was first given: its row.
  std::unordered_map<std::string, size_t> seen;
  uint32_t line = 0;
  size_t begin = 0;
  while (begin < content.size()) {
    ++line;
    size_t stop = content.find('\n', begin);
    if (stop == std::string::npos) stop = content.size();
    size_t end = stop;
    if (end > begin && content[end - 1] == '\r') --end;
    const size_t lineStart = begin;
    // Moved on before the checks, since each `continue` below relies on it to reach the next line.
    begin = stop + 1;
    if (end == lineStart) continue;
    const size_t tab = content.find('\t', lineStart);
    // A TAB on a later line, or npos, is not below `end`: in "ab\nc\td" the TAB is at 4 and `end`
    // is 2.
    const bool hasTab = tab < end;
    if (content[lineStart] == '#' && !hasTab) continue;
    // Counts the CR: 255 + 1 + 255 + 1 = 512 bytes pass, 513 do not.
    if (stop - lineStart > kMaxPairLine) {
      table.error =
          lineError("line too long for a row (511 bytes at most)", line, name);
      break;
    }
    if (!hasTab) {
      table.error = lineError("no TAB between FROM and TO", line, name);
      break;
    }
    if (content.find('\t', tab + 1) < end) {
      table.error = lineError("more than one TAB", line, name);
      break;
    }
    TableRow row;
    row.from = content.substr(lineStart, tab - lineStart);
    row.to = content.substr(tab + 1, end - tab - 1);
    row.line = line;
    if (row.from.empty()) {
      table.error = lineError("empty FROM", line, name);
      break;
    }
    if (row.from.size() > kMaxPairText || row.to.size() > kMaxPairText) {
      table.error = lineError(
          std::string(row.from.size() > kMaxPairText ? "FROM" : "TO") +
              " too long (255 bytes at most)",
          line, name);
      break;
    }
    auto found = seen.find(row.from);
    if (found == seen.end()) {
      // The index is the size before the push, and the key is copied before the move empties
      // `row`.
      seen.emplace(row.from, table.rows.size());
      table.rows.push_back(std::move(row));
      continue;
    }
    const TableRow& first = table.rows[found->second];
    if (first.to == row.to) continue;
    table.error = "Error-two TOs for one FROM in pair lines " +
                  std::to_string(first.line) + " and " + std::to_string(line) +
                  " : " + name;
    break;
  }
  // Rows read before the fault go too, so a failed table is never half applied.
  if (!table.error.empty()) table.rows.clear();
  return table;
}

bool PairFileWatch::goOn(std::string* content) {
  std::string& text = *content;
  const size_t tooLong = kMaxPairLine + 1;
  while (scanned_ < text.size()) {
    const auto from = text.begin() + static_cast<std::ptrdiff_t>(scanned_);
    const size_t stop =
        static_cast<size_t>(std::find(from, text.end(), '\n') - text.begin());
    lineTab_ =
        lineTab_ ||
        std::find(from, text.begin() + static_cast<std::ptrdiff_t>(stop),
                  '\t') != text.begin() + static_cast<std::ptrdiff_t>(stop);
    size_t lineEnd = stop;
    if (lineEnd - lineStart_ >= tooLong) {
      // The kept 513 bytes still exceed the limit, so a TAB arriving later gives the parser the
      // same "line too long" fault.
      if (text[lineStart_] != '#' || lineTab_) return false;
      // A comment of any length: its start is enough to tell it is one.
      const size_t keep = lineStart_ + tooLong;
      text.erase(keep, lineEnd - keep);
      lineEnd = keep;
    }
    // The line is unfinished: its start and TAB flag stay for the next call.
    if (lineEnd == text.size()) {
      scanned_ = lineEnd;
      break;
    }
    lineStart_ = lineEnd + 1;
    scanned_ = lineStart_;
    lineTab_ = false;
  }
  return true;
}

}  // namespace tesvo
