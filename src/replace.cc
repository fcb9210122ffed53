#include "replace.h"

#include <cstring>

#include "settings.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tesvo {

// Identifier bytes ("$", digits, "@", letters, "_") are 0; every other
// byte, the zero byte and everything from 0x80 up included, is 1.
const uint8_t delimiterTable[256] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x00
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x10
    1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x20
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1,  // 0x30
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x40
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0,  // 0x50
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x60
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1,  // 0x70
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x80
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x90
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0xA0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0xB0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0xC0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0xD0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0xE0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0xF0
};

namespace {

struct Pattern {
  const uint8_t* text;
  size_t length;
  uint8_t first;
  uint8_t last;
};

// Whether the candidate at p, whose first and last bytes already match,
// is an accepted occurrence.  The neighbours are input bytes (or the guard
// zeros), never output.
template <bool kWholeWord>
inline bool accepted(const uint8_t* p, const Pattern& pattern) {
  if (kWholeWord && (delimiterTable[p[-1]] == 0 ||
                     delimiterTable[p[pattern.length]] == 0)) {
    return false;
  }
  // fromText holds no zero byte, so comparing its bytes gives what a
  // strncmp would; a candidate running into the guard zeros fails.
  return pattern.length <= 2 ||
         std::memcmp(p + 1, pattern.text + 1, pattern.length - 2) == 0;
}

// Calls onOccurrence(q) for every accepted occurrence q in [p, end), left
// to right, skipping those that overlap the one before, until it returns
// false.  Candidates are the positions whose byte is the pattern's first
// and whose byte length - 1 further on is its last; the search reads at
// most length - 1 bytes behind `end`, which the guard zeros cover.
template <bool kWholeWord, typename OnOccurrence>
void forEachOccurrence(const uint8_t* p, const uint8_t* end,
                       const Pattern& pattern, OnOccurrence onOccurrence) {
  const size_t lastOffset = pattern.length - 1;
  const uint8_t* resume = p;  // candidates before this overlap an occurrence
#if defined(__SSE2__)
  // Both ends of the pattern tested 64 positions at a time: in source text
  // that pair is rare enough that most blocks end in one test.
  const __m128i first = _mm_set1_epi8(static_cast<char>(pattern.first));
  const __m128i last = _mm_set1_epi8(static_cast<char>(pattern.last));
  for (; end - p >= 64; p += 64) {
    uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
      __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      __m128i tail = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(p + lastOffset + 16 * i));
      __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(head, first),
                                  _mm_cmpeq_epi8(tail, last));
      mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit)))
              << (16 * i);
    }
    while (mask != 0) {
      const uint8_t* q = p + __builtin_ctzll(mask);
      mask &= mask - 1;
      if (q < resume || !accepted<kWholeWord>(q, pattern)) continue;
      if (!onOccurrence(q)) return;
      resume = q + pattern.length;
    }
  }
  if (p < resume) p = resume;
#endif
  while (p < end) {
    p = static_cast<const uint8_t*>(
        std::memchr(p, pattern.first, static_cast<size_t>(end - p)));
    if (p == nullptr) return;
    if (p[lastOffset] == pattern.last && accepted<kWholeWord>(p, pattern)) {
      if (!onOccurrence(p)) return;
      p += pattern.length;
    } else {
      ++p;
    }
  }
}

// Occurrences remembered by the counting pass, so that the copying pass
// does not search again for them.
constexpr size_t kRemembered = 512;

template <bool kWholeWord>
bool replaceIn(const uint8_t* input, OutputBuffer& outputBuffer,
               uint32_t byteCount, const Pattern& pattern,
               const RunSettings& settings) {
  const uint8_t* const end = input + byteCount;
  const uint8_t* const to = reinterpret_cast<const uint8_t*>(settings.toText);
  const size_t toLength = static_cast<size_t>(settings.toLength);
  const size_t fromLength = pattern.length;

  // Count (and remember the first few) before anything is copied: most
  // files have no occurrence and get no copy at all, and the others get
  // storage of their final size in one allocation instead of a step at a
  // time with a full copy each.
  const uint8_t* remembered[kRemembered];
  uint64_t count = 0;
  const bool grows = toLength > fromLength;
  forEachOccurrence<kWholeWord>(input, end, pattern, [&](const uint8_t* q) {
    if (count < kRemembered) remembered[count] = q;
    ++count;
    // Only a growing output needs the full count.
    return grows || count <= kRemembered;
  });
  if (count == 0) {
    outputBuffer.release();
    return false;
  }
  if (grows) {
    outputBuffer.resetToHold(byteCount, byteCount + count * (toLength - fromLength));
  } else {
    outputBuffer.reset(byteCount);
  }
  if (outputBuffer.failed()) return true;

  // The storage holds the whole result, so the copy needs no checks.
  uint8_t* out = outputBuffer.cursor;
  const uint8_t* copied = input;
  auto replaceAt = [&](const uint8_t* q) {
    size_t unchanged = static_cast<size_t>(q - copied);
    std::memcpy(out, copied, unchanged);
    out += unchanged;
    std::memcpy(out, to, toLength);
    out += toLength;
    copied = q + fromLength;
    return true;
  };
  const size_t known = count < kRemembered ? count : kRemembered;
  for (size_t i = 0; i < known; ++i) replaceAt(remembered[i]);
  if (count > kRemembered) {
    forEachOccurrence<kWholeWord>(copied, end, pattern, replaceAt);
  }
  size_t rest = static_cast<size_t>(end - copied);
  std::memcpy(out, copied, rest);
  out += rest;
  outputBuffer.cursor = out;
  return true;
}

}  // namespace

bool replaceText(const uint8_t* input, OutputBuffer& outputBuffer,
                 uint32_t byteCount, const RunSettings& settings) {
  Pattern pattern;
  pattern.text = reinterpret_cast<const uint8_t*>(settings.fromText);
  pattern.length = static_cast<size_t>(settings.fromLength);
  pattern.first = pattern.text[0];
  pattern.last = pattern.text[pattern.length - 1];
  if (settings.wordSearch != 0) {
    return replaceIn<true>(input, outputBuffer, byteCount, pattern, settings);
  }
  return replaceIn<false>(input, outputBuffer, byteCount, pattern, settings);
}

bool replaceText(const uint8_t* input, OutputBuffer& outputBuffer,
                 uint32_t byteCount) {
  return replaceText(input, outputBuffer, byteCount, runSettings);
}

}  // namespace tesvo
