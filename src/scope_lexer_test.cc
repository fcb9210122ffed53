/*
 * Checks how source text is split into comment, string and code stretches. A table of fixed texts
 * pins the rules for each source kind, and its C rows also go through a token-at-a-time lexer,
 * whose answers the random C test then takes as the expected ones. Region lists are rendered as
 * one string, so a single comparison covers order, scope and extent. The random tests use fixed
 * seeds, so a failing round comes back on the next run.
 */
#include "scope_lexer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "scope_lexer_reference.h"

namespace tesvo {
namespace {

// The comments and strings of `text` in order, each as M{...} or S{...}
// (C through the plain lexer when `reference`).
std::string regionsOf(SourceKind kind, const std::string& text,
                      bool reference = false) {
  std::vector<ScopeRegion> regions;
  if (reference) {
    referenceLexC(reinterpret_cast<const uint8_t*>(text.data()),
                  static_cast<uint32_t>(text.size()), &regions);
  } else {
    lexScopes(kind, reinterpret_cast<const uint8_t*>(text.data()),
              static_cast<uint32_t>(text.size()), &regions);
  }
  std::string shown;
  uint32_t last = 0;
  for (const ScopeRegion& region : regions) {
    // Regions may touch but not overlap, and an empty one is a failure. EXPECT is used because
    // ASSERT returns without a value, which does not compile in a function that returns a string.
    EXPECT_LE(last, region.begin);
    EXPECT_LT(region.begin, region.end);
    EXPECT_LE(region.end, text.size());
    last = region.end;
    shown += region.scope == kScopeComments ? "M{" : "S{";
    shown += text.substr(region.begin, region.end - region.begin);
    shown += "}";
  }
  return shown;
}

struct Case {
  SourceKind kind;
  const char* text;
  const char* regions;
};

constexpr SourceKind C = SourceKind::kC;
constexpr SourceKind kAsm = SourceKind::kAsm;
constexpr SourceKind kGas = SourceKind::kGas;
constexpr SourceKind kGasCpp = SourceKind::kGasWithCpp;

// In `1' + 'a';` a space follows the first quote, so it separates no digits: it opens a literal
// that closes at the next quote, `a` is code, and the last quote opens one that runs to the end.
// That gives S{' + '}S{';}. A prefix belongs to its literal's region, even with a line splice
// inside it, but an `x` before the quote is no prefix and stays code.
const Case kCases[] = {
    // Comments.
    {C, "a // b\nc", "M{// b}"},
    {C, "a /* b\n */ c", "M{/* b\n */}"},
    {C, "a /* b", "M{/* b}"},
    {C, "/*/ x */", "M{/*/ x */}"},
    {C, "// a /* b\nc */", "M{// a /* b}"},
    {C, "/* a // b */ c", "M{/* a // b */}"},
    {C, "a / b", ""},
    // Line splices, in code, comments and literals.
    {C, "// a \\\n b\nc", "M{// a \\\n b}"},
    {C, "// a \\\r\n b\nc", "M{// a \\\r\n b}"},
    {C, "/\\\n/ a\nb", "M{/\\\n/ a}"},
    {C, "/* a *\\\n/ b", "M{/* a *\\\n/}"},
    {C, "\"a\\\nb\" c", "S{\"a\\\nb\"}"},
    {C, "u\\\n8\"a\"", "S{u\\\n8\"a\"}"},
    // Strings and their prefixes.
    {C, "f(\"//\") // c", "S{\"//\"}M{// c}"},
    {C, "\"/* a */\"", "S{\"/* a */\"}"},
    {C, "\"a\\\"b\" c", "S{\"a\\\"b\"}"},
    {C, "\"a\\\\\" c \"d\"", "S{\"a\\\\\"}S{\"d\"}"},
    {C, "u8\"a\" u\"b\" U\"c\" L\"d\"",
     "S{u8\"a\"}S{u\"b\"}S{U\"c\"}S{L\"d\"}"},
    {C, "x\"a\"", "S{\"a\"}"},
    {C, "\"a\nb\"", "S{\"a}S{\"}"},
    {C, "\"a\\\\\nb", "S{\"a\\\\\nb}"},
    {C, "\"abc", "S{\"abc}"},
    // Raw strings.
    {C, "R\"x(a)\"b)x\" c", "S{R\"x(a)\"b)x\"}"},
    {C, "R\"(a\nb // c)\" d", "S{R\"(a\nb // c)\"}"},
    {C, "u8R\"(a)\" LR\"(b)\" uR\"(c)\" UR\"(d)\"",
     "S{u8R\"(a)\"}S{LR\"(b)\"}S{uR\"(c)\"}S{UR\"(d)\"}"},
    {C, "R\"(a\\\n)\" b", "S{R\"(a\\\n)\"}"},
    {C, "R\"ab(c)a\" d)ab\"", "S{R\"ab(c)a\" d)ab\"}"},
    {C, "R\"(abc", "S{R\"(abc}"},
    {C, "R\"a b(c)a b\"", "S{R\"a b(c)a b\"}"},
    {C, "xR\"(a)\"", "S{\"(a)\"}"},
    // Character literals and the digit separator.
    {C, "c = 'a'; d = '\\''; e = '\"';", "S{'a'}S{'\\''}S{'\"'}"},
    {C, "u8'a' u'b' U'c' L'd'", "S{u8'a'}S{u'b'}S{U'c'}S{L'd'}"},
    {C, "n = 1'000'000 + 0x1'F + 0b1'0;", ""},
    {C, "x = 1.5e+3'0 + .5'1;", ""},
    {C, "n = 1' + 'a';", "S{' + '}S{';}"},
    {C, "it's\nok", "S{'s}"},
    // Directives.
    {C, "#include \"a//b.h\" // c", "M{// c}"},
    {C, "#include <a'b.h>\n'c'", "S{'c'}"},
    {C, "  #  include_next \"a.h\"", ""},
    {C, "#import \"a.h\"", ""},
    {C, "/* x */ # /* y */ include \"a.h\"", "M{/* x */}M{/* y */}"},
    {C, "%:include \"a.h\"", ""},
    {C, "#define S \"a.h\"", "S{\"a.h\"}"},
    {C, "x; #include \"a.h\"", "S{\"a.h\"}"},
    {C, "#include \"a.h\" \"b\"", "S{\"b\"}"},
    {C, "#error don't do it\nc = 'd';", "S{'d'}"},
    {C, "#warning it's \"late\"", "S{\"late\"}"},
    {C, "#error u'x' 3'L\"y\"", "S{\"y\"}"},
    {C, "#pragma x 'y'", "S{'y'}"},
    {C, "#if 0\n#include \"a.h\"\n#endif", ""},
    // .asm and .inc.
    {kAsm, "mov ax, 1 ; load\nnop", "M{; load}"},
    {kAsm, "db 'a;b', \"c'd\" ; e", "S{'a;b'}S{\"c'd\"}M{; e}"},
    {kAsm, "db 'it''s'", "S{'it''s'}"},
    {kAsm, "db 'abc\nx", "S{'abc}"},
    {kAsm, "// not a comment", ""},
    // .s and .S.
    {kGas, "mov %eax, %ebx # copy\nnop", "M{# copy}"},
    {kGas, "/* a */ b // c\n", "M{/* a */}M{// c}"},
    {kGas, ".ascii \"a\\\"#b\" # c", "S{\"a\\\"#b\"}M{# c}"},
    {kGas, "movb $'#, %al # c", "M{# c}"},
    {kGas, "movb $'\\\", %al", ""},
    {kGas, "#include \"a.h\"", "M{#include \"a.h\"}"},
    {kGasCpp, "#include \"a.h\"\n# c", "M{# c}"},
    {kGasCpp, "#define S \"a.h\"", "S{\"a.h\"}"},
    {kGasCpp, "  # define S(x) #x // c\nnop # d", "M{// c}M{# d}"},
    {kGasCpp, "#define M \\\n  #x\n# e", "M{# e}"},
    {kGasCpp, "#defined\n", "M{#defined}"},
    {kGasCpp, "nop; #if", "M{#if}"},
    // Anything else is code.
    {SourceKind::kOther, "a // b /* c */ \"d\"", ""},
};

TEST(ScopeLexer, CasesOfEachRule) {
  for (const Case& c : kCases) {
    EXPECT_EQ(regionsOf(c.kind, c.text), c.regions)
        << "kind " << static_cast<int>(c.kind) << " text: " << c.text;
    // The plain lexer takes C only. It is held to the table as well because the random test below
    // measures the other lexer against it.
    if (c.kind == C) {
      EXPECT_EQ(regionsOf(C, c.text, true), c.regions) << "plain: " << c.text;
    }
  }
}

// The C lexer, which passes over code and looks back only where a quote
// needs it, against the one that takes a token at a time.
TEST(ScopeLexer, CLexerAsThePlainOne) {
  // Whole tokens rather than single characters, so that splices, directive names, raw prefixes and
  // numbers often meet even in short texts.
  const char* const pieces[] = {
      "/",  "*", "\\\n", "\\\r\n", "\\",      "\n",    "\"",     "'",    "#",
      "%:", "%", "<",    ">",      "include", "error", "define", " ",    "\t",
      "u8", "u", "L",    "R",      "LR",      "x",     "1",      "0x1F", ".",
      "e",  "+", "-",    "(",      ")",       "a_b",   "$",
  };
  std::mt19937 random(32);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Zero to 23 pieces, so the empty text is covered too.
    for (size_t n = random() % 24; n > 0; --n) {
      text += pieces[random() % (sizeof(pieces) / sizeof(pieces[0]))];
    }
    ASSERT_EQ(regionsOf(C, text, true), regionsOf(C, text)) << "text: " << text;
  }
}

TEST(ScopeLexer, AdjacentStretchesOfOneScopeJoin) {
  std::vector<ScopeRegion> regions;
  // Two comments of five bytes each touch at offset 5 and come back as one region that ends at 10.
  // The string starts right there but has another scope, so it stays a region of its own.
  const std::string text = "/*a*//*b*/\"c\"";
  lexScopes(C, reinterpret_cast<const uint8_t*>(text.data()),
            static_cast<uint32_t>(text.size()), &regions);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].end, 10u);
  EXPECT_EQ(regions[1].scope, kScopeStrings);
}

