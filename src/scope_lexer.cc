#include "scope_lexer.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tesvo {

const KindPattern kKindPatterns[] = {
    {"*.c", SourceKind::kC},     {"*.h", SourceKind::kC},     {"*.cc", SourceKind::kC},
    {"*.cpp", SourceKind::kC},   {"*.cxx", SourceKind::kC},   {"*.c++", SourceKind::kC},
    {"*.hh", SourceKind::kC},    {"*.hpp", SourceKind::kC},   {"*.hxx", SourceKind::kC},
    {"*.h++", SourceKind::kC},   {"*.inl", SourceKind::kC},   {"*.ipp", SourceKind::kC},
    {"*.tcc", SourceKind::kC},   {"*.m", SourceKind::kC},     {"*.mm", SourceKind::kC},
    {"*.asm", SourceKind::kAsm}, {"*.inc", SourceKind::kAsm}, {"*.s", SourceKind::kGas},
};
const size_t kKindPatternCount = sizeof(kKindPatterns) / sizeof(kKindPatterns[0]);

namespace {

bool isIdentifierByte(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '$' || c >= 0x80;
}

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

class RegionSink {
 public:
  explicit RegionSink(std::vector<ScopeRegion>* regions) : regions_(regions) {}
  void add(uint32_t begin, uint32_t end, uint8_t scope) {
    if (begin >= end) return;
    if (!regions_->empty() && regions_->back().end == begin && regions_->back().scope == scope) {
      regions_->back().end = end;
      return;
    }
    regions_->push_back(ScopeRegion{begin, end, scope});
  }

 private:
  std::vector<ScopeRegion>* regions_;
};

// What a byte is to the C lexer.
enum ByteClass : uint8_t {
  kPlain,       // any other punctuation: a token of its own
  kBlank,       // space, tab, carriage return, vertical tab, form feed
  kLineFeed,
  kSlash,
  kQuote,
  kApostrophe,
  kHash,
  kPercent,     // the digraph "%:" is '#'
  kLess,        // opens a header name after #include
  kDot,         // may start a number
  kBackslash,   // may start a line splice
  kDigit,       // the identifier classes come last
  kIdentifier,  // letters, '_', '$' and the bytes from 0x80 up
};

struct ByteClasses {
  uint8_t of[256];
  constexpr ByteClasses() : of() {
    for (int c = 0; c < 256; ++c) {
      uint8_t k = kPlain;
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80)
        k = kIdentifier;
      if (c >= '0' && c <= '9') k = kDigit;
      if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') k = kBlank;
      if (c == '\n') k = kLineFeed;
      if (c == '/') k = kSlash;
      if (c == '"') k = kQuote;
      if (c == '\'') k = kApostrophe;
      if (c == '#') k = kHash;
      if (c == '%') k = kPercent;
      if (c == '<') k = kLess;
      if (c == '.') k = kDot;
      if (c == '\\') k = kBackslash;
      of[c] = k;
    }
  }
};
constexpr ByteClasses kClasses;

bool inIdentifier(uint8_t c) { return kClasses.of[c] >= kDigit; }

// C and C++ after line splices: wherever a construct goes from one
// character to the next, it steps over any backslash-newline in between.
class CLexer {
 public:
  CLexer(const uint8_t* bytes, uint32_t size, std::vector<ScopeRegion>* regions)
      : b_(bytes), n_(size), sink_(regions) {}

