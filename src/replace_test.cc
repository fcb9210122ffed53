/*
 * Checks the replacement engine against hand-written results and against two plain byte-at-a-time
 * models. A test puts a content between guard zeros, runs the engine and a model on it, and
 * compares whether anything was replaced, the new content and the occurrences. Settings with one
 * pair go through runEngine() and runReference(), tables of pairs through runTable() and
 * modelOf(), and withScan() compiles the same pairs for each entry of kVariants. The hand-written
 * cases check the models too, so the random tests can take a model's answer as the expected one.
 * Further tests look at storage: its capacity, a heap that refuses, and the bytes counted in an
 * allowance. The refusals counter is shared by the memory tests and must be set to zero before
 * each use.
 */
#include "replace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "output_buffer.h"
#include "replace_reference.h"
#include "settings.h"
#include "test_settings.h"

namespace tesvo {
namespace {

// The result of one run with a single pair. Both runEngine() and runReference() fill `replaced`,
// `output` and `positions`; the fields about storage are set by runEngine() alone and keep their
// defaults in a reference's outcome.
struct Outcome {
  bool replaced = false;
  std::string output;
  uint32_t capacity = 0;
  bool failed = false;
  bool hasStorage = false;
  std::vector<uint32_t> positions;
};

// Leaves out capacity, failed and hasStorage: the reference has no buffer, so comparing them would
// make equal results look different. A test that cares about them checks them on its own.
bool operator==(const Outcome& a, const Outcome& b) {
  return a.replaced == b.replaced && a.output == b.output &&
         a.positions == b.positions;
}

// The content between guard zeros, in a block of exactly the size the file
// rewrite allocates, so that a read past the guards is caught by the
// sanitizers.
struct Guarded {
  // One zero goes before the content and as many after it as FROM has bytes. With a FROM of L
  // bytes, the neighbour test at the content's last byte reads L bytes further on, which is
  // exactly the last guard. For "ab" in a content of 2 bytes the block is 5 bytes: a zero, the
  // content, two zeros.
  Guarded(const RunSettings& settings, const std::string& content)
      : block(content.size() + settings.fromText.size() + 1, 0) {
    if (!content.empty())
      std::memcpy(&block[1], content.data(), content.size());
  }
  // Points into `block`, so it is valid while this object lives. The byte at index -1 is the
  // leading guard, which the word test reads for a match at the very start.
  const uint8_t* content() const { return block.data() + 1; }
  std::vector<uint8_t> block;
};

// The engine's result; with `withPositions` the positions it reports too,
// which must not change the result.
// `narrow`: with the narrower block scan even where the processor has a
// wider one.
Outcome runEngine(const RunSettings& settings, const std::string& content,
                  bool withPositions = true, bool narrow = false) {
  Guarded guarded(settings, content);
  OutputBuffer buffer;
  buffer.reset(3);  // storage from before, which the engine must drop
  Outcome outcome;
  const PairTable table =
      onePair(settings.fromText, settings.toText, settings.wordSearch,
              ScanChoice{ScanKind::kBySize, narrow});
  std::vector<Occurrence> occurrences;
  outcome.replaced = replaceText(guarded.content(), buffer,
                                 static_cast<uint32_t>(content.size()), table,
                                 withPositions ? &occurrences : nullptr);
  for (const Occurrence& occurrence : occurrences) {
    // The table holds one pair, so each occurrence must be as long as FROM. With that checked
    // here, the position is enough to compare with the reference.
    EXPECT_EQ(occurrence.length, settings.fromText.size());
    outcome.positions.push_back(occurrence.position);
  }
  outcome.failed = buffer.failed();
  outcome.hasStorage = buffer.start != nullptr;
  outcome.capacity = buffer.capacity;
  if (outcome.replaced) {
    // The bytes are copied out because the buffer ends with this function.
    outcome.output.assign(reinterpret_cast<const char*>(buffer.start),
                          buffer.size());
  } else {
    outcome.output = content;  // the caller keeps the file as it is
  }
  return outcome;
}

// The reference writes the full content to `output` even when nothing matched, so it needs no
// counterpart to the fallback in runEngine().
Outcome runReference(const RunSettings& settings, const std::string& content) {
  Guarded guarded(settings, content);
  Outcome outcome;
  outcome.replaced =
      referenceReplace(guarded.content(), static_cast<uint32_t>(content.size()),
                       settings, &outcome.output, &outcome.positions);
  return outcome;
}

// A string literal with any zero bytes in it, without the final one.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
  // N counts the terminating zero, hence N - 1. Giving the length is what keeps inner zeros: the
  // alphabet "aA$@ \n\0\x80" comes out as 8 bytes, while a construction from the pointer alone
  // would stop after 6.
  return std::string(literal, N - 1);
}

class ReplaceTest : public ::testing::Test {
 protected:
  // Reused from case to case; setTexts() must be called before a run so that FROM, TO and the word
  // mode are those of the case.
  RunSettings settings_;
};

TEST_F(ReplaceTest, DelimiterTableHasExactlyTheIdentifierBytes) {
  int identifierBytes = 0;
  for (int byte = 0; byte < 256; ++byte) {
    bool identifier = byte == '$' || byte == '@' || byte == '_' ||
                      (byte >= '0' && byte <= '9') ||
                      (byte >= 'A' && byte <= 'Z') ||
                      (byte >= 'a' && byte <= 'z');
    EXPECT_EQ(delimiterTable[byte], identifier ? 0 : 1) << byte;
    // The flag adds 0 or 1. The count backs up the comparison above it: 3 signs, 10 digits and
    // twice 26 letters make 65.
    identifierBytes += identifier;
  }
  EXPECT_EQ(identifierBytes, 65);
}

// Runs each case through the reference and the engine, and holds both to the written output. The
// cases give no positions, so the engine's are compared with those of the reference.
TEST_F(ReplaceTest, EdgeCases) {
  struct Case {
    const char* from;
    const char* to;
    bool wholeWord;
    std::string content;
    bool replaced;
    std::string output;
  };
  // The length is given because a construction from "\0" alone would yield an empty string.
  const std::string z("\0", 1);
  // Word mode looks at the bytes beside FROM, whatever FROM itself holds: " x" is replaced in "(
  // x" but not in "a x", where the byte before the space is an identifier byte. The guard zeros
  // count as delimiters, so "ab" alone is a whole word. In plain mode "aa" in "aaaaa" matches at 0
  // and 2, the scan goes on at 4, and the last "a" is copied, which gives "bba".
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
      {"ab", "X", true,
       "\x80"
       "ab\xff",
       true, "\x80X\xff"},
      {"ab", "X", true, "za", false, "za"},  // would need one byte more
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
      {"ab", "abab", false, "abab", true,
       "abababab"},  // output never rescanned
      {";", "x", true, ";;;", true, "xxx"},
  };
  for (const Case& c : cases) {
    setTexts(settings_, c.from, c.to, c.wholeWord);
    SCOPED_TRACE(testing::Message()
                 << "'" << c.from << "' -> '" << c.to << "' in '" << c.content
                 << "' whole word " << c.wholeWord);
    Outcome expected;
    expected.replaced = c.replaced;
    expected.output = c.output;
    Outcome reference = runReference(settings_, c.content);
    EXPECT_EQ(reference.replaced, c.replaced);
    EXPECT_EQ(reference.output, c.output);
    Outcome engine = runEngine(settings_, c.content);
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
      bytes("ab_ ."),
      bytes("aA$@ \n\0\x80"),
      bytes("a;"),
      bytes("xy1(\xff\0"),
      bytes("abc$@_09 ;.()\n\0\x80\xfe"),
  };
  // The seed is fixed, so a failing round number leads to the same texts on the next run.
  std::mt19937 random(20260101);
  // FROM is drawn without zeros because referenceReplace() does not compare a match's end with the
  // content's end. A FROM free of zeros cannot match into the guard, whereas "a" followed by a
  // zero would match a final "a" and the guard behind it. An alphabet must hold some other byte
  // than zero, or the loop would not end.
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
    const std::string& alphabet = alphabets[round % 5];
    // The mode changes every five rounds and the alphabet every round, so ten rounds in a row pair
    // each alphabet with both modes.
    bool wholeWord = (round / 5) % 2 == 0;
    std::string from = pick(alphabet, 1 + random() % 4, true);
    // FROM and TO both have 1 to 4 bytes, so the new content may shrink, grow or keep its size.
    std::string to = pick(alphabet, 1 + random() % 4, true);
    // Mostly short contents, some long enough for the block search and
    // for more occurrences than the engine remembers between its passes.
    size_t length = round % 100 == 0  ? random() % 20000
                    : round % 10 == 0 ? random() % 3000
                                      : random() % 80;
    std::string content = pick(alphabet, length, false);
    setTexts(settings_, from, to, wholeWord);
    Outcome expected = runReference(settings_, content);
    // The first 20,000 rounds take the widest scan and the rest the narrower one. Changing the
    // number of rounds means changing this bound as well.
    const bool narrow = round >= 20000;
    Outcome engine = runEngine(settings_, content, true, narrow);
    Outcome unasked = runEngine(settings_, content, false, narrow);
    ASSERT_TRUE(unasked.positions.empty());
    // A run that was not asked for positions has none to compare. Once the line above has shown
    // the list to be empty, the expected one is put in, so that the equality below judges
    // `replaced` and `output` alone.
    unasked.positions = expected.positions;
    ASSERT_TRUE(engine == expected && unasked == expected)
        << "round " << round << " from '" << from << "' to '" << to
        << "' whole word " << wholeWord << " content '" << content << "'";
    replacedRuns += expected.replaced;
  }
  // The corpus must exercise both results.
  EXPECT_GT(replacedRuns, 10000);
  EXPECT_LT(replacedRuns, 30000);
}

