/*
 * Checks the split over a table of texts, and the mask line over lists written out by hand, so
 * neither check leans on the other function.
 */
#include "mask.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tesvo {
namespace {

TEST(SplitMaskTest, Cases) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V patterns;
  } cases[] = {
      {"*.c;*.cpp;*.h;*.asm;*.inc", V{"*.c", "*.cpp", "*.h", "*.asm", "*.inc"}},
      {"*.txt", V{"*.txt"}},
      {"", V{}},
      {";;", V{}},
      {";", V{}},
      {"a;;b;", V{"a", "b"}},
      {";a", V{"a"}},
      {"*.c; *.h", V{"*.c", " *.h"}},
      {"*.c;*.c", V{"*.c", "*.c"}},
      {"readme.txt", V{"readme.txt"}},
      {"a,b c", V{"a,b c"}},
  };
  // EXPECT_EQ lets the later rows run after a failure, and the streamed text tells which row
  // failed.
  for (const Case& c : cases)
    EXPECT_EQ(c.patterns, splitPatterns(c.text)) << c.text;
}

TEST(SplitMaskTest, TheMaskLineShowsEveryPatternWithItsSeparator) {
  EXPECT_EQ("file mask: ", maskLine({}));
  EXPECT_EQ("file mask: *.c;*.c;a b;", maskLine({"*.c", "*.c", "a b"}));
}

}  // namespace
}  // namespace tesvo