  void run(uint32_t until) {
    uint32_t i = 0;
    while (i < until) {
      const uint8_t cls = kClasses.of[b_[i]];
      if (cls == kBlank) {
        ++i;
        while (i < n_ && kClasses.of[b_[i]] == kBlank) ++i;
        continue;
      }
      if (cls == kLineFeed) {
        lineStart_ = true;
        directive_ = kNoDirective;
        ++i;
        continue;
      }
      if (cls == kBackslash) {
        const uint32_t s = skip(i);
        if (s != i) {
          i = s;
          continue;
        }
      }
      if (cls == kSlash) {
        const uint32_t j = next(i);
        if (j < n_ && b_[j] == '/') {
          const uint32_t end = lineCommentEnd(j + 1);
          sink_.add(i, end, kScopeComments);
          i = end;
          continue;
        }
        if (j < n_ && b_[j] == '*') {
          const uint32_t end = blockCommentEnd(next(j));
          sink_.add(i, end, kScopeComments);
          i = end;
          continue;
        }
      }
      // Any other character is a token: the line's start is behind, and
      // a directive's name or header name is either this one or none.
      const bool atLineStart = lineStart_;
      lineStart_ = false;
      const Directive before = directive_;
      if (before == kDirectiveName || before == kHeaderName) directive_ = kDirectiveDone;
      switch (cls) {
        case kPercent:
          if (at(next(i)) != ':') {
            ++i;
            break;
          }
          if (atLineStart && before == kNoDirective) directive_ = kDirectiveName;
          i = next(next(i));
          break;
        case ByteClass::kHash:
          if (atLineStart && before == kNoDirective) directive_ = kDirectiveName;
          ++i;
          break;
        case kQuote:
          i = before == kHeaderName ? headerName(i, '"') : literal(i, i, '"');
          break;
        case kLess:
          i = before == kHeaderName ? headerName(i, '>') : i + 1;
          break;
        case kApostrophe:
          // The text of #error or #warning is a message: an apostrophe
          // there is just that.
          i = before == kMessageText ? i + 1 : literal(i, i, '\'');
          break;
        case kDot:
          i = isDigit(static_cast<uint8_t>(at(next(i)))) ? number(i) : i + 1;
          break;
        case kDigit:
          i = number(i);
          break;
        case kIdentifier:
          i = identifier(i, before == kDirectiveName);
          break;
        default:
          // A run of such tokens leaves the state as the first one does.
          ++i;
          while (i < n_ && kClasses.of[b_[i]] == kPlain) ++i;
          break;
      }
    }
  }

 private:
  // Where a directive has got to on the current line.
  enum Directive { kNoDirective, kDirectiveName, kHeaderName, kMessageText, kDirectiveDone };

  // The first position at or after `i` that starts no line splice.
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

  // Whether the line feed at `i` ends a splice.
  bool spliced(uint32_t i) const {
    return (i >= 1 && b_[i - 1] == '\\') || (i >= 2 && b_[i - 1] == '\r' && b_[i - 2] == '\\');
  }

  static bool equals(const char* name, size_t length, const char* word) {
    return length == std::strlen(word) && std::memcmp(name, word, length) == 0;
  }
  static bool isPrefix(const char* name, size_t length) {
    return length <= 2 && (equals(name, length, "u8") || equals(name, length, "u") ||
                           equals(name, length, "U") || equals(name, length, "L"));
  }
  static bool isRawPrefix(const char* name, size_t length) {
    return length <= 3 && (equals(name, length, "R") || equals(name, length, "u8R") ||
                           equals(name, length, "uR") || equals(name, length, "UR") ||
                           equals(name, length, "LR"));
  }

  // The end of a "//" comment whose body starts at `k`: the first line
  // feed that ends no splice.
  uint32_t lineCommentEnd(uint32_t k) const {
    while (k < n_) {
      const void* found = std::memchr(b_ + k, '\n', n_ - k);
      if (found == nullptr) return n_;
      const uint32_t lf = static_cast<uint32_t>(static_cast<const uint8_t*>(found) - b_);
      if (!spliced(lf)) return lf;
      k = lf + 1;
    }
    return n_;
  }

  // Past the "*/" of a block comment whose body starts at `k`; the end
  // when there is none.  Each '/' is a close when the character before it,
  // over any splices, is a '*' of the body.
  uint32_t blockCommentEnd(uint32_t k) const {
    for (uint32_t from = k; from < n_;) {
      const void* found = std::memchr(b_ + from, '/', n_ - from);
      if (found == nullptr) return n_;
      const uint32_t slash = static_cast<uint32_t>(static_cast<const uint8_t*>(found) - b_);
      uint32_t q = slash;
      while (q > k && b_[q - 1] == '\n' && spliced(q - 1)) q -= b_[q - 2] == '\\' ? 2 : 3;
      if (q > k && b_[q - 1] == '*') return slash + 1;
      from = slash + 1;
    }
    return n_;
  }

  // The header name from its opener at `i` to `close` or the line's end:
  // code, whatever it holds.
  uint32_t headerName(uint32_t i, uint8_t close) const {
    uint32_t k = next(i);
    while (k < n_ && b_[k] != close && b_[k] != '\n') k = next(k);
    return k < n_ && b_[k] == close ? k + 1 : k;
  }

