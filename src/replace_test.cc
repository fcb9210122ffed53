#include "replace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "replace_reference.h"
#include "settings.h"
#include "test_settings.h"

namespace tesvo {
namespace {

struct Outcome {
  bool replaced = false;
  std::string output;
  uint32_t capacity = 0;
  bool failed = false;
  bool hasStorage = false;
  std::vector<uint32_t> positions;
};

bool operator==(const Outcome& a, const Outcome& b) {
  return a.replaced == b.replaced && a.output == b.output &&
         a.positions == b.positions;
}

// The content between guard zeros, in a block of exactly the size the file
// rewrite allocates, so that a read past the guards is caught by the
// sanitizers.
struct Guarded {
  explicit Guarded(const std::string& content)
      : block(content.size() + static_cast<size_t>(runSettings.fromLength) + 1, 0) {
    if (!content.empty()) std::memcpy(&block[1], content.data(), content.size());
  }
  const uint8_t* content() const { return block.data() + 1; }
  std::vector<uint8_t> block;
};

// The engine's result; with `withPositions` the positions it reports too,
// which must not change the result.
Outcome runEngine(const std::string& content, bool withPositions = true) {
  Guarded guarded(content);
  OutputBuffer buffer;
  buffer.reset(3);  // storage from before, which the engine must drop
  Outcome outcome;
  outcome.replaced = replaceText(guarded.content(), buffer,
                                 static_cast<uint32_t>(content.size()), runSettings,
                                 withPositions ? &outcome.positions : nullptr);
  outcome.failed = buffer.failed();
  outcome.hasStorage = buffer.start != nullptr;
  outcome.capacity = buffer.capacity;
  if (outcome.replaced) {
    outcome.output.assign(reinterpret_cast<const char*>(buffer.start), buffer.size());
  } else {
    outcome.output = content;  // the caller keeps the file as it is
  }
  return outcome;
}

Outcome runReference(const std::string& content) {
  Guarded guarded(content);
  Outcome outcome;
  outcome.replaced = referenceReplace(guarded.content(),
                                      static_cast<uint32_t>(content.size()),
                                      runSettings, &outcome.output,
                                      &outcome.positions);
  return outcome;
}

// A string literal with any zero bytes in it, without the final one.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

class ReplaceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    setTexts("a", "a", true);
    setBufferHeap(nullptr);
  }
};

