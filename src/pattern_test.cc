#include "pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tesvo {
namespace {

std::shared_ptr<const PatternSet> compiled(const std::vector<PatternRow>& rows,
                                           bool wordSearch = true) {
  PatternFault fault;
  std::shared_ptr<const PatternSet> set = PatternSet::compile(rows, wordSearch, &fault);
  EXPECT_TRUE(set) << fault.text;
  return set;
}

// The content after the replacements, or "<none>", "<too complex>".
std::string replaced(const PatternSet& set, const std::string& text,
                     std::vector<PatternEdit>* edits = nullptr,
                     const PatternLimits& limits = PatternLimits()) {
  OutputBuffer output;
  switch (replacePatterns(set, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                          output, edits, nullptr, limits)) {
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
  return std::string(reinterpret_cast<const char*>(output.start), output.size());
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
      {{{"pci_(read|write)_(byte|word)", "cfg_$2_${1}"}}, true,
       "x = pci_read_word(d); pci_write_byte(d);\n",
       "x = cfg_word_read(d); cfg_byte_write(d);\n"},
      {{{"(?<verb>get|set)_(\\w+)", "${verb}$$$2"}}, true, "get_x set_y", "get$x set$y"},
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
      {{{"^#define (\\w+)$", "#undef $1"}}, true, "#define A\n#define B\n x #define C\n",
       "#undef A\n#undef B\n x #define C\n"},
      {{{"a.b", "X"}}, false, "a\nb a\xff" "b", "a\nb X"},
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
    std::shared_ptr<const PatternSet> set = compiled(each.rows, each.wordSearch);
    ASSERT_TRUE(set);
    EXPECT_EQ(replaced(*set, each.input), each.expected) << each.rows[0].from;
  }
}

TEST(PatternTest, EditsTellWhereWhatAndWhichRow) {
  std::shared_ptr<const PatternSet> set = compiled({{"b+", "<$0>"}, {"c", ""}}, false);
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
      {{"a(b", "x"}, false, "bad pattern at offset 3 (missing closing parenthesis)"},
      {{"a*", "x"}, false, "the pattern can match an empty string"},
      {{"(?=a)|b", "x"}, false, "the pattern can match an empty string"},
      {{"(a)", "$2"}, true, "the template names a group the pattern does not have ($2)"},
      {{"(?<n>a)", "${m}"}, true, "the template names a group the pattern does not have (${m})"},
      {{"(a)", "$x"}, true, "the template names a group the pattern does not have ($x)"},
      {{"(a)", "x$"}, true,
       "bad template at offset 1 (bad escape sequence in replacement string)"},
      {{"(a)", "${1"}, true,
       "bad template at offset 0 (expected closing curly bracket in replacement string)"},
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
  EXPECT_TRUE(compiled({{"pci_(read|write)", "x"}, {"(*UTF)caf\\x{e9}", "y"}})->jitted());
}

TEST(PatternTest, AcceptsEveryGroupItHas) {
  PatternFault fault;
  EXPECT_TRUE(PatternSet::compile({{"(?<a>x)(y)(?:z)", "$0$1$2${a}$a$$${2}x"}}, true, &fault))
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
    EXPECT_LE(out.size() - each.input.size(), set->growthBound(each.input.size()))
        << each.row.from;
  }
  EXPECT_EQ(compiled({{"abc", "x"}, {"abcdef", "xy"}}, false)->growthBound(6), 4u);
}

TEST(PatternTest, ALimitReachedIsTooComplexNotAHang) {
  std::shared_ptr<const PatternSet> set = compiled({{"(a+)+$", "x"}}, false);
  const std::string many = std::string(1000000, 'a') + "!";
  EXPECT_EQ(replaced(*set, many), "<too complex>");
  // A search over a large content that backtracks a little at each start
  // stays well within the limits.
  std::shared_ptr<const PatternSet> words = compiled({{"[a-z]+_cfg_[a-z]+", "X"}});
  std::string text;
  while (text.size() < (size_t{8} << 20)) text += "some_words and_more_of_them cfg_x; ";
  EXPECT_EQ(replaced(*words, text + "a_cfg_b"), text + "X");
  // The interpreter's own limits, where there is no JIT.
  PatternLimits small;
  small.match = 1000;
  EXPECT_EQ(replaced(*set, std::string(100, 'a') + "!", nullptr, small), "<too complex>");
}

}  // namespace
}  // namespace tesvo