  // An identifier from `i`, or the prefix of the literal after it; when
  // `naming`, the identifier names a directive.
  uint32_t identifier(uint32_t i, bool naming) {
    uint32_t k = i;
    while (k < n_ && inIdentifier(b_[k])) ++k;
    const char* name = reinterpret_cast<const char*>(b_ + i);
    size_t length = k - i;
    // Spelled over line splices: the name is gathered without them.
    char spliced[16];
    for (uint32_t s = skip(k); s != k && s < n_ && inIdentifier(b_[s]); s = skip(k)) {
      if (name != spliced) {
        std::memcpy(spliced, name, std::min(length, sizeof(spliced)));
        name = spliced;
      }
      for (k = s; k < n_ && inIdentifier(b_[k]); ++k) {
        if (length < sizeof(spliced)) spliced[length] = static_cast<char>(b_[k]);
        ++length;
      }
    }
    const uint32_t after = skip(k);
    const int quote = at(after);
    if (quote == '"' && isRawPrefix(name, length)) return rawString(i, after);
    if ((quote == '"' || quote == '\'') && isPrefix(name, length)) {
      return literal(i, after, static_cast<uint8_t>(quote));
    }
    if (naming) {
      if (equals(name, length, "include") || equals(name, length, "include_next") ||
          equals(name, length, "import")) {
        directive_ = kHeaderName;
      } else if (equals(name, length, "error") || equals(name, length, "warning")) {
        directive_ = kMessageText;
      }
    }
    return k;
  }

  // A string or character literal from `start` (its prefix) whose opening
  // quote is at `quote`; returns where the code after it starts.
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
      if (c == ' ' || c == ')' || c == '\\' || c == '"' || c < 0x21 || c > 0x7e) break;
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

  // A preprocessing number from `i`: digits, letters, '_', '.', an
  // exponent's sign and the digit separator '\'' before a digit or a
  // letter.  Code.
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

  const uint8_t* b_;
  uint32_t n_;
  RegionSink sink_;
  bool lineStart_ = true;
  Directive directive_ = kNoDirective;
};

// .asm and .inc: ';' to the end of the line, '...' and "..." (each
// ending at its own quote or the line's end).
void lexAsm(const uint8_t* b, uint32_t n, uint32_t until, RegionSink& sink) {
  uint32_t i = 0;
  while (i < until) {
    const uint8_t c = b[i];
    if (c == ';') {
      const void* lf = std::memchr(b + i, '\n', n - i);
      const uint32_t end = lf != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(lf) - b) : n;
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
      "define", "undef",   "include", "include_next", "import", "if",     "ifdef",
      "ifndef", "elif",    "elifdef", "elifndef",     "else",   "endif",  "line",
      "error",  "warning", "pragma",  "ident",        "sccs",   "assert", "unassert"};
  for (const char* word : kNames) {
    if (std::strlen(word) == length && std::memcmp(word, name, length) == 0) return true;
  }
  return false;
}

// .s and .S: "/* */", "//" and '#' to the end of the line are comments,
// "..." with backslash escapes is a string; a character constant ('c or
// '\c) is code, its character with it.  In .S a '#' that starts a line's
// preprocessor directive is code, and so is the directive's line (and its
// continuations) but for its comments and strings.
void lexGas(const uint8_t* b, uint32_t n, uint32_t until, bool withCpp, RegionSink& sink) {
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
      while (e < n && isIdentifierByte(b[e])) ++e;
      if (isDirectiveName(b + k, e - k)) {
        inDirective = true;
        const std::string name(reinterpret_cast<const char*>(b + k), e - k);
        inInclude = name == "include" || name == "include_next" || name == "import";
        i = e;
        continue;
      }
    }
    if (slashes || (c == '#' && !inDirective)) {
      const void* lf = std::memchr(b + i, '\n', n - i);
      const uint32_t end = lf != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(lf) - b) : n;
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

uint8_t scopeOf(const std::vector<ScopeRegion>& regions, uint32_t begin, uint32_t end,
                size_t* cursor) {
  size_t r = *cursor;
  while (r < regions.size() && regions[r].end <= begin) ++r;
  *cursor = r;
  if (r == regions.size() || end <= regions[r].begin) return kScopeCode;
  if (regions[r].begin <= begin && end <= regions[r].end) return regions[r].scope;
  return 0;
}

bool parseScopes(const std::string& text, uint8_t* scopes, std::string* unknown) {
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
