#include "diff.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tesvo {

namespace {

constexpr size_t kContext = 3;

size_t lineFeeds(const uint8_t* bytes, size_t size) {
  size_t count = 0;
  const uint8_t* at = bytes;
  const uint8_t* const end = bytes + size;
  while (at < end) {
    const void* feed = std::memchr(at, '\n', static_cast<size_t>(end - at));
    if (feed == nullptr) break;
    ++count;
    at = static_cast<const uint8_t*>(feed) + 1;
  }
  return count;
}

// What composing one diff holds, counted by an allowance (none: nothing
// counted); what is still held at the end is given back, but for the
// text made, which its owner keeps.
class Holding {
 public:
  explicit Holding(ByteAllowance* allowance) : allowance_(allowance) {}
  ~Holding() {
    if (allowance_ != nullptr && held_ != 0) allowance_->giveBack(held_);
  }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;
  bool take(uint64_t bytes) {
    if (allowance_ == nullptr) return true;
    if (!allowance_->take(bytes)) return false;
    held_ += bytes;
    return true;
  }
  void giveBack(uint64_t bytes) {
    if (allowance_ == nullptr) return;
    allowance_->giveBack(bytes);
    held_ -= bytes;
  }
  void keep(uint64_t bytes) {
    if (allowance_ != nullptr) held_ -= bytes;
  }

 private:
  ByteAllowance* allowance_;
  uint64_t held_ = 0;
};

// A text cut into lines: each ends after its line feed, the last one may
// have none.
class Lines {
 public:
  // The bytes a listing of `size` bytes holds for its line starts, at most.
  static uint64_t bytesFor(const uint8_t* bytes, size_t size) {
    return sizeof(size_t) * (lineFeeds(bytes, size) + 2);
  }

