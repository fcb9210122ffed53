// Feeds arbitrary contents, patterns and modes to replaceText and to the
// plain scan, and stops at the first difference.
//
// Input layout: one byte of flags (bit 0: whole-word mode), one byte each
// for the lengths of fromText and toText (1 to 8), their bytes, then the
// content.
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

using tesvo::runSettings;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool wholeWord = (data[0] & 1) != 0;
  const size_t fromLength = 1 + data[1] % 8;
  const size_t toLength = 1 + data[2] % 8;
  data += 3;
  size -= 3;
  if (size < fromLength + toLength) return 0;

  // Neither string can hold a zero byte: the command line cannot carry one.
  std::string from(reinterpret_cast<const char*>(data), fromLength);
  std::string to(reinterpret_cast<const char*>(data) + fromLength, toLength);
  for (char& c : from) c = c != 0 ? c : 'a';
  for (char& c : to) c = c != 0 ? c : 'b';
  tesvo::setTexts(from, to, wholeWord);
  data += fromLength + toLength;
  size -= fromLength + toLength;

  // Exactly the guard bytes the file rewrite provides, so that the address
  // sanitizer catches any read beyond them.
  std::vector<uint8_t> block(size + fromLength + 1, 0);
  if (size != 0) std::memcpy(&block[1], data, size);
  const uint8_t* content = block.data() + 1;
  const uint32_t byteCount = static_cast<uint32_t>(size);

  std::string expected;
  bool expectedReplaced = tesvo::referenceReplace(content, byteCount, runSettings, &expected);

  tesvo::OutputBuffer buffer;
  bool replaced = tesvo::replaceText(content, buffer, byteCount);
  if (replaced != expectedReplaced || buffer.failed()) std::abort();
  if (replaced &&
      (buffer.size() != expected.size() ||
       std::memcmp(buffer.start, expected.data(), expected.size()) != 0)) {
    std::abort();
  }
  return 0;
}