// The occurrence ends on the last content byte, so the byte judged as its right neighbour is the
// first guard zero, and a scan that stops a block too early would miss it.
TEST_F(ReplaceTest, LongPatternAtTheVeryEnd) {
  std::string from(255, 'q');
  setTexts(settings_, from, "r", true);
  std::string content(1000, ' ');
  EXPECT_TRUE(runEngine(settings_, content + from) ==
              runReference(settings_, content + from));
  EXPECT_EQ(runEngine(settings_, content + from).output, content + "r");
  // One byte short of an occurrence at the end.
  std::string shortContent = content + from.substr(1);
  EXPECT_FALSE(runEngine(settings_, shortContent).replaced);
}

// Checks the capacity the buffer ends with, not just the content, for a replacement that grows and
// one that shrinks.
TEST_F(ReplaceTest, OutputSizedInWholeStepsOnce) {
  // About 4 MB with thousands of occurrences, in both directions.
  std::string content;
  std::mt19937 random(7);
  while (content.size() < (4u << 20)) {
    // Each word is followed by "(" or a space, both delimiters, so every "oldName" stands as a
    // whole identifier and is replaced.
    content += (random() % 7 == 0) ? "oldName" : "other_identifier";
    content += (random() % 3 == 0) ? "(" : " ";
  }
  struct Case {
    const char* to;
    bool grows;
  };
  const Case cases[] = {{"aMuchLongerReplacementName", true}, {"n", false}};
  for (const Case& c : cases) {
    setTexts(settings_, "oldName", c.to, true);
    Outcome expected = runReference(settings_, content);
    Outcome engine = runEngine(settings_, content);
    ASSERT_TRUE(engine == expected) << c.to;
    ASSERT_TRUE(engine.replaced);
    uint64_t size = content.size();
    // The expected capacity is the input's size plus the growth, rounded up to whole steps of
    // 4096. A growth of 5000 bytes gives (5000 + 4095) / 4096 = 2 steps, so 8192 bytes more.
    // Output that is no longer than the input leaves the capacity at the input's size.
    uint64_t expectedCapacity = size;
    if (expected.output.size() > size) {
      expectedCapacity += (expected.output.size() - size + 4095) / 4096 * 4096;
    }
    EXPECT_EQ(engine.capacity, expectedCapacity) << c.to;
    // Makes sure that the two cases really take the two ways of the calculation above.
    EXPECT_EQ(expected.output.size() > size, c.grows);
  }
}

