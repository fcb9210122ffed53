#include "scope_lexer.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tesvo {

const KindPattern kKindPatterns[] = {
    {"*.c", SourceKind::kC},     {"*.h", SourceKind::kC},
    {"*.cc", SourceKind::kC},    {"*.cpp", SourceKind::kC},
    {"*.cxx", SourceKind::kC},   {"*.c++", SourceKind::kC},
    {"*.hh", SourceKind::kC},    {"*.hpp", SourceKind::kC},
    {"*.hxx", SourceKind::kC},   {"*.h++", SourceKind::kC},
    {"*.inl", SourceKind::kC},   {"*.ipp", SourceKind::kC},
    {"*.tcc", SourceKind::kC},   {"*.m", SourceKind::kC},
    {"*.mm", SourceKind::kC},    {"*.asm", SourceKind::kAsm},
    {"*.inc", SourceKind::kAsm}, {"*.s", SourceKind::kGas},
};
const size_t kKindPatternCount =
    sizeof(kKindPatterns) / sizeof(kKindPatterns[0]);

namespace {

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

class RegionSink {
 public:
  explicit RegionSink(std::vector<ScopeRegion>* regions) : regions_(regions) {}
  void add(uint32_t begin, uint32_t end, uint8_t scope) {
    if (begin >= end) return;
    if (!regions_->empty() && regions_->back().end == begin &&
        regions_->back().scope == scope) {
      regions_->back().end = end;
      return;
    }
    regions_->push_back(ScopeRegion{begin, end, scope});
  }

 private:
  std::vector<ScopeRegion>* regions_;
};

// The bytes an identifier or a number is made of: letters, digits, '_',
// '$' and every byte from 0x80 up.
struct IdentifierBytes {
  bool of[256];
  constexpr IdentifierBytes() : of() {
    for (int c = 0; c < 256; ++c) {
      of[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '_' || c == '$' || c >= 0x80;
    }
  }
};
constexpr IdentifierBytes kIdentifierBytes;

bool inIdentifier(uint8_t c) { return kIdentifierBytes.of[c]; }

// The bytes at which the C lexer stops: everything else is code that
// changes nothing by itself.
struct StopBytes {
  bool of[256];
  constexpr StopBytes() : of() {
    for (const char c : {'/', '"', '\'', '#', '%', '\\', '\n'})
      of[static_cast<uint8_t>(c)] = true;
  }
};
constexpr StopBytes kStops;

// C and C++ after line splices.  The lexer runs over code to the next
// byte that may begin a comment, a literal, a directive or a splice; what
// it passed over is looked at again only where a quote needs it: the
// identifier before it may be a literal's prefix, the number before it
// may hold a digit separator.  `floor_` is a token boundary at or before
// the scan from which nothing before matters.
class CLexer {
 public:
  CLexer(const uint8_t* bytes, uint32_t size, std::vector<ScopeRegion>* regions)
      : b_(bytes), n_(size), regions_(regions), sink_(regions) {}

  void run(uint32_t until) {
    uint32_t i = 0;
    while (i < n_) {
      while (i < n_ && !kStops.of[b_[i]]) ++i;
      if (i >= n_) break;
      // Past the stop only a literal whose prefix began before it, maybe
      // over splices, can still change a scope before it.
      bool last = false;
      if (i >= until) {
        const uint32_t s = skip(i);
        if (s != i) {
          i = s;
          continue;
        }
        if (b_[i] != '"' && b_[i] != '\'') break;
        last = true;
      }
      switch (b_[i]) {
        case '\n':
          message_ = false;
          floor_ = ++i;
          break;
        case '\\': {
          const uint32_t s = skip(i);
          if (s != i) {
            i = s;  // a splice joins what is around it: no boundary
          } else {
            floor_ = ++i;
          }
          break;
        }
        case '/':
          i = comment(i);
          floor_ = i;
          break;
        case '"':
          i = quoted(i);
          floor_ = i;
          break;
        case '\'':
          i = apostrophe(i);
          floor_ = i;
          break;
        case '#':
          i = atLineStart(i) ? directive(i + 1) : i + 1;
          floor_ = i;
          break;
        default:  // '%'
          if (at(next(i)) == ':' && atLineStart(i)) {
            i = directive(next(next(i)));
          } else {
            ++i;
          }
          floor_ = i;
          break;
      }
      if (last) break;
    }
  }

