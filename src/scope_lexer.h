// The scopes of a source file: which bytes are code, which a comment and
// which a string, by the rules of the file's kind (C and C++, the two
// families of assembler, anything else).
#ifndef TESVO_SCOPE_LEXER_H_
#define TESVO_SCOPE_LEXER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tesvo {

// A set of scopes, one bit each.
enum ScopeBits : uint8_t {
  kScopeCode = 1,
  kScopeComments = 2,
  kScopeStrings = 4,
  kScopeAll = 7,
};

// How a file is lexed, told by its name.
enum class SourceKind : uint8_t {
  kOther,       // all code
  kC,           // C, C++, Objective-C: .c .h .cc .cpp ... .m .mm
  kAsm,         // .asm .inc: ';' comments, '...' and "..." strings
  kGas,         // .s: /* */, // and # comments, "..." strings
  kGasWithCpp,  // .S: as .s, but a '#' that starts a directive is code
};

// The patterns of the names of each kind, in the order they are tried
// (the file's name against each, as the mask is matched); a name that
// ends in ".S" exactly is kGasWithCpp before any of them.
struct KindPattern {
  const char* pattern;
  SourceKind kind;
};
extern const KindPattern kKindPatterns[];
extern const size_t kKindPatternCount;

// One stretch of comment or string; what lies between stretches is code.
struct ScopeRegion {
  uint32_t begin;
  uint32_t end;   // one past the last byte
  uint8_t scope;  // kScopeComments or kScopeStrings
};

// Appends to *regions, in ascending order, every comment and string of
// the `size` bytes at `bytes`, lexed as `kind`; adjacent stretches of one
// scope are joined.  Any bytes are taken: an unterminated comment or
// literal runs to the end.  Time linear in `size`.  With `until`, the
// lexing may stop at the first place at or after it where code starts:
// the regions that begin before `until` are all there, whole.
void lexScopes(SourceKind kind, const uint8_t* bytes, uint32_t size,
               std::vector<ScopeRegion>* regions, uint32_t until = UINT32_MAX);

// The scope of the bytes [begin, end) over `regions` (as lexScopes gave
// them), searched from *cursor on, which the call moves on: a caller that
// asks in ascending order walks the regions once.  0 when the bytes do not
// lie wholly in one scope.
uint8_t scopeOf(const std::vector<ScopeRegion>& regions, uint32_t begin,
                uint32_t end, size_t* cursor);

// Reads a "-k=" value: ';'-separated scope names in any case (empty parts
// are passed over).  False with *unknown set to the first name that is
// none; *scopes gets the set otherwise.
bool parseScopes(const std::string& text, uint8_t* scopes,
                 std::string* unknown);

// The name of one scope bit: "code", "comments" or "strings".
const char* scopeName(uint8_t scope);

}  // namespace tesvo

#endif  // TESVO_SCOPE_LEXER_H_