// Kept outside the tests because refusingHeap() is a plain function and has no object to count in.
int refusals = 0;
// Answers each request with null and counts it, so that a test sees both the failure and the
// number of attempts.
void* refusingHeap(void*, size_t) {
  ++refusals;
  return nullptr;
}

TEST_F(ReplaceTest, OutOfMemoryIsReportedThroughTheBuffer) {
  // One TO is longer than "name" and one is shorter: shrinking needs storage too, since the new
  // content goes to a buffer of its own.
  const char* targets[] = {"longer_text", "s"};
  for (const char* to : targets) {
    setTexts(settings_, "name", to, true);
    std::string content = "a name here";
    Guarded guarded(settings_, content);
    // No reset() here, unlike in runEngine(), so the count below is of the engine's requests
    // alone.
    OutputBuffer buffer(refusingHeap);
    refusals = 0;
    bool replaced =
        replaceText(guarded.content(), buffer,
                    static_cast<uint32_t>(content.size()), settings_.pairTable);
    // A match is reported even though there is no storage for the result. A caller must therefore
    // ask failed() before it uses the buffer.
    EXPECT_TRUE(replaced) << to;
    EXPECT_TRUE(buffer.failed()) << to;
    EXPECT_EQ(refusals, 1) << to;  // one attempt, no retries or fallbacks
  }
  // Nothing to replace needs no memory at all.
  setTexts(settings_, "absent", "x", true);
  std::string content = "a name here";
  Guarded guarded(settings_, content);
  OutputBuffer buffer(refusingHeap);
  refusals = 0;
  EXPECT_FALSE(replaceText(guarded.content(), buffer,
                           static_cast<uint32_t>(content.size()),
                           settings_.pairTable));
  EXPECT_EQ(refusals, 0);
  EXPECT_FALSE(buffer.failed());
}