 private:
  uint32_t skip(uint32_t i) const {
    while (i < n_ && b_[i] == '\\') {
      if (i + 1 < n_ && b_[i + 1] == '\n') {
        i += 2;
      } else if (i + 2 < n_ && b_[i + 1] == '\r' && b_[i + 2] == '\n') {
        i += 3;
      } else {
        break;
      }
    }
    return i;
  }
  uint32_t next(uint32_t i) const { return skip(i + 1); }
  int at(uint32_t i) const { return i < n_ ? b_[i] : -1; }

  // The length of the splice that ends just before `i` (its line feed at
  // i - 1), not reaching below `low`; 0 when there is none.
  uint32_t spliceBefore(uint32_t i, uint32_t low) const {
    if (i < low + 2 || b_[i - 1] != '\n') return 0;
    if (b_[i - 2] == '\\') return 2;
    if (i >= low + 3 && b_[i - 2] == '\r' && b_[i - 3] == '\\') return 3;
    return 0;
  }

  static bool equals(const char* name, size_t length, const char* word) {
    return length == std::strlen(word) && std::memcmp(name, word, length) == 0;
  }

  // The identifier from `k`, over splices: its end, and up to 16 bytes of
  // its name in `name` (its length, uncut, in *length).
  uint32_t identifierEnd(uint32_t k, char* name, size_t* length) const {
    size_t count = 0;
    for (;;) {
      while (k < n_ && inIdentifier(b_[k])) {
        if (count < 16) name[count] = static_cast<char>(b_[k]);
        ++count;
        ++k;
      }
      const uint32_t s = skip(k);
      if (s == k || s >= n_ || !inIdentifier(b_[s])) break;
      k = s;
    }
    *length = count;
    return k;
  }

  // A preprocessing number from `i`: digits, letters, '_', '.', an
  // exponent's sign and the digit separator '\'' before a digit or a
  // letter.
  uint32_t number(uint32_t i) const {
    uint32_t k = next(i);
    while (k < n_) {
      const uint8_t c = b_[k];
      if (inIdentifier(c) || c == '.') {
        const uint8_t lower = static_cast<uint8_t>(c | 0x20);
        if (lower == 'e' || lower == 'p') {
          const uint32_t m = next(k);
          k = m < n_ && (b_[m] == '+' || b_[m] == '-') ? next(m) : m;
        } else {
          k = next(k);
        }
        continue;
      }
      if (c == '\'') {
        const uint32_t m = next(k);
        if (m < n_ && inIdentifier(b_[m]) && b_[m] != '$') {
          k = m;
          continue;
        }
        break;
      }
      if (c == '\\') {
        const uint32_t s = skip(k);
        if (s != k) {
          k = s;
          continue;
        }
      }
      break;
    }
    return k;
  }

