// Feeds arbitrary contents, tables of pairs and modes to replaceText and
// to the plain models, and stops at the first difference.
//
// Input layout: one byte of flags (bit 0: whole-word mode; bit 1: a table;
// bits 2-3: the scan forced, 0 by size; bit 4: the narrower block scan),
// then
//   without a table: one byte each for the lengths of fromText and toText
//   (1 to 8), their bytes;
//   with a table: one byte for the number of pairs (1 to 32), then for each
//   a byte of lengths (FROM 1 to 8 in the low half, TO 0 to 7 in the high
//   half) and their bytes, any bytes, zero included (a FROM seen before
//   is left out);
// and the rest is the content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "output_buffer.h"
#include "replace.h"
#include "replace_reference.h"
#include "settings.h"
#include "test_settings.h"

namespace {

// Exactly the guard bytes the file rewrite provides, so that the address
// sanitizer catches any read beyond them.
std::vector<uint8_t> guarded(const uint8_t* data, size_t size, size_t guard) {
  std::vector<uint8_t> block(size + guard + 1, 0);
  if (size != 0) std::memcpy(&block[1], data, size);
  return block;
}

void check(bool replaced, bool expectedReplaced,
           const tesvo::OutputBuffer& buffer, const std::string& expected) {
  if (replaced != expectedReplaced || buffer.failed()) std::abort();
  if (replaced &&
      (buffer.size() != expected.size() ||
       std::memcmp(buffer.start, expected.data(), expected.size()) != 0)) {
    std::abort();
  }
}

int onePair(const uint8_t* data, size_t size, bool wholeWord,
            tesvo::ScanChoice scan) {
  if (size < 2) return 0;
  const size_t fromLength = 1 + data[0] % 8;
  const size_t toLength = 1 + data[1] % 8;
  data += 2;
  size -= 2;
  if (size < fromLength + toLength) return 0;

  // Neither string can hold a zero byte: the command line cannot carry one.
  std::string from(reinterpret_cast<const char*>(data), fromLength);
  std::string to(reinterpret_cast<const char*>(data) + fromLength, toLength);
  for (char& c : from) c = c != 0 ? c : 'a';
  for (char& c : to) c = c != 0 ? c : 'b';
  tesvo::RunSettings settings;
  tesvo::setTexts(settings, from, to, wholeWord);
  data += fromLength + toLength;
  size -= fromLength + toLength;

  std::vector<uint8_t> block = guarded(data, size, fromLength);
  const uint8_t* content = block.data() + 1;
  const uint32_t byteCount = static_cast<uint32_t>(size);
  std::string expected;
  bool expectedReplaced =
      tesvo::referenceReplace(content, byteCount, settings, &expected);
  tesvo::OutputBuffer buffer;
  const tesvo::PairTable pairTable = tesvo::onePair(from, to, wholeWord, scan);
  check(tesvo::replaceText(content, buffer, byteCount, pairTable),
        expectedReplaced, buffer, expected);
  return 0;
}

int table(const uint8_t* data, size_t size, bool wholeWord,
          tesvo::ScanChoice scan) {
  if (size < 1) return 0;
  const size_t count = 1 + data[0] % 32;
  ++data;
  --size;
  std::vector<tesvo::Pair> pairs;
  std::vector<std::string> rows;
  for (size_t i = 0; i < count; ++i) {
    if (size < 1) return 0;
    const size_t fromLength = 1 + (data[0] & 15) % 8;
    const size_t toLength = (data[0] >> 4) % 8;
    ++data;
    --size;
    if (size < fromLength + toLength) return 0;
    std::string from(reinterpret_cast<const char*>(data), fromLength);
    std::string to(reinterpret_cast<const char*>(data) + fromLength, toLength);
    data += fromLength + toLength;
    size -= fromLength + toLength;
    bool known = false;
    for (const tesvo::Pair& pair : pairs) known = known || pair.from == from;
    if (known) continue;
    pairs.push_back(tesvo::Pair{from, to, static_cast<uint32_t>(rows.size())});
    rows.push_back(from);
  }
  const tesvo::PairTable pairTable(pairs, rows, wholeWord, scan);

  std::vector<uint8_t> block = guarded(data, size, pairTable.longestFrom());
  const uint8_t* content = block.data() + 1;
  const uint32_t byteCount = static_cast<uint32_t>(size);
  std::string expected;
  std::vector<tesvo::Occurrence> expectedOccurrences;
  bool expectedReplaced = tesvo::referenceReplaceTable(
      content, byteCount, pairs, wholeWord, &expected, &expectedOccurrences);
  tesvo::OutputBuffer buffer;
  std::vector<tesvo::Occurrence> occurrences;
  std::vector<uint8_t> found(pairs.size(), 0);
  check(tesvo::replaceText(content, buffer, byteCount, pairTable, &occurrences,
                           &found),
        expectedReplaced, buffer, expected);
  if (!(occurrences == expectedOccurrences)) std::abort();
  std::vector<uint8_t> expectedFound(pairs.size(), 0);
  for (const tesvo::Occurrence& occurrence : expectedOccurrences) {
    expectedFound[occurrence.pair] = 1;
  }
  if (found != expectedFound) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const tesvo::ScanKind kinds[] = {
      tesvo::ScanKind::kBySize, tesvo::ScanKind::kSingle,
      tesvo::ScanKind::kFiltered, tesvo::ScanKind::kHashed};
  const tesvo::ScanChoice scan{kinds[(flags >> 2) & 3], (flags & 16) != 0};
  const bool wholeWord = (flags & 1) != 0;
  return (flags & 2) != 0 ? table(data + 1, size - 1, wholeWord, scan)
                          : onePair(data + 1, size - 1, wholeWord, scan);
}
