#include "diff.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tesvo {

namespace {

constexpr size_t kContext = 3;

// A text cut into lines: each ends after its line feed, the last one may
// have none.
class Lines {
 public:
  Lines(const uint8_t* bytes, size_t size)
      : text_(reinterpret_cast<const char*>(bytes), size) {
    starts_.push_back(0);
    size_t at = 0;
    while (at < size) {
      size_t feed = text_.find('\n', at);
      if (feed == std::string_view::npos) break;
      at = feed + 1;
      if (at < size) starts_.push_back(at);
    }
    if (size > 0) starts_.push_back(size);
  }

  size_t count() const { return starts_.size() - 1; }
  size_t start(size_t line) const { return starts_[line]; }
  std::string_view line(size_t line) const {
    return text_.substr(starts_[line], starts_[line + 1] - starts_[line]);
  }
  // The line that holds byte `offset`.
  size_t lineOf(size_t offset) const {
    return static_cast<size_t>(
        std::upper_bound(starts_.begin(), starts_.begin() + count(), offset) -
        starts_.begin() - 1);
  }

 private:
  std::string_view text_;
  std::vector<size_t> starts_;
};

// A run of old lines that the replacements changed, and the new lines that
// took their place: old lines [oldFirst, oldEnd) became new lines
// [newFirst, newEnd) of `newText`.
struct Block {
  size_t oldFirst = 0;
  size_t oldEnd = 0;
  std::string newText;
  size_t newFirst = 0;
  size_t newEnd = 0;
};

// Groups the replacements into blocks of changed lines: replacements on
// the same or on neighbouring lines make one block, as diff shows lines
// changed in a row as one run of "-" lines and one of "+" lines.
std::vector<Block> changedBlocks(const Lines& old, const Replacements& change) {
  std::vector<Block> blocks;
  const char* oldBytes = reinterpret_cast<const char*>(change.old);
  // Change k: where it starts, how many bytes it replaced, by what.
  const std::vector<PatternEdit>* edits = change.edits;
  const size_t count = edits != nullptr ? edits->size() : change.occurrences->size();
  auto positionOf = [&](size_t k) -> size_t {
    return edits != nullptr ? (*edits)[k].position : (*change.occurrences)[k].position;
  };
  auto lengthOf = [&](size_t k) -> size_t {
    return edits != nullptr ? (*edits)[k].length
                            : change.table->pair((*change.occurrences)[k].pair).from.size();
  };
  auto textOf = [&](size_t k) -> const std::string& {
    return edits != nullptr ? (*edits)[k].to
                            : change.table->pair((*change.occurrences)[k].pair).to;
  };
  // The line after the last byte that change k replaced.
  auto lineAfter = [&](size_t k) { return old.lineOf(positionOf(k) + lengthOf(k) - 1) + 1; };
  size_t i = 0;
  while (i < count) {
    Block block;
    block.oldFirst = old.lineOf(positionOf(i));
    block.oldEnd = lineAfter(i);
    size_t j = i + 1;
    for (;;) {
      while (j < count && old.lineOf(positionOf(j)) <= block.oldEnd) {
        block.oldEnd = std::max(block.oldEnd, lineAfter(j));
        ++j;
      }
      // A line feed replaced by a text that does not end in one joins the
      // next line to the new one: the block goes on to the next new line.
      const std::string& lastTo = textOf(j - 1);
      const bool toEndsLine = !lastTo.empty() && lastTo.back() == '\n';
      if (block.oldEnd < old.count() && !toEndsLine &&
          positionOf(j - 1) + lengthOf(j - 1) == old.start(block.oldEnd)) {
        ++block.oldEnd;
        continue;
      }
      break;
    }
    size_t copied = old.start(block.oldFirst);
    for (size_t k = i; k < j; ++k) {
      block.newText.append(oldBytes + copied, positionOf(k) - copied);
      block.newText.append(textOf(k));
      copied = positionOf(k) + lengthOf(k);
    }
    block.newText.append(oldBytes + copied, old.start(block.oldEnd) - copied);
    blocks.push_back(std::move(block));
    i = j;
  }
  return blocks;
}

// Leaves out the lines at either end of a block that the change kept as
// they were (a replacement text with line feeds can keep some), as diff,
// which matches equal lines, shows them as context.
void trim(const Lines& old, const Lines& now, Block* block) {
  block->newFirst = 0;
  block->newEnd = now.count();
  while (block->oldFirst < block->oldEnd && block->newFirst < block->newEnd &&
         old.line(block->oldFirst) == now.line(block->newFirst)) {
    ++block->oldFirst;
    ++block->newFirst;
  }
  while (block->oldFirst < block->oldEnd && block->newFirst < block->newEnd &&
         old.line(block->oldEnd - 1) == now.line(block->newEnd - 1)) {
    --block->oldEnd;
    --block->newEnd;
  }
}

// "START,COUNT" of a hunk header, from the 0-based first line: ",COUNT" is
// left out when it is 1, and an empty range names the line before it.
void appendRange(std::string* out, size_t first, size_t count) {
  *out += std::to_string(count == 0 ? first : first + 1);
  if (count != 1) {
    *out += ',';
    *out += std::to_string(count);
  }
}

void appendLine(std::string* out, char mark, std::string_view line) {
  *out += mark;
  out->append(line.data(), line.size());
  if (line.back() != '\n') *out += "\n\\ No newline at end of file\n";
}

// `name` as a header names it.  patch and git apply end a bare name at a
// blank or a tab and cannot hold a line feed in it; both read a name
// quoted as a C string whole, so such a name is quoted.
std::string quotedName(const std::string& name) {
  const bool quoted = std::any_of(name.begin(), name.end(), [](char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte == 0x7f;
  });
  if (!quoted) return name;
  std::string out(1, '"');
  for (char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < ' ' || byte == 0x7f) {
      const char octal[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                            static_cast<char>('0' + ((byte >> 3) & 7)),
                            static_cast<char>('0' + (byte & 7)), '\0'};
      out += octal;
    } else {
      out += c;
    }
  }
  return out + '"';
}