// A table whose rows are its pairs, in order.
PairTable tableOf(std::vector<Pair> pairs, bool wholeWord,
                  ScanChoice scan = ScanChoice()) {
  std::vector<std::string> names;
  for (size_t i = 0; i < pairs.size(); ++i) {
    pairs[i].row = static_cast<uint32_t>(i);
    names.push_back(pairs[i].from);
  }
  return PairTable(std::move(pairs), std::move(names), wholeWord, scan);
}

// The result of one run with a table. It keeps whole occurrences, since with several pairs the
// length and the pair index can be wrong while the position is right.
struct TableOutcome {
  bool replaced = false;
  std::string output;
  std::vector<Occurrence> occurrences;
  std::vector<uint8_t> found;
  bool failed = false;
};

// `failed` is compared here, unlike for Outcome. The model leaves it false, so an engine run that
// could not get its storage does not pass as equal.
bool operator==(const TableOutcome& a, const TableOutcome& b) {
  return a.replaced == b.replaced && a.output == b.output &&
         a.occurrences == b.occurrences && a.found == b.found &&
         a.failed == b.failed;
}

// The engine on `content` between exactly the guards a rewrite gives it.
TableOutcome runTable(const PairTable& table, const std::string& content,
                      bool withOccurrences = true, BufferHeap heap = nullptr) {
  std::vector<uint8_t> block(content.size() + table.longestFrom() + 1, 0);
  // The check for an empty content also keeps the index in range: with an empty table the block is
  // then a single byte and has no element 1.
  if (!content.empty()) std::memcpy(&block[1], content.data(), content.size());
  OutputBuffer buffer(heap);
  buffer.reset(3);
  TableOutcome outcome;
  // The engine sets entries to 1 and clears none, so the list must have one zero for each pair
  // before the call.
  outcome.found.assign(table.size(), 0);
  outcome.replaced = replaceText(
      block.data() + 1, buffer, static_cast<uint32_t>(content.size()), table,
      withOccurrences ? &outcome.occurrences : nullptr, &outcome.found);
  outcome.failed = buffer.failed();
  if (outcome.replaced) {
    outcome.output.assign(reinterpret_cast<const char*>(buffer.start),
                          buffer.size());
  } else {
    outcome.output = content;
    EXPECT_EQ(buffer.start, nullptr);  // nothing copied, storage dropped
  }
  return outcome;
}

// The occurrences that the matcher of `table` gives one after another,
// each asked for from the end of the one before.
std::vector<Occurrence> matchesOneByOne(const PairTable& table,
                                        const std::string& content) {
  // Builds the same guards as runTable(), so next() is held to the same reading limits as
  // replaceAll().
  std::vector<uint8_t> block(content.size() + table.longestFrom() + 1, 0);
  if (!content.empty()) std::memcpy(&block[1], content.data(), content.size());
  const PairMatcher matcher(table);
  Text text(block.data() + 1, static_cast<uint32_t>(content.size()));
  std::vector<Occurrence> found;
  Occurrence match{};
  // Going on from the end of a match is what keeps matches from overlapping and lets the loop move
  // forward, as FROM is not empty in these tables. At the content's end next() must answer
  // something other than kFound.
  for (uint32_t from = 0; matcher.next(text, from, &match) == Scan::kFound;) {
    found.push_back(match);
    from = match.position + match.length;
  }
  return found;
}

