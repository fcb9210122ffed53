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

// The first position q in [p, end) whose byte is the pattern's first byte
// and whose byte at length - 1 is its last byte, or `end`.  Reads at most
// length - 1 bytes behind `end`, which the guard zeros cover.
inline const uint8_t* nextCandidate(const uint8_t* p, const uint8_t* end,
                                    const Pattern& pattern) {
  const size_t lastOffset = pattern.length - 1;
#if defined(__SSE2__)
  // Both ends of the pattern tested 32 positions at a time: in source text
  // that pair is rare enough that most blocks end in one test.
  const __m128i first = _mm_set1_epi8(static_cast<char>(pattern.first));
  const __m128i last = _mm_set1_epi8(static_cast<char>(pattern.last));
  while (end - p >= 32) {
    const uint8_t* q = p + lastOffset;
    __m128i head0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i head1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i tail0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    __m128i tail1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
    __m128i hit0 = _mm_and_si128(_mm_cmpeq_epi8(head0, first),
                                 _mm_cmpeq_epi8(tail0, last));
    __m128i hit1 = _mm_and_si128(_mm_cmpeq_epi8(head1, first),
                                 _mm_cmpeq_epi8(tail1, last));
    uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(hit0)) |
                    static_cast<uint32_t>(_mm_movemask_epi8(hit1)) << 16;
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
#endif
  while (p < end) {
    p = static_cast<const uint8_t*>(
        std::memchr(p, pattern.first, static_cast<size_t>(end - p)));
    if (p == nullptr) return end;
    if (p[lastOffset] == pattern.last) return p;
    ++p;
  }
  return end;
}

// The first position in [p, end) that holds an accepted occurrence, or
// `end`.  The neighbours are input bytes (or the guard zeros), never output.
template <bool kWholeWord>
const uint8_t* nextOccurrence(const uint8_t* p, const uint8_t* end,
                              const Pattern& pattern) {
  for (;;) {
    p = nextCandidate(p, end, pattern);
    if (p == end) return end;
    bool accepted = true;
    if (kWholeWord) {
      accepted = delimiterTable[p[-1]] != 0 &&
                 delimiterTable[p[pattern.length]] != 0;
    }
    // fromText holds no zero byte, so comparing all its bytes gives what a
    // strncmp would; a candidate running into the guard zeros fails.
    if (accepted && std::memcmp(p, pattern.text, pattern.length) == 0) {
      return p;
    }
    ++p;
  }
}

template <bool kWholeWord>
bool replaceIn(const uint8_t* input, OutputBuffer& outputBuffer,
               uint32_t byteCount, const Pattern& pattern) {
  const uint8_t* end = input + byteCount;
  const uint8_t* const to = reinterpret_cast<const uint8_t*>(runSettings.toText);
  const uint32_t toLength = static_cast<uint32_t>(runSettings.toLength);
  const size_t fromLength = pattern.length;

  // Nothing is copied until an occurrence is known: most files have none.
  const uint8_t* hit = nextOccurrence<kWholeWord>(input, end, pattern);
  if (hit == end) {
    outputBuffer.release();
    return false;
  }

  if (toLength > fromLength) {
    // Count first, so that the storage is sized once instead of growing a
    // step at a time with a full copy each.
    uint64_t count = 1;
    for (const uint8_t* p = nextOccurrence<kWholeWord>(hit + fromLength, end, pattern);
         p != end; p = nextOccurrence<kWholeWord>(p + fromLength, end, pattern)) {
      ++count;
    }
    outputBuffer.resetToHold(byteCount,
                             byteCount + count * (toLength - fromLength));
  } else {
    outputBuffer.reset(byteCount);
  }
  if (outputBuffer.failed()) return true;

  const uint8_t* copied = input;
  while (hit != end) {
    outputBuffer.append(copied, static_cast<uint32_t>(hit - copied));
    outputBuffer.append(to, toLength);
    copied = hit + fromLength;
    hit = nextOccurrence<kWholeWord>(copied, end, pattern);
  }
  outputBuffer.append(copied, static_cast<uint32_t>(end - copied));
  return true;
}

}  // namespace

bool replaceText(const uint8_t* input, OutputBuffer& outputBuffer,
                 uint32_t byteCount) {
  Pattern pattern;
  pattern.text = reinterpret_cast<const uint8_t*>(runSettings.fromText);
  pattern.length = static_cast<size_t>(runSettings.fromLength);
  pattern.first = pattern.text[0];
  pattern.last = pattern.text[pattern.length - 1];
  if (runSettings.wordSearch != 0) {
    return replaceIn<true>(input, outputBuffer, byteCount, pattern);
  }
  return replaceIn<false>(input, outputBuffer, byteCount, pattern);
}

}  // namespace tesvo