  Lines(const uint8_t* bytes, size_t size)
      : text_(reinterpret_cast<const char*>(bytes), size) {
    // Exactly as many as it needs: the diff counts what it holds.
    starts_.reserve(lineFeeds(bytes, size) + 2);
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
// False when `holding` refuses what they need.
bool changedBlocks(const Lines& old, const Replacements& change,
                   Holding* holding, std::vector<Block>* made) {
  std::vector<Block>& blocks = *made;
  const std::vector<Occurrence>& occurrences = *change.occurrences;
  const char* oldBytes = reinterpret_cast<const char*>(change.old);
  Text text(change.old, static_cast<uint32_t>(change.oldSize));
  std::string replaced;
  auto replacementOf = [&](size_t k) -> const std::string& {
    replaced.clear();
    change.matcher->replacement(text, occurrences[k], &replaced);
    return replaced;
  };
  auto endOf = [&](size_t k) -> size_t {
    return size_t{occurrences[k].position} + occurrences[k].length;
  };
  // The line after the last byte that occurrence k replaced (of an empty
  // one: the line it stands in).
  auto lineAfter = [&](size_t k) {
    const Occurrence& at = occurrences[k];
    return old.lineOf(at.position + (at.length != 0 ? at.length - 1 : 0)) + 1;
  };
  size_t i = 0;
  while (i < occurrences.size()) {
    Block block;
    block.oldFirst = old.lineOf(occurrences[i].position);
    block.oldEnd = lineAfter(i);
    size_t j = i + 1;
    for (;;) {
      while (j < occurrences.size() &&
             old.lineOf(occurrences[j].position) <= block.oldEnd) {
        block.oldEnd = std::max(block.oldEnd, lineAfter(j));
        ++j;
      }
      // A line feed replaced by a text that does not end in one joins the
      // next line to the new one: the block goes on to the next new line.
      const std::string& last = replacementOf(j - 1);
      const bool toEndsLine = !last.empty() && last.back() == '\n';
      if (block.oldEnd < old.count() && !toEndsLine &&
          endOf(j - 1) == old.start(block.oldEnd)) {
        ++block.oldEnd;
        continue;
      }
      break;
    }
    // The block and its new text, in their exact sizes (twice the block,
    // for the list's growth).
    uint64_t newSize = old.start(block.oldEnd) - old.start(block.oldFirst);
    for (size_t k = i; k < j; ++k)
      newSize += replacementOf(k).size() - occurrences[k].length;
    if (!holding->take(2 * sizeof(Block) + newSize + 1)) return false;
    block.newText.reserve(static_cast<size_t>(newSize));
    size_t copied = old.start(block.oldFirst);
    for (size_t k = i; k < j; ++k) {
      block.newText.append(oldBytes + copied, occurrences[k].position - copied);
      block.newText.append(replacementOf(k));
      copied = endOf(k);
    }
    block.newText.append(oldBytes + copied, old.start(block.oldEnd) - copied);
    blocks.push_back(std::move(block));
    i = j;
  }
  return true;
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
// Where a diff's text goes: counted first, then written.
struct Measure {
  uint64_t size = 0;
  void add(char) { ++size; }
  void add(const char*, size_t length) { size += length; }
};

struct Write {
  std::string* out;
  void add(char c) { *out += c; }
  void add(const char* bytes, size_t length) { out->append(bytes, length); }
};

template <typename Sink>
void appendRange(Sink* out, size_t first, size_t count) {
  const std::string start = std::to_string(count == 0 ? first : first + 1);
  out->add(start.data(), start.size());
  if (count != 1) {
    out->add(',');
    const std::string lines = std::to_string(count);
    out->add(lines.data(), lines.size());
  }
}

template <typename Sink>
void appendLine(Sink* out, char mark, std::string_view line) {
  static constexpr char kNoNewline[] = "\n\\ No newline at end of file\n";
  out->add(mark);
  out->add(line.data(), line.size());
  if (line.back() != '\n') out->add(kNoNewline, sizeof kNoNewline - 1);
}

template <typename Sink>
void appendText(Sink* out, const std::string& text) {
  out->add(text.data(), text.size());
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

namespace {

// The hunks of the blocks, with the two header lines before them where
// `rel` is given.
template <typename Sink>
void writeDiff(Sink* out, const std::string* rel, const Lines& old,
               const std::vector<Block>& blocks,
               const std::vector<Lines>& news) {
  if (rel != nullptr) {
    appendText(out, "--- " + headerName('a', *rel) + "\n+++ " +
                        headerName('b', *rel) + "\n");
  }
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
    const size_t first =
        blocks[b].oldFirst > kContext ? blocks[b].oldFirst - kContext : 0;
    const size_t end = std::min(old.count(), blocks[e - 1].oldEnd + kContext);
    int64_t grown = 0;
    for (size_t k = b; k < e; ++k) {
      grown += static_cast<int64_t>(blocks[k].newEnd - blocks[k].newFirst) -
               static_cast<int64_t>(blocks[k].oldEnd - blocks[k].oldFirst);
    }
    appendText(out, "@@ -");
    appendRange(out, first, end - first);
    appendText(out, " +");
    appendRange(out, static_cast<size_t>(static_cast<int64_t>(first) + shift),
                static_cast<size_t>(static_cast<int64_t>(end - first) + grown));
    appendText(out, " @@\n");
    size_t line = first;
    for (size_t k = b; k < e; ++k) {
      const Block& block = blocks[k];
      for (; line < block.oldFirst; ++line)
        appendLine(out, ' ', old.line(line));
      for (; line < block.oldEnd; ++line) appendLine(out, '-', old.line(line));
      for (size_t n = block.newFirst; n < block.newEnd; ++n) {
        appendLine(out, '+', news[k].line(n));
      }
    }
    for (; line < end; ++line) appendLine(out, ' ', old.line(line));
    shift += grown;
    b = e;
  }
}

}  // namespace

bool appendDiff(const Replacements& change, const std::string* rel,
                ByteAllowance* allowance, std::string* out) {
  Holding holding(allowance);
  if (!holding.take(Lines::bytesFor(change.old, change.oldSize))) return false;
  const Lines old(change.old, change.oldSize);
  std::vector<Block> blocks;
  if (!changedBlocks(old, change, &holding, &blocks)) return false;
  // The blocks that change a line, kept in place.
  size_t kept = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    Block& block = blocks[i];
    const uint8_t* text =
        reinterpret_cast<const uint8_t*>(block.newText.data());
    const uint64_t starts = Lines::bytesFor(text, block.newText.size());
    if (!holding.take(starts)) return false;
    trim(old, Lines(text, block.newText.size()), &block);
    holding.giveBack(starts);
    // A replacement text equal to the old one changes no line.
    if (block.oldFirst == block.oldEnd && block.newFirst == block.newEnd)
      continue;
    if (kept != i) blocks[kept] = std::move(block);
    ++kept;
  }
  blocks.resize(kept);
  if (blocks.empty()) return true;
  if (!holding.take(sizeof(Lines) * blocks.size())) return false;
  std::vector<Lines> news;
  news.reserve(blocks.size());
  for (const Block& block : blocks) {
    const uint8_t* text =
        reinterpret_cast<const uint8_t*>(block.newText.data());
    if (!holding.take(Lines::bytesFor(text, block.newText.size())))
      return false;
    news.emplace_back(text, block.newText.size());
  }
  // Measured first, then written into storage of its exact size.
  Measure measure;
  writeDiff(&measure, rel, old, blocks, news);
  if (!holding.take(measure.size)) return false;
  out->reserve(out->size() + static_cast<size_t>(measure.size));
  Write write{out};
  writeDiff(&write, rel, old, blocks, news);
  holding.keep(measure.size);
  return true;
}

std::string unifiedDiff(const std::string& rel, const Replacements& change) {
  std::string out;
  appendDiff(change, &rel, nullptr, &out);
  return out;
}

std::string diffHunks(const Replacements& change) {
  std::string out;
  appendDiff(change, nullptr, nullptr, &out);
  return out;
}

std::string patchOf(const std::string& oldRel, const std::string& newRel,
                    const std::string& hunks) {
  std::string out;
  if (oldRel == newRel && hunks.empty()) return out;
  // Every entry starts with its own "diff --git" line: patch reads an
  // entry without one that follows a rename-only entry as part of it.
  out = "diff --git " + headerName('a', oldRel) + ' ' +
        headerName('b', newRel) + '\n';
  if (oldRel != newRel) {
    out += "rename from " + quotedName(oldRel) + "\nrename to " +
           quotedName(newRel) + '\n';
  }
  if (!hunks.empty()) {
    out += "--- " + headerName('a', oldRel) + "\n+++ " +
           headerName('b', newRel) + '\n' + hunks;
  }
  return out;
}

void PatchColours::colour(std::string_view piece, std::string* out) {
  static const char kBold[] = "\x1b[1m";
  static const char kCyan[] = "\x1b[36m";
  static const char kRed[] = "\x1b[31m";
  static const char kGreen[] = "\x1b[32m";
  static const char kReset[] = "\x1b[m";
  size_t at = 0;
  while (at < piece.size()) {
    size_t end = piece.find('\n', at);
    const bool fed = end != std::string_view::npos;
    if (!fed) end = piece.size();
    const std::string_view line = piece.substr(at, end - at);
    const char* colour = nullptr;
    if (line.empty() || line[0] == '\\') {
      // The marker of a last line without a line feed, inside a hunk.
    } else if (oldLeft_ > 0 || newLeft_ > 0) {
      if (line[0] != '+' && oldLeft_ > 0) --oldLeft_;
      if (line[0] != '-' && newLeft_ > 0) --newLeft_;
      if (line[0] == '-') colour = kRed;
      if (line[0] == '+') colour = kGreen;
    } else if (line.compare(0, 3, "@@ ") == 0) {
      colour = kCyan;
      // "@@ -A[,B] +C[,D] @@": a count left out is 1.
      auto count = [&](char mark) -> uint64_t {
        size_t i = line.find(mark, 3);
        if (i == std::string_view::npos) return 0;
        for (++i; i < line.size() && line[i] >= '0' && line[i] <= '9';) ++i;
        if (i >= line.size() || line[i] != ',') return 1;
        uint64_t value = 0;
        for (++i; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          value = value * 10 + static_cast<uint64_t>(line[i] - '0');
        }
        return value;
      };
      oldLeft_ = count('-');
      newLeft_ = count('+');
    } else {
      colour = kBold;
    }
    if (colour != nullptr) *out += colour;
    out->append(line.data(), line.size());
    if (colour != nullptr) *out += kReset;
    if (fed) *out += '\n';
    at = end + 1;
  }
}

std::string spanDiff(const std::string& rel, std::string_view before,
                     std::string_view after) {
  const Lines old(reinterpret_cast<const uint8_t*>(before.data()),
                  before.size());
  const Lines now(reinterpret_cast<const uint8_t*>(after.data()), after.size());
  size_t head = 0;
  while (head < old.count() && head < now.count() &&
         old.line(head) == now.line(head))
    ++head;
  if (head == old.count() && head == now.count()) return std::string();
  size_t oldEnd = old.count();
  size_t newEnd = now.count();
  while (oldEnd > head && newEnd > head &&
         old.line(oldEnd - 1) == now.line(newEnd - 1)) {
    --oldEnd;
    --newEnd;
  }
  const size_t first = head > kContext ? head - kContext : 0;
  const size_t tail = std::min(kContext, old.count() - oldEnd);
  std::string out = "--- " + headerName('a', rel) + "\n+++ " +
                    headerName('b', rel) + "\n@@ -";
  Write sink{&out};
  appendRange(&sink, first, oldEnd + tail - first);
  out += " +";
  appendRange(&sink, first, newEnd + tail - first);
  out += " @@\n";
  for (size_t i = first; i < head; ++i) appendLine(&sink, ' ', old.line(i));
  for (size_t i = head; i < oldEnd; ++i) appendLine(&sink, '-', old.line(i));
  for (size_t i = head; i < newEnd; ++i) appendLine(&sink, '+', now.line(i));
  for (size_t i = oldEnd; i < oldEnd + tail; ++i)
    appendLine(&sink, ' ', old.line(i));
  return out;
}

std::string diffPath(const std::string& path, size_t startLength,
                     char separator) {
  std::string rel = startLength < path.size() ? path.substr(startLength) : path;
  if (separator != '/') std::replace(rel.begin(), rel.end(), separator, '/');
  return rel;
}

}  // namespace tesvo