// The expected outcome for a table. The pairs are handed over in table order, so the index the
// model reports means the same pair as the engine's, and the found flags are derived from the
// occurrences.
TableOutcome modelOf(const PairTable& table, const std::string& content) {
  std::vector<Pair> pairs;
  for (size_t i = 0; i < table.size(); ++i) pairs.push_back(table.pair(i));
  std::vector<uint8_t> block(content.size() + table.longestFrom() + 1, 0);
  if (!content.empty()) std::memcpy(&block[1], content.data(), content.size());
  TableOutcome outcome;
  outcome.replaced = referenceReplaceTable(
      block.data() + 1, static_cast<uint32_t>(content.size()), pairs,
      table.wordSearch(), &outcome.output, &outcome.occurrences);
  outcome.found.assign(table.size(), 0);
  for (const Occurrence& occurrence : outcome.occurrences)
    outcome.found[occurrence.pair] = 1;
  return outcome;
}

// Every scan a table can take, with both block widths.
using Variant = ScanChoice;
// Every table is run with each of these, whatever its size or its FROMs, so the choice of scan may
// change the speed but not the result.
const Variant kVariants[] = {
    {ScanKind::kBySize, false},   {ScanKind::kBySize, true},
    {ScanKind::kSingle, false},   {ScanKind::kSingle, true},
    {ScanKind::kFiltered, false}, {ScanKind::kFiltered, true},
    {ScanKind::kHashed, false},   {ScanKind::kWords, false},
    {ScanKind::kWords, true},
};

// The same pairs and rows, compiled for the scan `variant`.
PairTable withScan(const PairTable& table, const Variant& variant) {
  // The scan is chosen when a table is built, so another variant needs a new table. The pairs
  // carry their row numbers with them, and the names are read back in row order to fit those
  // numbers.
  std::vector<Pair> pairs;
  for (size_t i = 0; i < table.size(); ++i) pairs.push_back(table.pair(i));
  std::vector<std::string> names;
  for (size_t r = 0; r < table.rowCount(); ++r)
    names.push_back(table.rowName(r));
  return PairTable(std::move(pairs), std::move(names), table.wordSearch(),
                   variant);
}

using TableTest = ::testing::Test;

TEST_F(TableTest, LongestAcceptableFromAtEachPosition) {
  struct Case {
    const char* name;
    std::vector<Pair> pairs;
    bool wholeWord;
    std::string content;
    std::string output;
  };
  const std::string z("\0", 1);
  // In "a.bc a.b" the FROM "a.b" is refused at 0, since "c" follows it, and "a" is taken instead
  // because "." follows; at 5 "a.b" ends at the guard and wins as the longer one, which gives
  // "Y.bc X". In "abcd" the match "abc" moves the scan to 3, so "bcd" at 1 is passed over. A final
  // zero must not pair up with the guard to match a FROM of two zeros.
  const Case cases[] = {
      {"swap", {{"a", "b"}, {"b", "a"}}, true, "a b ab a_b b", "b a ab a_b a"},
      {"rotation",
       {{"one", "two"}, {"two", "three"}, {"three", "one"}},
       true,
       "one two three",
       "two three one"},
      {"swap in plain mode",
       {{"ab", "ba"}, {"ba", "ab"}},
       false,
       "abab bab",
       "baba abb"},
      {"prefixes",
       {{"fo", "3"}, {"foobar", "2"}, {"foo", "1"}},
       false,
       "foobar foo fo f",
       "2 1 3 f"},
      {"a longer identifier stops neither",
       {{"foo", "X"}, {"foo_bar", "Y"}},
       true,
       "foo_bar2 foo_bar foo foo_",
       "foo_bar2 Y X foo_"},
      {"the longest not acceptable, a shorter one is",
       {{"a.b", "X"}, {"a", "Y"}},
       true,
       "a.bc a.b",
       "Y.bc X"},
      {"one holds another",
       {{"abc", "1"}, {"b", "2"}, {"bcd", "3"}},
       false,
       "abc b xbx abcd bcd",
       "1 2 x2x 1d 3"},
      {"one holds another, whole words",
       {{"a_b_c", "1"}, {"b", "2"}},
       true,
       "a_b_c b a_b",
       "1 2 a_b"},
      {"deletion", {{"foo", ""}, {"x", ""}}, false, "a foo b xxax", "a  b a"},
      {"deletion of whole words",
       {{"foo", ""}, {"bar", "B"}},
       true,
       "foo bar foobar foo",
       " B foobar "},
      {"high bytes and zeros",
       {{z + "a", "Z"}, {"\x80\x81", ""}, {"\xff", "y"}},
       false,
       z +
           "a\x80\x81"
           "b\xff" +
           z,
       "Zby" + z},
      {"a zero between identifiers",
       {{z, "N"}},
       true,
       "a" + z + "b (" + z + ")",
       "a" + z + "b (N)"},
      {"zeros at the end are not the guard",
       {{"a" + z, "X"}, {z + z, "Y"}},
       false,
       "xa a" + z + " " + z,
       "xa X " + z},
      {"a lone FROM ending in a zero",
       {{"a" + z, "X"}},
       false,
       "a" + z + "xa",
       "Xxa"},
      {"at the very start and end",
       {{"ab", "1"}, {"cd", "2"}},
       true,
       "ab cd",
       "1 2"},
      {"delimiters in FROM",
       {{" x", "_"}, {"x", "Y"}},
       true,
       "a x ( x",
       "a Y (_"},
      {"output never rescanned",
       {{"a", "ab"}, {"b", "a"}},
       false,
       "aab",
       "ababa"},
      {"no match",
       {{"foo", "bar"}, {"baz", "qux"}},
       true,
       "food bazaar",
       "food bazaar"},
  };
  for (const Case& c : cases) {
    const PairTable table = tableOf(c.pairs, c.wholeWord);
    const TableOutcome expected = modelOf(table, c.content);
    // The model is checked against the written output first; the variants below are then compared
    // with the model, which also supplies occurrences and found flags.
    EXPECT_EQ(expected.output, c.output) << c.name;
    for (const Variant& variant : kVariants) {
      const TableOutcome engine = runTable(withScan(table, variant), c.content);
      EXPECT_TRUE(engine == expected)
          << c.name << " scan " << static_cast<int>(variant.kind) << " narrow "
          << variant.narrow << ": '" << engine.output << "'";
    }
  }
}