TEST_F(ReplaceTest, DelimiterTableHasExactlyTheIdentifierBytes) {
  int identifierBytes = 0;
  for (int byte = 0; byte < 256; ++byte) {
    bool identifier = byte == '$' || byte == '@' || byte == '_' ||
                      (byte >= '0' && byte <= '9') ||
                      (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
    EXPECT_EQ(delimiterTable[byte], identifier ? 0 : 1) << byte;
    identifierBytes += identifier;
  }
  EXPECT_EQ(identifierBytes, 65);
}

TEST_F(ReplaceTest, EdgeCases) {
  struct Case {
    const char* from;
    const char* to;
    bool wholeWord;
    std::string content;
    bool replaced;
    std::string output;
  };
  const std::string z("\0", 1);
  const Case cases[] = {
      {"ab", "X", true, "", false, ""},
      {"abc", "X", true, "ab", false, "ab"},
      {"abc", "X", false, "ab", false, "ab"},
      {"ab", "X", true, "ab", true, "X"},
      {"ab", "X", true, "ab;", true, "X;"},
      {"ab", "X", true, "(ab)", true, "(X)"},
      {"ab", "X", true, " ab\n", true, " X\n"},
      {"ab", "X", true, "ab ab", true, "X X"},
      {"ab", "X", true, "abc", false, "abc"},
      {"ab", "X", true, "xab", false, "xab"},
      {"ab", "X", true, "_ab", false, "_ab"},
      {"ab", "X", true, "ab1", false, "ab1"},
      {"ab", "X", true, "$ab", false, "$ab"},
      {"ab", "X", true, "ab@", false, "ab@"},
      {"ab", "X", true, "\x80" "ab\xff", true, "\x80X\xff"},
      {"ab", "X", true, "za", false, "za"},     // would need one byte more
      {"ab", "X", false, "xa", false, "xa"},
      {"ab", "X", false, "xab", true, "xX"},
      {"aa", "b", false, "aaaa", true, "bb"},
      {"aa", "b", false, "aaaaa", true, "bba"},
      {"aa", "b", true, "aaaa", false, "aaaa"},
      {"aa", "b", true, "aaaaa", false, "aaaaa"},
      {"x", "Y", true, "x.x x", true, "Y.Y Y"},
      {"x", "Y", true, "xx", false, "xx"},
      {".", "x", true, "..", true, "xx"},
      {"a", "aa", false, "aaa", true, "aaaaaa"},
      {"name", "N", true, "Name NAME", false, "Name NAME"},
      {"name", "N", false, "Name NAME", false, "Name NAME"},
      {"ab", "X", true, "ab" + z + "ab", true, "X" + z + "X"},
      {"ab", "X", false, "ab" + z + "ab", true, "X" + z + "X"},
      {" x", "_", true, "( x", true, "(_"},
      {" x", "_", true, "a x", false, "a x"},
      {"x;", "_", true, "x; y", true, "_ y"},
      {"x;", "_", true, "x;y", false, "x;y"},
      {"a.b", "_", true, "a.b.c", true, "_.c"},
      {"a.b", "_", true, "(a.b)", true, "(_)"},
      {"a.b", "_", true, "za.b", false, "za.b"},
      {"a.b", "_", true, "a.bc", false, "a.bc"},
      {"ab", "abab", false, "abab", true, "abababab"},  // output never rescanned
      {";", "x", true, ";;;", true, "xxx"},
  };
  for (const Case& c : cases) {
    setTexts(c.from, c.to, c.wholeWord);
    SCOPED_TRACE(testing::Message() << "'" << c.from << "' -> '" << c.to << "' in '"
                                    << c.content << "' whole word " << c.wholeWord);
    Outcome expected;
    expected.replaced = c.replaced;
    expected.output = c.output;
    Outcome reference = runReference(c.content);
    EXPECT_EQ(reference.replaced, c.replaced);
    EXPECT_EQ(reference.output, c.output);
    Outcome engine = runEngine(c.content);
    EXPECT_EQ(engine.replaced, c.replaced);
    EXPECT_EQ(engine.output, c.output);
    EXPECT_EQ(engine.positions, reference.positions);
    EXPECT_FALSE(engine.failed);
    // No copy when nothing was replaced: the buffer is left without storage.
    if (!c.replaced) {
      EXPECT_FALSE(engine.hasStorage);
    }
  }
}

TEST_F(ReplaceTest, MatchesReferenceOnRandomCorpus) {
  // Small alphabets make occurrences, near-misses and both kinds of
  // neighbour frequent.
  const std::string alphabets[] = {
      bytes("ab_ ."), bytes("aA$@ \n\0\x80"), bytes("a;"),
      bytes("xy1(\xff\0"), bytes("abc$@_09 ;.()\n\0\x80\xfe"),
  };
  std::mt19937 random(20260101);
  auto pick = [&](const std::string& alphabet, size_t length, bool noZero) {
    std::string text;
    while (text.size() < length) {
      char byte = alphabet[random() % alphabet.size()];
      if (noZero && byte == '\0') continue;
      text += byte;
    }
    return text;
  };
  int replacedRuns = 0;
  // Every block scan the processor has: the widest, then the narrower.
  for (int round = 0; round < 40000; ++round) {
    useNarrowScan(round >= 20000);
    const std::string& alphabet = alphabets[round % 5];
    bool wholeWord = (round / 5) % 2 == 0;
    std::string from = pick(alphabet, 1 + random() % 4, true);
    std::string to = pick(alphabet, 1 + random() % 4, true);
    // Mostly short contents, some long enough for the block search and
    // for more occurrences than the engine remembers between its passes.
    size_t length = round % 100 == 0   ? random() % 20000
                    : round % 10 == 0 ? random() % 3000
                                      : random() % 80;
    std::string content = pick(alphabet, length, false);
    setTexts(from, to, wholeWord);
    Outcome expected = runReference(content);
    Outcome engine = runEngine(content);
    Outcome unasked = runEngine(content, false);
    ASSERT_TRUE(unasked.positions.empty());
    unasked.positions = expected.positions;
    ASSERT_TRUE(engine == expected && unasked == expected)
        << "round " << round << " from '" << from << "' to '" << to
        << "' whole word " << wholeWord << " content '" << content << "'";
    replacedRuns += expected.replaced;
  }
  useNarrowScan(false);
  // The corpus must exercise both results.
  EXPECT_GT(replacedRuns, 10000);
  EXPECT_LT(replacedRuns, 30000);
}

TEST_F(ReplaceTest, LongPatternAtTheVeryEnd) {
  std::string from(255, 'q');
  setTexts(from, "r", true);
  std::string content(1000, ' ');
  EXPECT_TRUE(runEngine(content + from) == runReference(content + from));
  EXPECT_EQ(runEngine(content + from).output, content + "r");
  // One byte short of an occurrence at the end.
  std::string shortContent = content + from.substr(1);
  EXPECT_FALSE(runEngine(shortContent).replaced);
}

TEST_F(ReplaceTest, OutputSizedInWholeStepsOnce) {
  // About 4 MB with thousands of occurrences, in both directions.
  std::string content;
  std::mt19937 random(7);
  while (content.size() < (4u << 20)) {
    content += (random() % 7 == 0) ? "oldName" : "other_identifier";
    content += (random() % 3 == 0) ? "(" : " ";
  }
  struct Case {
    const char* to;
    bool grows;
  };
  const Case cases[] = {{"aMuchLongerReplacementName", true}, {"n", false}};
  for (const Case& c : cases) {
    setTexts("oldName", c.to, true);
    Outcome expected = runReference(content);
    Outcome engine = runEngine(content);
    ASSERT_TRUE(engine == expected) << c.to;
    ASSERT_TRUE(engine.replaced);
    uint64_t size = content.size();
    uint64_t expectedCapacity = size;
    if (expected.output.size() > size) {
      expectedCapacity += (expected.output.size() - size + 4095) / 4096 * 4096;
    }
    EXPECT_EQ(engine.capacity, expectedCapacity) << c.to;
    EXPECT_EQ(expected.output.size() > size, c.grows);
  }
}

int refusals = 0;
void* refusingHeap(void*, size_t) {
  ++refusals;
  return nullptr;
}

TEST_F(ReplaceTest, OutOfMemoryIsReportedThroughTheBuffer) {
  const char* targets[] = {"longer_text", "s"};
  for (const char* to : targets) {
    setTexts("name", to, true);
    std::string content = "a name here";
    Guarded guarded(content);
    OutputBuffer buffer;
    setBufferHeap(refusingHeap);
    refusals = 0;
    bool replaced = replaceText(guarded.content(), buffer,
                                static_cast<uint32_t>(content.size()));
    setBufferHeap(nullptr);
    EXPECT_TRUE(replaced) << to;
    EXPECT_TRUE(buffer.failed()) << to;
    EXPECT_EQ(refusals, 1) << to;  // one attempt, no retries or fallbacks
  }
  // Nothing to replace needs no memory at all.
  setTexts("absent", "x", true);
  std::string content = "a name here";
  Guarded guarded(content);
  OutputBuffer buffer;
  setBufferHeap(refusingHeap);
  refusals = 0;
  EXPECT_FALSE(replaceText(guarded.content(), buffer,
                           static_cast<uint32_t>(content.size())));
  setBufferHeap(nullptr);
  EXPECT_EQ(refusals, 0);
  EXPECT_FALSE(buffer.failed());
}

}  // namespace
}  // namespace tesvo
