#include "mask.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tesvo {
namespace {

std::vector<std::string> split(std::string text) {
  maskList.release();
  EXPECT_TRUE(splitMask(&text[0]));
  std::vector<std::string> patterns;
  for (int32_t i = 0; i < maskList.count; ++i) patterns.push_back(maskList.names[i]);
  maskList.release();
  return patterns;
}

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
  for (const Case& c : cases) EXPECT_EQ(c.patterns, split(c.text)) << c.text;
}

TEST(SplitMaskTest, CutsTheTextInPlace) {
  char text[] = "a;b";
  maskList.release();
  splitMask(text);
  EXPECT_EQ('\0', text[1]);
  EXPECT_EQ(2, maskList.count);
  maskList.release();
}

}  // namespace
}  // namespace tesvo