// Random tables of FROMs that are often prefixes of one another or hold
// one another, over small alphabets, against the model.
TEST_F(TableTest, MatchesModelOnRandomTables) {
  const std::string alphabets[] = {
      bytes("ab_ ."),
      bytes("aA$@ \n\0\x80"),
      bytes("a;"),
      bytes("xy1(\xff\0"),
      bytes("abc$@_09 ;.()\n\0\x80\xfe"),
  };
  std::mt19937 random(20261220);
  // Zeros are allowed in FROM here because referenceReplaceTable() skips a FROM that is longer
  // than what is left of the content.
  auto pick = [&](const std::string& alphabet, size_t length) {
    std::string text;
    while (text.size() < length) text += alphabet[random() % alphabet.size()];
    return text;
  };
  int replacedRuns = 0;
  const int rounds = 6000;
  for (int round = 0; round < rounds; ++round) {
    const std::string& alphabet = alphabets[round % 5];
    const bool wholeWord = (round / 5) % 2 == 0;
    // Every third round has a single pair and every fiftieth up to 300; the others have up to 24.
    const size_t pairCount = round % 50 == 0  ? 1 + random() % 300
                             : round % 3 == 0 ? 1
                                              : 1 + random() % 24;
    std::vector<Pair> pairs;
    // Repeated FROMs are dropped, and a small alphabet has few short ones: two bytes yield just
    // two FROMs of length 1. Four tries for each wanted pair bound the loop, so a table may end up
    // smaller than pairCount, though not empty, as the first FROM drawn is new.
    for (size_t i = 0; pairs.size() < pairCount && i < 4 * pairCount; ++i) {
      // Some FROMs grow out of an earlier one, or are cut from one.
      std::string from = pick(alphabet, 1 + random() % 6);
      if (!pairs.empty() && random() % 3 == 0) {
        const std::string& other = pairs[random() % pairs.size()].from;
        // Either the other FROM with one or two bytes added, which makes it a prefix of the new
        // one, or a tail of it. The cut starts before its end, so at least one byte is left.
        from = random() % 2 == 0 ? other + from.substr(0, 1 + random() % 2)
                                 : other.substr(random() % other.size());
      }
      // Some tables of identifiers only, for the scan by identifiers.
      if (round % 7 == 0) {
        // Turns each delimiter into 'a', so "a;" becomes "aa". This comes before the search for
        // duplicates because different draws can end up alike.
        for (char& c : from)
          c = delimiterTable[static_cast<uint8_t>(c)] == 0 ? c : 'a';
      }
      bool known = false;
      for (const Pair& pair : pairs) known = known || pair.from == from;
      // TO may be empty, which makes the pair a deletion. Equal FROMs are kept out so that the
      // expected result does not hang on which of two pairs wins.
      if (!known) pairs.push_back(Pair{from, pick(alphabet, random() % 5)});
    }
    const size_t length = round % 40 == 0  ? random() % 20000
                          : round % 4 == 0 ? random() % 700
                                           : random() % 80;
    const std::string content = pick(alphabet, length);
    const PairTable table = tableOf(pairs, wholeWord);
    const TableOutcome expected = modelOf(table, content);
    replacedRuns += expected.replaced;
    for (const Variant& variant : kVariants) {
      // The single scan runs without an occurrence list, so the engine is also tested when none is
      // asked for; the expected list is cleared to match, while the found flags are still
      // compared.
      const TableOutcome engine = runTable(withScan(table, variant), content,
                                           variant.kind != ScanKind::kSingle);
      TableOutcome compared = expected;
      if (variant.kind == ScanKind::kSingle) compared.occurrences.clear();
      // Asking next() again and again must give the same matches as the model. The list is the
      // uncleared one, so this holds for the single scan too.
      if (content.size() < 1000) {
        ASSERT_TRUE(matchesOneByOne(withScan(table, variant), content) ==
                    expected.occurrences)
            << "round " << round << " scan " << static_cast<int>(variant.kind);
      }
      ASSERT_TRUE(engine == compared)
          << "round " << round << " pairs " << pairs.size() << " scan "
          << static_cast<int>(variant.kind) << " narrow " << variant.narrow;
    }
  }
  // Of 6000 rounds more than 1500 and fewer than 5400 must replace something, so that both results
  // are well covered.
  EXPECT_GT(replacedRuns, rounds / 4);
  EXPECT_LT(replacedRuns, rounds * 9 / 10);
}