std::string headerName(char prefix, const std::string& rel) {
  return quotedName(std::string(1, prefix) + '/' + rel);
}

}  // namespace

std::string unifiedDiff(const std::string& rel, const Replacements& change) {
  const std::string hunks = diffHunks(change);
  if (hunks.empty()) return hunks;
  return "--- " + headerName('a', rel) + "\n+++ " + headerName('b', rel) + "\n" + hunks;
}

std::string patchOf(const std::string& oldRel, const std::string& newRel,
                    const std::string& hunks) {
  std::string out;
  if (oldRel != newRel) {
    out = "diff --git " + headerName('a', oldRel) + ' ' + headerName('b', newRel) +
          "\nrename from " + quotedName(oldRel) + "\nrename to " + quotedName(newRel) + '\n';
  } else if (hunks.empty()) {
    return out;
  }
  if (!hunks.empty()) {
    out += "--- " + headerName('a', oldRel) + "\n+++ " + headerName('b', newRel) + '\n' + hunks;
  }
  return out;
}

std::string diffHunks(const Replacements& change) {
  const Lines old(change.old, change.oldSize);
  std::vector<Block> blocks;
  for (Block& block : changedBlocks(old, change)) {
    trim(old, Lines(reinterpret_cast<const uint8_t*>(block.newText.data()),
                    block.newText.size()),
         &block);
    // A replacement text equal to the old one changes no line.
    if (block.oldFirst == block.oldEnd && block.newFirst == block.newEnd) continue;
    blocks.push_back(std::move(block));
  }
  if (blocks.empty()) return std::string();
  std::vector<Lines> news;
  news.reserve(blocks.size());
  for (const Block& block : blocks) {
    news.emplace_back(reinterpret_cast<const uint8_t*>(block.newText.data()),
                      block.newText.size());
  }

  std::string out;
  // New line numbers run ahead of the old ones by what earlier blocks added.
  int64_t shift = 0;
  size_t b = 0;
  while (b < blocks.size()) {
    // Blocks with at most twice the context between them share a hunk.
    size_t e = b + 1;
    while (e < blocks.size() &&
           blocks[e].oldFirst - blocks[e - 1].oldEnd <= 2 * kContext) {
      ++e;
    }
    const size_t first = blocks[b].oldFirst > kContext ? blocks[b].oldFirst - kContext : 0;
    const size_t end = std::min(old.count(), blocks[e - 1].oldEnd + kContext);
    int64_t grown = 0;
    for (size_t k = b; k < e; ++k) {
      grown += static_cast<int64_t>(blocks[k].newEnd - blocks[k].newFirst) -
               static_cast<int64_t>(blocks[k].oldEnd - blocks[k].oldFirst);
    }
    out += "@@ -";
    appendRange(&out, first, end - first);
    out += " +";
    appendRange(&out, static_cast<size_t>(static_cast<int64_t>(first) + shift),
                static_cast<size_t>(static_cast<int64_t>(end - first) + grown));
    out += " @@\n";
    size_t line = first;
    for (size_t k = b; k < e; ++k) {
      const Block& block = blocks[k];
      for (; line < block.oldFirst; ++line) appendLine(&out, ' ', old.line(line));
      for (; line < block.oldEnd; ++line) appendLine(&out, '-', old.line(line));
      for (size_t n = block.newFirst; n < block.newEnd; ++n) {
        appendLine(&out, '+', news[k].line(n));
      }
    }
    for (; line < end; ++line) appendLine(&out, ' ', old.line(line));
    shift += grown;
    b = e;
  }
  return out;
}

std::string diffPath(const std::string& path, size_t startLength,
                     char separator) {
  std::string rel = startLength < path.size() ? path.substr(startLength) : path;
  if (separator != '/') std::replace(rel.begin(), rel.end(), separator, '/');
  return rel;
}

}  // namespace tesvo
