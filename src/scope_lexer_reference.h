// The C and C++ scope lexer written plainly, a token at a time, for the
// tests and the fuzz target to hold the fast one against.  Not used by the
// tool.
#ifndef TESVO_SCOPE_LEXER_REFERENCE_H_
#define TESVO_SCOPE_LEXER_REFERENCE_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "scope_lexer.h"

namespace tesvo {
namespace reference_lexer {

inline bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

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

// What a byte is to the C lexer.
enum ByteClass : uint8_t {
  kPlain,  // any other punctuation: a token of its own
  kBlank,  // space, tab, carriage return, vertical tab, form feed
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
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
          c == '$' || c >= 0x80)
        k = kIdentifier;
      if (c >= '0' && c <= '9') k = kDigit;
      if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f')
        k = kBlank;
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

inline bool inIdentifier(uint8_t c) { return kClasses.of[c] >= kDigit; }

// C and C++ after line splices: wherever a construct goes from one
// character to the next, it steps over any backslash-newline in between.
class ReferenceCLexer {
 public:
  ReferenceCLexer(const uint8_t* bytes, uint32_t size,
                  std::vector<ScopeRegion>* regions)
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
      if (before == kDirectiveName || before == kHeaderName)
        directive_ = kDirectiveDone;
      switch (cls) {
        case kPercent:
          if (at(next(i)) != ':') {
            ++i;
            break;
          }
          if (atLineStart && before == kNoDirective)
            directive_ = kDirectiveName;
          i = next(next(i));
          break;
        case ByteClass::kHash:
          if (atLineStart && before == kNoDirective)
            directive_ = kDirectiveName;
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
  enum Directive {
    kNoDirective,
    kDirectiveName,
    kHeaderName,
    kMessageText,
    kDirectiveDone
  };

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
    return (i >= 1 && b_[i - 1] == '\\') ||
           (i >= 2 && b_[i - 1] == '\r' && b_[i - 2] == '\\');
  }

  static bool equals(const char* name, size_t length, const char* word) {
    return length == std::strlen(word) && std::memcmp(name, word, length) == 0;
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

  // The end of a "//" comment whose body starts at `k`: the first line
  // feed that ends no splice.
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

  // Past the "*/" of a block comment whose body starts at `k`; the end
  // when there is none.  Each '/' is a close when the character before it,
  // over any splices, is a '*' of the body.
  uint32_t blockCommentEnd(uint32_t k) const {
    for (uint32_t from = k; from < n_;) {
      const void* found = std::memchr(b_ + from, '/', n_ - from);
      if (found == nullptr) return n_;
      const uint32_t slash =
          static_cast<uint32_t>(static_cast<const uint8_t*>(found) - b_);
      uint32_t q = slash;
      while (q > k && b_[q - 1] == '\n' && spliced(q - 1))
        q -= b_[q - 2] == '\\' ? 2 : 3;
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
    for (uint32_t s = skip(k); s != k && s < n_ && inIdentifier(b_[s]);
         s = skip(k)) {
      if (name != spliced) {
        std::memcpy(spliced, name, std::min(length, sizeof(spliced)));
        name = spliced;
      }
      for (k = s; k < n_ && inIdentifier(b_[k]); ++k) {
        if (length < sizeof(spliced))
          spliced[length] = static_cast<char>(b_[k]);
        ++length;
      }
    }
    const uint32_t after = skip(k);
    const int quote = at(after);
    if (quote == '"' && isRawPrefix(name, length)) return rawString(i, after);
    if ((quote == '"' || (quote == '\'' && directive_ != kMessageText)) &&
        isPrefix(name, length)) {
      return literal(i, after, static_cast<uint8_t>(quote));
    }
    if (naming) {
      if (equals(name, length, "include") ||
          equals(name, length, "include_next") ||
          equals(name, length, "import")) {
        directive_ = kHeaderName;
      } else if (equals(name, length, "error") ||
                 equals(name, length, "warning")) {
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

}  // namespace reference_lexer

// As lexScopes(SourceKind::kC, ...), without the early stop.
inline void referenceLexC(const uint8_t* bytes, uint32_t size,
                          std::vector<ScopeRegion>* regions) {
  reference_lexer::ReferenceCLexer lexer(bytes, size, regions);
  lexer.run(size);
}

}  // namespace tesvo

#endif  // TESVO_SCOPE_LEXER_REFERENCE_H_