  // The last token before `pos` (over bytes passed without a stop): lexed
  // again from the nearest boundary behind it.  *start gets its start
  // (`pos` when there is none) and *kind what it is; returns where it
  // ends, which is past `pos` when a number goes on through it.
  enum TokenKind { kNoToken, kNumber, kName, kOther };
  uint32_t tokenBefore(uint32_t pos, uint32_t* start, TokenKind* kind,
                       char* name, size_t* length) const {
    // Back over the bytes a number or a name may hold: the byte before
    // them ends a token.
    uint32_t w = pos;
    while (w > floor_) {
      const uint8_t c = b_[w - 1];
      if (inIdentifier(c) || c == '.' || c == '+' || c == '-') {
        --w;
        continue;
      }
      const uint32_t splice = spliceBefore(w, floor_);
      if (splice == 0) break;
      w -= splice;
    }
    *start = pos;
    *kind = kNoToken;
    uint32_t k = skip(w);
    while (k < pos) {
      *start = k;
      const uint8_t c = b_[k];
      if (isDigit(c) ||
          (c == '.' && isDigit(static_cast<uint8_t>(at(next(k)))))) {
        *kind = kNumber;
        k = number(k);
      } else if (inIdentifier(c)) {
        *kind = kName;
        k = identifierEnd(k, name, length);
      } else {
        *kind = kOther;
        k = k + 1;
      }
      if (k < pos) k = skip(k);
    }
    return k;
  }

  static bool isPrefix(const char* name, size_t length) {
    return length <= 2 &&
           (equals(name, length, "u8") || equals(name, length, "u") ||
            equals(name, length, "U") || equals(name, length, "L"));
  }
  static bool isRawPrefix(const char* name, size_t length) {
    return length <= 3 &&
           (equals(name, length, "R") || equals(name, length, "u8R") ||
            equals(name, length, "uR") || equals(name, length, "UR") ||
            equals(name, length, "LR"));
  }

  // A '"' at `q`: a string literal, raw or not, from its prefix if any.
  uint32_t quoted(uint32_t q) {
    uint32_t start;
    TokenKind kind;
    char name[16];
    size_t length = 0;
    tokenBefore(q, &start, &kind, name, &length);
    if (kind == kName && isRawPrefix(name, length)) return rawString(start, q);
    return literal(kind == kName && isPrefix(name, length) ? start : q, q, '"');
  }

  // A '\'' at `a`: a digit separator inside a number, an apostrophe in
  // the text of #error or #warning, or a character literal.
  uint32_t apostrophe(uint32_t a) {
    uint32_t start;
    TokenKind kind;
    char name[16];
    size_t length = 0;
    const uint32_t end = tokenBefore(a, &start, &kind, name, &length);
    if (end > a) return end;  // the number goes on through it
    if (message_) return a + 1;
    return literal(kind == kName && isPrefix(name, length) ? start : a, a,
                   '\'');
  }

  // A '/' at `i`: a comment, or a token of its own.
  uint32_t comment(uint32_t i) {
    const uint32_t j = next(i);
    if (j < n_ && b_[j] == '/') {
      const uint32_t end = lineCommentEnd(j + 1);
      sink_.add(i, end, kScopeComments);
      return end;
    }
    if (j < n_ && b_[j] == '*') {
      const uint32_t end = blockCommentEnd(next(j));
      sink_.add(i, end, kScopeComments);
      return end;
    }
    return i + 1;
  }

  bool spliced(uint32_t lf) const {
    return (lf >= 1 && b_[lf - 1] == '\\') ||
           (lf >= 2 && b_[lf - 1] == '\r' && b_[lf - 2] == '\\');
  }

  uint32_t lineCommentEnd(uint32_t k) const {
    while (k < n_) {
      const void* found = std::memchr(b_ + k, '\n', n_ - k);
      if (found == nullptr) return n_;
      const uint32_t lf =
          static_cast<uint32_t>(static_cast<const uint8_t*>(found) - b_);
      if (!spliced(lf)) return lf;
      k = lf + 1;
    }
    return n_;
  }

  uint32_t blockCommentEnd(uint32_t k) const {
    for (uint32_t from = k; from < n_;) {
      const void* found = std::memchr(b_ + from, '/', n_ - from);
      if (found == nullptr) return n_;
      const uint32_t slash =
          static_cast<uint32_t>(static_cast<const uint8_t*>(found) - b_);
      uint32_t q = slash;
      for (uint32_t splice = spliceBefore(q, k); splice != 0;
           splice = spliceBefore(q, k)) {
        q -= splice;
      }
      if (q > k && b_[q - 1] == '*') return slash + 1;
      from = slash + 1;
    }
    return n_;
  }

