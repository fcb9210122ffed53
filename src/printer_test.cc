#include "printer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "record.h"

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
TEST(PrinterTest, EachPartGoesOutAsItCame) {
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
    Printer(capture).text(text);
    EXPECT_EQ(capture.parts, parts) << text.size();
  }
  // Nothing to write for no bytes.
  std::string text = "x\n";
  appendExact(&text, "");
  Capture capture;
  Printer(capture).text(text);
  EXPECT_EQ(capture.parts, (Parts{{"x\n", false}}));
}

// A thread that holds a write's guard is refused, and the refusal fails
// the output; a guard held on another thread (a worker's, while the
// printer prints) refuses nothing here.
TEST(PrinterTest, NoLineFromAThreadWritingAFile) {
  Capture capture;
  Printer output(capture);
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
  Printer printer(other);
  WriteGuard held;
  std::thread([&printer] { printer.text("printer\n"); }).join();
  EXPECT_EQ(other.parts, (Parts{{"printer\n", false}}));
}

// A file's JSON line made in place is the line jsonLine() makes, and it
// holds no more than jsonLineHolds() counted for it before the write,
// whatever its diff's bytes need (escapes, base64) and its matches.
TEST(PrinterTest, JsonLineMadeInPlaceWithinWhatWasCounted) {
  std::vector<MatchPlace> many;
  for (uint64_t i = 0; i < 3000; ++i)
    many.push_back(
        MatchPlace{i * 1000003, i * 77, static_cast<uint32_t>(i), 0});
  std::vector<MatchPlace> scoped = {MatchPlace{5, 1, 0, 1},
                                    MatchPlace{9, 2, 1, 2}};
  const std::string controls(4000, '\x01');
  const std::string quotes(4000, '"');
  const std::string invalid(4000, '\xff');
  struct Case {
    std::vector<MatchPlace> matches;
    std::string diff;
    FileOutcome outcome;
  };
  const Case cases[] = {
      {many, "", FileOutcome::kReplaced},
      {scoped, "--- a/f.c\n+++ b/f.c\n", FileOutcome::kWouldReplace},
      {{}, controls + quotes, FileOutcome::kReplaced},
      {many, invalid, FileOutcome::kReplaced},
      {{}, "", FileOutcome::kFailed},
  };
  for (const Case& c : cases) {
    Record record;
    record.type = RecordType::kFile;
    record.outcome = static_cast<uint8_t>(c.outcome);
    record.path = record.shown = "/tmp/tree/sub/f\".c";
    record.rel = "sub/f\".c";
    record.pairs = {0};
    record.matches = c.matches;
    const uint64_t counted =
        jsonLineHolds(c.matches, c.diff, record.path.size());
    std::string made = "before";
    appendJsonRecord(&made, record, c.diff);
    std::string expected = "before";
    const std::string line = jsonLine(record, c.diff);
    appendJsonLine(&expected, line);
    EXPECT_EQ(expected, made);
    // The diff's escaped text is held beside the library's copy of the
    // diff, and then beside the line.
    const uint64_t diffText = line.size() - jsonLine(record, "").size();
    EXPECT_LE(diffText + c.diff.size(), counted);
    EXPECT_LE(diffText + line.size(), counted);
  }
}

}  // namespace
}  // namespace tesvo