TEST(ScopeLexer, ScopeOfAStretch) {
  // code 0-1, comment 2-7 ("/* x */"), code, string 10-12.
  const std::string text = "a /* x */ \"y\" b";
  std::vector<ScopeRegion> regions;
  lexScopes(C, reinterpret_cast<const uint8_t*>(text.data()),
            static_cast<uint32_t>(text.size()), &regions);
  // The cursor starts at 0 for a new region list and is passed on from call to call, while the
  // stretches move forward through the text. Offset 8 is the comment's closing slash, 9 a space
  // and 10 the opening quote, so 8 up to 11 lies in no single scope and gives 0.
  size_t cursor = 0;
  EXPECT_EQ(scopeOf(regions, 0, 1, &cursor), kScopeCode);
  EXPECT_EQ(scopeOf(regions, 5, 6, &cursor), kScopeComments);
  EXPECT_EQ(scopeOf(regions, 8, 11, &cursor), 0);  // across the comment's end
  EXPECT_EQ(scopeOf(regions, 11, 12, &cursor), kScopeStrings);
  EXPECT_EQ(scopeOf(regions, 14, 15, &cursor), kScopeCode);
}

// Letter case does not matter and empty entries between semicolons are skipped. A call replaces
// the earlier result: the strings bit from the first list is gone after the second. One unknown
// name fails the list and comes back in `unknown`.
TEST(ScopeLexer, ParsesScopeLists) {
  uint8_t scopes = 0;
  std::string unknown;
  EXPECT_TRUE(parseScopes("Strings;CODE", &scopes, &unknown));
  EXPECT_EQ(scopes, kScopeStrings | kScopeCode);
  EXPECT_TRUE(parseScopes("comments;;code;", &scopes, &unknown));
  EXPECT_EQ(scopes, kScopeComments | kScopeCode);
  EXPECT_FALSE(parseScopes("code;comment", &scopes, &unknown));
  EXPECT_EQ(unknown, "comment");
}