  // Whether the byte at `i` is the first token of its line: only blanks,
  // splices and comments lie between it and the line feed before it.
  bool atLineStart(uint32_t i) const {
    size_t r = regions_->size();
    uint32_t k = i;
    while (k > 0) {
      const uint8_t c = b_[k - 1];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
        --k;
        continue;
      }
      const uint32_t splice = spliceBefore(k, 0);
      if (splice != 0) {
        k -= splice;
        continue;
      }
      if (c == '\n') return true;
      while (r > 0 && (*regions_)[r - 1].begin >= k) --r;
      if (r > 0 && (*regions_)[r - 1].end == k &&
          (*regions_)[r - 1].scope == kScopeComments) {
        // Joined comments side by side are one stretch: its start is
        // the first one's.
        k = (*regions_)[--r].begin;
        continue;
      }
      return false;
    }
    return true;
  }

  // Blanks, splices and comments from `k`; where the next token starts.
  uint32_t spaceAfter(uint32_t k) {
    for (;;) {
      k = skip(k);
      if (k >= n_) return k;
      const uint8_t c = b_[k];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
        ++k;
      } else if (c == '/' && (at(next(k)) == '/' || at(next(k)) == '*')) {
        k = comment(k);
      } else {
        return k;
      }
    }
  }

  // A directive whose '#' ends before `k`: its name, and the header name
  // of an include, which is code.  Returns where the lexing goes on.
  uint32_t directive(uint32_t k) {
    k = spaceAfter(k);
    if (k >= n_ || !inIdentifier(b_[k]) || isDigit(b_[k])) return k;
    char name[16];
    size_t length = 0;
    const uint32_t end = identifierEnd(k, name, &length);
    const int after = at(skip(end));
    // A prefix of a literal is left for the quote to find.
    if ((after == '"' &&
         (isPrefix(name, length) || isRawPrefix(name, length))) ||
        (after == '\'' && isPrefix(name, length))) {
      return k;
    }
    if (equals(name, length, "error") || equals(name, length, "warning")) {
      message_ = true;
      return end;
    }
    if (!equals(name, length, "include") &&
        !equals(name, length, "include_next") &&
        !equals(name, length, "import")) {
      return end;
    }
    const uint32_t h = spaceAfter(end);
    if (h >= n_ || (b_[h] != '"' && b_[h] != '<')) return h;
    const uint8_t close = b_[h] == '<' ? '>' : '"';
    uint32_t m = next(h);
    while (m < n_ && b_[m] != close && b_[m] != '\n') m = next(m);
    return m < n_ && b_[m] == close ? m + 1 : m;
  }

  uint32_t literal(uint32_t start, uint32_t quote, uint8_t close) {
    uint32_t k = quote + 1;
    uint32_t end = n_;
    for (;;) {
      while (k < n_ && b_[k] != close && b_[k] != '\\' && b_[k] != '\n') ++k;
      if (k >= n_) break;
      if (b_[k] == close) {
        end = k + 1;
        break;
      }
      if (b_[k] == '\n') {
        end = k;
        break;
      }
      const uint32_t s = skip(k);
      if (s != k) {
        k = s;
        continue;
      }
      // An escape: the character after the backslash is taken with it,
      // unless it is a line feed, which ends the literal all the same.
      const uint32_t m = next(k);
      if (m < n_ && b_[m] == '\n') {
        end = m;
        break;
      }
      k = m < n_ ? m + 1 : m;
    }
    sink_.add(start, end, kScopeStrings);
    return end;
  }

