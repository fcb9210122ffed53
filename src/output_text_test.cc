#include "output_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tesvo {
namespace {

using Parts = std::vector<std::pair<std::string, bool>>;  // bytes, exact

class Capture : public PlatformWrapper {
 public:
  Capture() : PlatformWrapper(nativePlatform()) {}
  void writeOutput(const char* data, size_t size, bool exact) override {
    parts.emplace_back(std::string(data, size), exact);
  }
  Parts parts;
};

// Text and exact bytes go out in order, each in its own way, whatever
// bytes the exact ones hold.
TEST(OutputTextTest, EachPartGoesOutAsItCame) {
  const std::string nul("a\0b\n", 4);
  const std::string large(70000, '\n');
  const Parts cases[] = {
      {{"replaced: x\n", false}},
      {{"replaced: x\n", false},
       {"--- a/x\r\n+x\n", true},
       {"/folder\n", false}},
      {{nul, true}},
      {{"line\n", false}, {nul, true}, {large, true}, {"\n", false}},
      {{"\xff\x80\n", true}, {std::string(1, '\0'), true}},
  };
  for (const Parts& parts : cases) {
    std::string text;
    for (const auto& part : parts) {
      if (part.second) {
        appendExact(&text, part.first);
      } else {
        text += part.first;
      }
    }
    Capture capture;
    Output(capture).text(text);
    EXPECT_EQ(capture.parts, parts) << text.size();
  }
  // Nothing to write for no bytes.
  std::string text = "x\n";
  appendExact(&text, "");
  Capture capture;
  Output(capture).text(text);
  EXPECT_EQ(capture.parts, (Parts{{"x\n", false}}));
}

// A thread that holds a write's guard is refused, and the refusal fails
// the output; a guard held on another thread (a worker's, while the
// printer prints) refuses nothing here.
TEST(OutputTest, NoLineFromAThreadWritingAFile) {
  Capture capture;
  Output output(capture);
  {
    WriteGuard guard;
    output.text("under the guard\n");
    output.line("under the guard");
  }
  EXPECT_TRUE(capture.parts.empty());
  output.text("after\n");
  EXPECT_EQ(capture.parts, (Parts{{"after\n", false}}));
  EXPECT_EQ(output.finish(0), 1);

  Capture other;
  Output printer(other);
  WriteGuard held;
  std::thread([&printer] { printer.text("printer\n"); }).join();
  EXPECT_EQ(other.parts, (Parts{{"printer\n", false}}));
}

}  // namespace
}  // namespace tesvo