// Thousands of identifiers, as a rename of an API has them, in a text of
// those identifiers, their near-misses and others.
TEST_F(TableTest, LargeTablesOfIdentifiers) {
  std::mt19937 random(11);
  const std::string letters =
      "abcdefghijklmnopqrstuvwxyz_0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<Pair> pairs;
  std::vector<std::string> names;
  while (pairs.size() < 3000) {
    // The first 27 letters are a to z and the underscore, so no name begins with a digit.
    std::string name(1, letters[random() % 27]);
    const size_t length = 1 + random() % 14;
    while (name.size() < length) name += letters[random() % letters.size()];
    bool known = false;
    for (const std::string& other : names) known = known || other == name;
    if (known) continue;
    names.push_back(name);
    // About one name in ten is deleted; the others grow by the four bytes of "new_".
    pairs.push_back(Pair{name, random() % 10 == 0 ? "" : "new_" + name});
  }
  std::string content;
  while (content.size() < 200000) {
    const std::string& name = names[random() % names.size()];
    switch (random() % 4) {
      case 0:
        content += name;
        break;
      // With one letter more the name is no whole word, so in word mode it must stay unless the
      // longer word is a name itself. In plain mode the name inside it still counts.
      case 1:
        content += name + letters[random() % letters.size()];
        break;
      case 2:
        content += name.substr(0, 1 + random() % name.size());
        break;
      default:
        content += "other";
        break;
    }
    // The literal has six characters and its terminating zero, so an index of 0 to 6 is within it
    // and a zero byte can follow a word as well. All seven are delimiters.
    content += " (;\n.,"[random() % 7];
  }
  for (int wholeWord = 0; wholeWord < 2; ++wholeWord) {
    // The first 20 names and then all 3000, on the same text: with the small table most of the
    // names in the text are not to be replaced.
    for (size_t count : {size_t{20}, size_t{3000}}) {
      const PairTable table =
          tableOf(std::vector<Pair>(pairs.begin(), pairs.begin() + count),
                  wholeWord != 0);
      const TableOutcome expected = modelOf(table, content);
      // Without a replacement the comparisons below would say little about the scans.
      ASSERT_TRUE(expected.replaced);
      for (const Variant& variant : kVariants) {
        ASSERT_TRUE(runTable(withScan(table, variant), content) == expected)
            << count << " pairs, whole word " << wholeWord << " scan "
            << static_cast<int>(variant.kind) << " narrow " << variant.narrow;
      }
    }
  }
}

TEST_F(TableTest, DescribesItself) {
  const PairTable none;
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.longestFrom(), 0u);
  // A table without pairs must scan as well, with no guard after the content, since longestFrom()
  // is 0.
  EXPECT_FALSE(runTable(none, "anything").replaced);
  // Three pairs in two rows: the second and third both belong to row 1. Pairs and rows are thus
  // counted apart, and the row's name need not be the FROM of the pair.
  const PairTable table({{"ab", "x", 0}, {"abcde", "", 1}, {"q", "r", 1}},
                        {"ab", "abcde"}, false);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.rowCount(), 2u);
  EXPECT_EQ(table.rowName(1), "abcde");
  EXPECT_EQ(table.pair(2).row, 1u);
  EXPECT_EQ(table.longestFrom(), 5u);
  EXPECT_FALSE(table.wordSearch());
  // Copies share the compiled form.
  const PairTable copy = table;
  EXPECT_EQ(copy.compiled(), table.compiled());
}