  // A raw string from `start` (its prefix) with its quote at `quote`: the
  // bytes between the quotes are taken as they are, splices included.
  uint32_t rawString(uint32_t start, uint32_t quote) {
    const uint32_t first = quote + 1;
    uint32_t d = first;
    while (d < n_ && d - first < 16 && b_[d] != '(') {
      const uint8_t c = b_[d];
      if (c == ' ' || c == ')' || c == '\\' || c == '"' || c < 0x21 || c > 0x7e)
        break;
      ++d;
    }
    if (d >= n_ || b_[d] != '(') return literal(start, quote, '"');
    const uint32_t delimiterLength = d - first;
    for (uint32_t k = d + 1; k < n_;) {
      const void* found = std::memchr(b_ + k, ')', n_ - k);
      if (found == nullptr) break;
      k = static_cast<uint32_t>(static_cast<const uint8_t*>(found) - b_);
      const uint32_t close = k + 1 + delimiterLength;
      if (close < n_ && b_[close] == '"' &&
          std::memcmp(b_ + k + 1, b_ + first, delimiterLength) == 0) {
        sink_.add(start, close + 1, kScopeStrings);
        return close + 1;
      }
      ++k;
    }
    sink_.add(start, n_, kScopeStrings);
    return n_;
  }

  const uint8_t* b_;
  uint32_t n_;
  const std::vector<ScopeRegion>* regions_;
  RegionSink sink_;
  uint32_t floor_ = 0;
  bool message_ = false;  // in the text of #error or #warning
};

// Where the line holding byte `i` ends: its line feed, or `n`.
uint32_t lineEnd(const uint8_t* b, uint32_t i, uint32_t n) {
  const void* lf = std::memchr(b + i, '\n', n - i);
  return lf != nullptr
             ? static_cast<uint32_t>(static_cast<const uint8_t*>(lf) - b)
             : n;
}

// .asm and .inc: ';' to the end of the line, '...' and "..." (each
// ending at its own quote or the line's end).
void lexAsm(const uint8_t* b, uint32_t n, uint32_t until, RegionSink& sink) {
  uint32_t i = 0;
  while (i < until) {
    const uint8_t c = b[i];
    if (c == ';') {
      const uint32_t end = lineEnd(b, i, n);
      sink.add(i, end, kScopeComments);
      i = end;
    } else if (c == '\'' || c == '"') {
      uint32_t k = i + 1;
      while (k < n && b[k] != c && b[k] != '\n') ++k;
      const uint32_t end = k < n && b[k] == c ? k + 1 : k;
      sink.add(i, end, kScopeStrings);
      i = end;
    } else {
      ++i;
    }
  }
}

bool isDirectiveName(const uint8_t* name, uint32_t length) {
  static const char* const kNames[] = {
      "define", "undef",  "include", "include_next", "import",   "if",
      "ifdef",  "ifndef", "elif",    "elifdef",      "elifndef", "else",
      "endif",  "line",   "error",   "warning",      "pragma",   "ident",
      "sccs",   "assert", "unassert"};
  for (const char* word : kNames) {
    if (std::strlen(word) == length && std::memcmp(word, name, length) == 0)
      return true;
  }
  return false;
}

