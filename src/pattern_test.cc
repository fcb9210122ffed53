#include "pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tesvo {
namespace {

std::shared_ptr<const PatternSet> compiled(const std::vector<PatternRow>& rows,
                                           bool wordSearch = true) {
  PatternFault fault;
  std::shared_ptr<const PatternSet> set =
      PatternSet::compile(rows, wordSearch, &fault);
  EXPECT_TRUE(set) << fault.text;
  return set;
}

// The content after the replacements, or "<none>", "<too complex>".
std::string replaced(const PatternSet& set, const std::string& text,
                     std::vector<PatternEdit>* edits = nullptr,
                     const PatternLimits& limits = PatternLimits()) {
  OutputBuffer output;
  switch (replacePatterns(set, reinterpret_cast<const uint8_t*>(text.data()),
                          text.size(), output, edits, nullptr, limits)) {
    case PatternResult::kNone:
      EXPECT_EQ(output.start, nullptr);
      return "<none>";
    case PatternResult::kTooComplex:
      return "<too complex>";
    case PatternResult::kNoMemory:
      return "<no memory>";
    case PatternResult::kReplaced:
      break;
  }
  EXPECT_FALSE(output.failed());
  return std::string(reinterpret_cast<const char*>(output.start),
                     output.size());
}

struct Case {
  std::vector<PatternRow> rows;
  bool wordSearch;
  std::string input;
  std::string expected;
};

TEST(PatternTest, ReplacesByTheRulesOfARun) {
  const Case cases[] = {
      // Groups by number, braces, name; $$ a dollar.
      {{{"pci_(read|write)_(byte|word)", "cfg_$2_${1}"}},
       true,
       "x = pci_read_word(d); pci_write_byte(d);\n",
       "x = cfg_word_read(d); cfg_byte_write(d);\n"},
      {{{"(?<verb>get|set)_(\\w+)", "${verb}$$$2"}},
       true,
       "get_x set_y",
       "get$x set$y"},
      {{{"(?<verb>get|set)_x", "$verb!"}}, true, "get_x", "get!"},
      // A group that took no part in the match is empty.
      {{{"a(b)?c", "[$1]"}}, true, "ac abc", "[] [b]"},
      // Whole words: the leftmost match inside a longer name does not
      // count, and the search goes on from the byte after its start.
      {{{"ab+", "X"}}, true, "abb cabb abbc ab", "X cabb abbc X"},
      {{{"b+c", "X"}}, true, "abbc bbc", "abbc X"},
      // A failed leftmost match may hide a later one inside it.
      {{{"[a-z]+", "W"}}, true, "ab1 cd", "ab1 W"},
      {{{"ab+", "X"}}, false, "abb cabb", "X cX"},
      // ^ and $ at every line, . never a line feed; bytes, not characters.
      {{{"^#define (\\w+)$", "#undef $1"}},
       true,
       "#define A\n#define B\n x #define C\n",
       "#undef A\n#undef B\n x #define C\n"},
      {{{"a.b", "X"}},
       false,
       "a\nb a\xff"
       "b",
       "a\nb X"},
      {{{"\\xff+", "F"}}, false, "\xff\xff\xc3\xa9", "F\xc3\xa9"},
      // (*UTF): characters, and bytes that are no UTF-8 match nothing.
      {{{"(*UTF)\\x{e9}", "e"}}, false, "caf\xc3\xa9 \xe9", "cafe \xe9"},
      // The leftmost match of any row; at one start the longest; then the
      // earlier row.
      {{{"bc", "1"}, {"abc", "2"}}, false, "abcd", "2d"},
      {{{"ab", "1"}, {"abc", "2"}}, false, "abcd", "2d"},
      {{{"a.c", "1"}, {"ab.", "2"}}, false, "abcd", "1d"},
      // Replaced text is never searched again; each row its own groups.
      {{{"(a)(b)", "$2$1"}, {"(c)", "<$1>"}}, false, "abcab", "ba<c>ba"},
      {{{"x", "xx"}}, false, "xxx", "xxxxxx"},
      {{{"nomatch", "y"}}, true, "nothing here", "<none>"},
  };
  for (const Case& each : cases) {
    std::shared_ptr<const PatternSet> set =
        compiled(each.rows, each.wordSearch);
    ASSERT_TRUE(set);
    EXPECT_EQ(replaced(*set, each.input), each.expected) << each.rows[0].from;
  }
}

TEST(PatternTest, EditsTellWhereWhatAndWhichRow) {
  std::shared_ptr<const PatternSet> set =
      compiled({{"b+", "<$0>"}, {"c", ""}}, false);
  std::vector<PatternEdit> edits;
  EXPECT_EQ(replaced(*set, "abbcb", &edits), "a<bb><b>");
  ASSERT_EQ(edits.size(), 3u);
  EXPECT_EQ(edits[0].position, 1u);
  EXPECT_EQ(edits[0].length, 2u);
  EXPECT_EQ(edits[0].row, 0u);
  EXPECT_EQ(edits[0].to, "<bb>");
  EXPECT_EQ(edits[1].position, 3u);
  EXPECT_EQ(edits[1].row, 1u);
  EXPECT_EQ(edits[1].to, "");
  EXPECT_EQ(edits[2].position, 4u);
}

TEST(PatternTest, RefusesWhatCannotRun) {
  struct Refused {
    PatternRow row;
    bool inTemplate;
    std::string text;
  };
  const Refused cases[] = {
      {{"a(b", "x"},
       false,
       "bad pattern at offset 3 (missing closing parenthesis)"},
      {{"a*", "x"}, false, "the pattern can match an empty string"},
      {{"(?=a)|b", "x"}, false, "the pattern can match an empty string"},
      {{"(a)", "$2"},
       true,
       "the template names a group the pattern does not have ($2)"},
      {{"(?<n>a)", "${m}"},
       true,
       "the template names a group the pattern does not have (${m})"},
      {{"(a)", "$x"},
       true,
       "the template names a group the pattern does not have ($x)"},
      {{"(a)", "x$"},
       true,
       "bad template at offset 1 (bad escape sequence in replacement string)"},
      {{"(a)", "${1"},
       true,
       "bad template at offset 0 (expected closing curly bracket in "
       "replacement string)"},
  };
  for (const Refused& each : cases) {
    PatternFault fault;
    EXPECT_FALSE(PatternSet::compile({{"ok", "fine"}, each.row}, true, &fault));
    EXPECT_TRUE(fault.failed);
    EXPECT_EQ(fault.row, 1u);
    EXPECT_EQ(fault.inTemplate, each.inTemplate) << each.row.from;
    EXPECT_EQ(fault.text, each.text) << each.row.from;
  }
}

// Both builds, Linux's and the Windows one, have PCRE2 with its JIT.
TEST(PatternTest, RunsThroughTheJit) {
  EXPECT_TRUE(compiled({{"pci_(read|write)", "x"}, {"(*UTF)caf\\x{e9}", "y"}})
                  ->jitted());
}

TEST(PatternTest, AcceptsEveryGroupItHas) {
  PatternFault fault;
  EXPECT_TRUE(PatternSet::compile({{"(?<a>x)(y)(?:z)", "$0$1$2${a}$a$$${2}x"}},
                                  true, &fault))
      << fault.text;
}

// The growth bound holds for the worst content of each kind of row.
TEST(PatternTest, GrowthStaysWithinItsBound) {
  struct Grown {
    PatternRow row;
    std::string input;
  };
  const Grown cases[] = {
      {{"a", "bbbb"}, std::string(100, 'a')},
      {{"(a+)", "$1$1$1"}, std::string(100, 'a')},
      {{"a(b)", "<$0$1${1}>"}, "abababab"},
      {{"xy?", "$0z"}, "xxxxxxxx"},
  };
  for (const Grown& each : cases) {
    std::shared_ptr<const PatternSet> set = compiled({each.row}, false);
    ASSERT_TRUE(set);
    const std::string out = replaced(*set, each.input);
    EXPECT_LE(out.size() - each.input.size(),
              set->growthBound(each.input.size()))
        << each.row.from;
  }
  EXPECT_EQ(compiled({{"abc", "x"}, {"abcdef", "xy"}}, false)->growthBound(6),
            4u);
}

TEST(PatternTest, ALimitReachedIsTooComplexNotAHang) {
  std::shared_ptr<const PatternSet> set = compiled({{"(a+)+$", "x"}}, false);
  const std::string many = std::string(1000000, 'a') + "!";
  EXPECT_EQ(replaced(*set, many), "<too complex>");
  // A search over a large content that backtracks a little at each start
  // stays well within the limits.
  std::shared_ptr<const PatternSet> words =
      compiled({{"[a-z]+_cfg_[a-z]+", "X"}});
  std::string text;
  while (text.size() < (size_t{8} << 20))
    text += "some_words and_more_of_them cfg_x; ";
  EXPECT_EQ(replaced(*words, text + "a_cfg_b"), text + "X");
  // The interpreter's own limits, where there is no JIT.
  PatternLimits small;
  small.match = 1000;
  EXPECT_EQ(replaced(*set, std::string(100, 'a') + "!", nullptr, small),
            "<too complex>");
}

TEST(PatternTest, FindsTheLiteralsEveryMatchHolds) {
  const struct {
    const char* pattern;
    const char* literals;  // sorted, each followed by a space; "" for none
  } cases[] = {
      // Alternatives multiply out as far as the literals grow longer.
      {"pci_(read|write)_config_(byte|word|dword)",
       "pci_read_config_ pci_write_config_ "},
      {"[a-z]+_cfg_[a-z]+", "_cfg_ "},
      {"get_x", "get_x "},
      {"abc|def", "abc def "},
      {"(?<name>a|b)_mid", "a_mid b_mid "},
      {"x(a|)y", "xay xy "},
      {"(foo|bar)+_x", "bar foo "},
      {"(ab|c\\d)z", "z "},
      {"(a|b|c|d|e)(f|g|h|i)_k", "f_k g_k h_k i_k "},
      // A quantified atom is not part of a run; one that must occur once
      // still holds its own literals.
      {"abc*de", "ab "},
      {"abcde?", "abcd "},
      {"xy+zzz", "zzz "},
      {"abcd{2}e", "abc "},
      {"ab{,3}cdef", "cdef "},
      {"a(bc)*defg", "defg "},
      {"a+", "a "},
      {"a+?bc", "bc "},
      // Escaped punctuation is literal; a class, a place, any byte end a run.
      {"foo\\(\\*bar", "foo(*bar "},
      {"a\\.b[.]cd", "a.b "},
      {"[]x]yy", "yy "},
      {"[[:alpha:]]zz", "zz "},
      {"^begin.end$", "begin "},
      {"\\bword\\b\\w+", "word "},
      {"(?:x|\\w+)_tail", "_tail "},
      {"(\\d+)_num", "_num "},
      // What the reading does not follow: no literal.
      {"a|b+|", ""},
      {"(?i)abc", ""},
      {"(?i:x)abc", ""},
      {"(*UTF)abc", ""},
      {"\\Qa|b\\Eabc", ""},
      {"\\x41bc", ""},
      {"\\p{L}abc", ""},
      {"(a\\Kb)cde", ""},
      {"(?=ab)abc", ""},
      {"(?<=x)abc", ""},
      {"(?x)a b c", ""},
      {"(a(*ACCEPT))bcd", ""},
      {"(?>ab)cd", ""},
      {"(\\c)abc)de", ""},
      {".", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const std::string& literal : requiredLiterals(c.pattern))
      got += literal + " ";
    EXPECT_EQ(got, c.literals) << c.pattern;
  }
}

TEST(PatternTest, PrefilterNeedsALiteralInEveryRow) {
  PatternFault fault;
  EXPECT_TRUE(
      PatternSet::compile({{"ab+c_x", "y"}, {"d_(e|f)", "y"}}, true, &fault)
          ->prefiltered());
  EXPECT_FALSE(
      PatternSet::compile({{"ab+c_x", "y"}, {"d|[ef]", "y"}}, true, &fault)
          ->prefiltered());
  EXPECT_FALSE(PatternSet::compile({{"ab+c_x", "y"}}, true, &fault, false)
                   ->prefiltered());
}

// What a matcher makes of `content`, laid out as a run reads a file: a
// byte in front, guard zeros behind.
std::string scanned(const PatternMatcher& matcher, const std::string& content,
                    std::vector<Occurrence>* occurrences) {
  std::string guarded =
      "\n" + content + std::string(matcher.guardAfter(), '\0');
  Text text(reinterpret_cast<const uint8_t*>(guarded.data()) + 1,
            static_cast<uint32_t>(content.size()));
  OutputBuffer output;
  const Scan scan = matcher.replaceAll(text, output, occurrences);
  if (scan != Scan::kFound) return scan == Scan::kNone ? "<none>" : "<failed>";
  // next() finds the same first match.
  Text again(text.bytes, text.size);
  Occurrence first{};
  EXPECT_EQ(matcher.next(again, 0, &first), Scan::kFound);
  EXPECT_EQ(first, occurrences->front());
  return std::string(reinterpret_cast<const char*>(output.start),
                     output.size());
}

// Random patterns of a small grammar on random texts of the same bytes:
// the prefiltered matcher finds exactly what the plain one finds, and
// every match holds its row's literal.
TEST(PatternTest, PrefilterChangesNothingButSpeed) {
  std::mt19937 random(31);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const std::string bytes = "ab_(.";
  auto atom = [&](int depth, auto& self) -> std::string {
    switch (pick(depth > 1 ? 3 : 6)) {
      case 0:
      case 1: {
        const char c = bytes[pick(bytes.size())];
        return c == '(' || c == '.' ? std::string("\\") + c : std::string(1, c);
      }
      case 2: {
        const char* kinds[] = {"[ab]", ".", "\\w", "\\b"};
        return kinds[pick(4)];
      }
      default: {
        std::string group = pick(2) ? "(" : "(?:";
        const size_t branches = 1 + pick(2);
        for (size_t b = 0; b < branches; ++b) {
          if (b > 0) group += '|';
          group += self(depth + 1, self) + self(depth + 1, self);
        }
        return group + ")";
      }
    }
  };
  const char* quantifiers[] = {"", "", "", "*", "+", "?", "{2}", "{1,2}"};
  auto pattern = [&]() {
    std::string text;
    const size_t atoms = 1 + pick(6);
    for (size_t a = 0; a < atoms; ++a) {
      text += atom(0, atom) + quantifiers[pick(8)];
      if (pick(8) == 0) text += '|';
    }
    return text;
  };
  int prefiltered = 0;
  int passedOver = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<PatternRow> rows;
    const size_t count = 1 + pick(2);
    for (size_t r = 0; r < count; ++r) rows.push_back({pattern(), "<$0>"});
    const bool word = pick(2) == 0;
    PatternFault fault;
    auto plain = PatternSet::compile(rows, word, &fault, false);
    if (!plain) continue;  // matches the empty string, say
    auto filtered = PatternSet::compile(rows, word, &fault);
    ASSERT_TRUE(filtered);
    prefiltered += filtered->prefiltered();
    std::string content;
    const size_t length = pick(40);
    for (size_t i = 0; i < length; ++i) content += "ab_(.\n x"[pick(8)];
    std::vector<Occurrence> plainFound;
    std::vector<Occurrence> filteredFound;
    const std::string expected =
        scanned(PatternMatcher(plain), content, &plainFound);
    const std::string got =
        scanned(PatternMatcher(filtered), content, &filteredFound);
    const std::string context = rows[0].from +
                                (count > 1 ? " , " + rows[1].from : "") +
                                " on \"" + content + "\"";
    ASSERT_EQ(got, expected) << context;
    ASSERT_EQ(filteredFound, plainFound) << context;
    passedOver +=
        filtered->prefiltered() && expected == "<none>" &&
        !filtered->mayHoldMatch(reinterpret_cast<const uint8_t*>(
                                    (content + std::string(64, '\0')).data()),
                                static_cast<uint32_t>(content.size()));
    for (const Occurrence& found : plainFound) {
      const std::vector<std::string> literals =
          requiredLiterals(rows[found.pair].from);
      const std::string match = content.substr(found.position, found.length);
      bool held = literals.empty();
      for (const std::string& literal : literals)
        held = held || match.find(literal) != std::string::npos;
      ASSERT_TRUE(held) << context;
    }
  }
  // The grammar reaches both sides of the filter.
  EXPECT_GT(prefiltered, 300);
  EXPECT_GT(passedOver, 100);
}

}  // namespace
}  // namespace tesvo