TEST_F(TableTest, OutOfMemoryIsReportedThroughTheBuffer) {
  // Both pairs match in the content, one growing and one deleting, yet the engine is to make a
  // single request for the result.
  const PairTable table = tableOf({{"name", "longer_text"}, {"a", ""}}, true);
  refusals = 0;
  const TableOutcome outcome =
      runTable(table, "a name here", true, refusingHeap);
  EXPECT_TRUE(outcome.replaced);
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(refusals,
            2);  // the test's own reset, then the engine's one attempt
}

// Counts what it is asked for, and refuses past `most` bytes at once.
class CountingAllowance : public ByteAllowance {
 public:
  // Without a limit of its own the allowance only counts: no sum can exceed UINT64_MAX.
  explicit CountingAllowance(uint64_t most = UINT64_MAX) : most_(most) {}
  bool take(uint64_t bytes) override {
    // A refused request leaves `held` as it was, so it stays the sum of what was granted and not
    // yet given back.
    if (held + bytes > most_) return false;
    held += bytes;
    return true;
  }
  void giveBack(uint64_t bytes) override { held -= bytes; }
  uint64_t held = 0;

 private:
  uint64_t most_;
};

TEST_F(TableTest, OccurrencesKeptAreCountedBeforeTheyAreTaken) {
  // 20,000 occurrences: their list is counted in the buffer's allowance
  // as it is made, whether the new content grows, shrinks or keeps its
  // size, by one pair or by a table; and a list refused its storage fails
  // the buffer, with the scan's finding told.
  std::string content;
  // Six bytes each time, 120,000 in all, with one whole-word "old" in each.
  for (int i = 0; i < 20000; ++i) content += "old x\n";
  struct Case {
    const char* what;
    PairTable table;
  };
  const Case cases[] = {
      {"one pair, same length", onePair("old", "new", true, ScanChoice())},
      {"one pair, growing", onePair("old", "newer", true, ScanChoice())},
      {"a table", tableOf({{"old", "new"}, {"zzz", "yyy"}}, true)},
  };
  for (const Case& c : cases) {
    // 256 zeros after the content are more than the longest FROM here needs, which has 3 bytes, so
    // one size serves all the cases.
    std::vector<uint8_t> block(content.size() + 256 + 1, 0);
    std::memcpy(&block[1], content.data(), content.size());
    // Declared outside the inner block so that it outlives the buffer that was given its address.
    CountingAllowance counted;
    {
      OutputBuffer buffer;
      buffer.setAllowance(&counted);
      std::vector<Occurrence> occurrences;
      EXPECT_TRUE(replaceText(&block[1], buffer,
                              static_cast<uint32_t>(content.size()), c.table,
                              &occurrences))
          << c.what;
      ASSERT_FALSE(buffer.failed()) << c.what;
      EXPECT_EQ(occurrences.size(), 20000u) << c.what;
      // The vector's capacity is what takes memory, so that is compared, and not the number of
      // occurrences in it.
      EXPECT_GE(buffer.countedBeside(),
                occurrences.capacity() * sizeof(Occurrence))
          << c.what;
      // The buffer's own storage and the bytes counted beside it must make up the whole sum; a
      // request counted twice or not given back would show here.
      EXPECT_EQ(counted.held, buffer.capacity + buffer.countedBeside())
          << c.what;
    }
    // 240,000 bytes. An occurrence holds a position, a length and a pair index, so with 32-bit
    // numbers 20,000 of them take 240,000 bytes, and the new content needs at least 120,000 more.
    // Both cannot fit.
    CountingAllowance tight(content.size() * 2);
    OutputBuffer buffer;
    buffer.setAllowance(&tight);
    std::vector<Occurrence> occurrences;
    // The return value still tells that there were matches; the refusal shows in failed() alone,
    // as it does when the heap refuses.
    EXPECT_TRUE(replaceText(&block[1], buffer,
                            static_cast<uint32_t>(content.size()), c.table,
                            &occurrences))
        << c.what;
    EXPECT_TRUE(buffer.failed()) << c.what;
  }
}

}  // namespace
}  // namespace tesvo