// .s and .S: "/* */", "//" and '#' to the end of the line are comments,
// "..." with backslash escapes is a string; a character constant ('c or
// '\c) is code, its character with it.  In .S a '#' that starts a line's
// preprocessor directive is code, and so is the directive's line (and its
// continuations) but for its comments and strings.
void lexGas(const uint8_t* b, uint32_t n, uint32_t until, bool withCpp,
            RegionSink& sink) {
  bool lineStart = true;
  bool inDirective = false;
  bool inInclude = false;  // the directive names a header
  uint32_t i = 0;
  while (i < until) {
    const uint8_t c = b[i];
    if (c == '\n') {
      const bool continued =
          inDirective && ((i >= 1 && b[i - 1] == '\\') ||
                          (i >= 2 && b[i - 1] == '\r' && b[i - 2] == '\\'));
      if (!continued) inDirective = inInclude = false;
      lineStart = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    const bool atLineStart = lineStart;
    lineStart = false;
    if (c == '/' && i + 1 < n && b[i + 1] == '*') {
      uint32_t k = i + 2;
      uint32_t end = n;
      for (; k + 1 < n; ++k) {
        if (b[k] == '*' && b[k + 1] == '/') {
          end = k + 2;
          break;
        }
      }
      sink.add(i, end, kScopeComments);
      i = end;
      lineStart = atLineStart;
      continue;
    }
    const bool slashes = c == '/' && i + 1 < n && b[i + 1] == '/';
    if (c == '#' && withCpp && atLineStart) {
      uint32_t k = i + 1;
      while (k < n && (b[k] == ' ' || b[k] == '\t')) ++k;
      uint32_t e = k;
      while (e < n && inIdentifier(b[e])) ++e;
      if (isDirectiveName(b + k, e - k)) {
        inDirective = true;
        const std::string name(reinterpret_cast<const char*>(b + k), e - k);
        inInclude =
            name == "include" || name == "include_next" || name == "import";
        i = e;
        continue;
      }
    }
    if (slashes || (c == '#' && !inDirective)) {
      const uint32_t end = lineEnd(b, i, n);
      sink.add(i, end, kScopeComments);
      i = end;
      continue;
    }
    if (c == '"') {
      uint32_t k = i + 1;
      uint32_t end = n;
      while (k < n) {
        if (b[k] == '"') {
          end = k + 1;
          break;
        }
        if (b[k] == '\n') {
          end = k;
          break;
        }
        k += b[k] == '\\' && k + 1 < n && b[k + 1] != '\n' ? 2 : 1;
      }
      // The header name of an include is code, as in C.
      if (!inInclude) sink.add(i, end, kScopeStrings);
      inInclude = false;
      i = end;
      continue;
    }
    if (c == '\'') {
      uint32_t k = i + 1;
      if (k < n && b[k] == '\\') ++k;
      if (k < n && b[k] != '\n') ++k;
      i = k;
      continue;
    }
    ++i;
  }
}

}  // namespace

void lexScopes(SourceKind kind, const uint8_t* bytes, uint32_t size,
               std::vector<ScopeRegion>* regions, uint32_t until) {
  RegionSink sink(regions);
  if (until > size) until = size;
  switch (kind) {
    case SourceKind::kOther:
      return;
    case SourceKind::kC: {
      CLexer lexer(bytes, size, regions);
      lexer.run(until);
      return;
    }
    case SourceKind::kAsm:
      lexAsm(bytes, size, until, sink);
      return;
    case SourceKind::kGas:
      lexGas(bytes, size, until, false, sink);
      return;
    case SourceKind::kGasWithCpp:
      lexGas(bytes, size, until, true, sink);
      return;
  }
}

uint8_t scopeOf(const std::vector<ScopeRegion>& regions, uint32_t begin,
                uint32_t end, size_t* cursor) {
  size_t r = *cursor;
  while (r < regions.size() && regions[r].end <= begin) ++r;
  *cursor = r;
  if (r == regions.size() || end <= regions[r].begin) return kScopeCode;
  if (regions[r].begin <= begin && end <= regions[r].end)
    return regions[r].scope;
  return 0;
}

bool parseScopes(const std::string& text, uint8_t* scopes,
                 std::string* unknown) {
  uint8_t set = 0;
  size_t from = 0;
  while (from <= text.size()) {
    size_t to = text.find(';', from);
    if (to == std::string::npos) to = text.size();
    const std::string name = text.substr(from, to - from);
    from = to + 1;
    if (name.empty()) continue;
    std::string lower = name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "code") {
      set |= kScopeCode;
    } else if (lower == "comments") {
      set |= kScopeComments;
    } else if (lower == "strings") {
      set |= kScopeStrings;
    } else {
      *unknown = name;
      return false;
    }
  }
  *scopes = set;
  return true;
}

const char* scopeName(uint8_t scope) {
  switch (scope) {
    case kScopeComments:
      return "comments";
    case kScopeStrings:
      return "strings";
    default:
      return "code";
  }
}

}  // namespace tesvo