// The scope of each byte of `text`, as lexed up to `until`.
std::vector<uint8_t> byteScopes(SourceKind kind, const std::string& text,
                                uint32_t until) {
  std::vector<ScopeRegion> regions;
  lexScopes(kind, reinterpret_cast<const uint8_t*>(text.data()),
            static_cast<uint32_t>(text.size()), &regions, until);
  std::vector<uint8_t> scopes;
  size_t cursor = 0;
  // The text's size bounds the loop too, because `until` may be UINT32_MAX for a lexing that does
  // not stop early. A one-byte stretch cannot span two scopes.
  for (uint32_t i = 0; i < until && i < text.size(); ++i) {
    scopes.push_back(scopeOf(regions, i, i + 1, &cursor));
  }
  return scopes;
}

// Random bytes drawn from the characters the rules turn on: every kind
// lexes them to ordered regions inside the text, and a lexing that stops
// early gives every byte before its stop the scope of the whole one.
TEST(ScopeLexer, AnyBytesLexToOrderedRegions) {
  const char alphabet[] = "/*\\\n\r\"'#;<>()Rux8L01e+. %:ab";
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text(random() % 64, ' ');
    for (char& c : text) c = alphabet[random() % (sizeof(alphabet) - 1)];
    // The + 1 lets the stop fall on the end of the text and keeps the modulo from dividing by zero
    // when the text is empty.
    const uint32_t until = static_cast<uint32_t>(random() % (text.size() + 1));
    for (SourceKind kind : {C, kAsm, kGas, kGasCpp}) {
      // Called for the order and bounds checks inside it; the returned string is not needed.
      regionsOf(kind, text);
      const std::vector<uint8_t> whole = byteScopes(kind, text, UINT32_MAX);
      EXPECT_EQ(std::vector<uint8_t>(whole.begin(), whole.begin() + until),
                byteScopes(kind, text, until))
          << "text: " << text << " until " << until;
    }
  }
}

}  // namespace
}  // namespace tesvo
