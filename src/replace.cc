#include "replace.h"

#include <atomic>
#include <cstring>

#include "settings.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define TESVO_AVX2_SCAN 1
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

#if defined(__SSE2__)
// Finds the first block of 64 positions from p on (p, p + 64, ... while 64
// positions remain before `end`) that holds a candidate: a position whose
// byte is `first` and whose byte lastOffset further on is `last`.  Returns
// the block and sets *mask to its candidates, one bit each; or returns
// where fewer than 64 positions remain, with *mask 0.  In source text that
// pair is rare enough that most blocks end in one test.
using BlockScan = const uint8_t* (*)(const uint8_t* p, const uint8_t* end,
                                     size_t lastOffset, uint8_t first,
                                     uint8_t last, uint64_t* mask);

const uint8_t* scanSse2(const uint8_t* p, const uint8_t* end, size_t lastOffset,
                        uint8_t first, uint8_t last, uint64_t* mask) {
  const __m128i firsts = _mm_set1_epi8(static_cast<char>(first));
  const __m128i lasts = _mm_set1_epi8(static_cast<char>(last));
  for (; end - p >= 64; p += 64) {
    uint64_t found = 0;
    for (int i = 0; i < 4; ++i) {
      __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      __m128i tail = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(p + lastOffset + 16 * i));
      __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(head, firsts),
                                  _mm_cmpeq_epi8(tail, lasts));
      found |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit)))
               << (16 * i);
    }
    if (found != 0) {
      *mask = found;
      return p;
    }
  }
  *mask = 0;
  return p;
}

#if defined(TESVO_AVX2_SCAN)
// The same, 32 positions to a compare, on processors that have AVX2.
__attribute__((target("avx2"))) const uint8_t* scanAvx2(
    const uint8_t* p, const uint8_t* end, size_t lastOffset, uint8_t first,
    uint8_t last, uint64_t* mask) {
  const __m256i firsts = _mm256_set1_epi8(static_cast<char>(first));
  const __m256i lasts = _mm256_set1_epi8(static_cast<char>(last));
  for (; end - p >= 64; p += 64) {
    const __m256i* at = reinterpret_cast<const __m256i*>(p);
    const __m256i* tail = reinterpret_cast<const __m256i*>(p + lastOffset);
    __m256i low = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(at), firsts),
                                   _mm256_cmpeq_epi8(_mm256_loadu_si256(tail), lasts));
    __m256i high =
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(at + 1), firsts),
                         _mm256_cmpeq_epi8(_mm256_loadu_si256(tail + 1), lasts));
    __m256i any = _mm256_or_si256(low, high);
    if (!_mm256_testz_si256(any, any)) {
      *mask = static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
              static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high)))
                  << 32;
      return p;
    }
  }
  *mask = 0;
  return p;
}
#endif

BlockScan widestScan() {
#if defined(TESVO_AVX2_SCAN)
  // Also right when called before the C library's constructors.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return scanAvx2;
#endif
  return scanSse2;
}

// Chosen once, for the processor the run is on.
std::atomic<BlockScan> blockScan{widestScan()};
#endif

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
  for (;; p += 64) {
    uint64_t mask = 0;
    p = blockScan.load(std::memory_order_relaxed)(p, end, lastOffset, pattern.first,
                                                  pattern.last, &mask);
    if (mask == 0) break;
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

// kRecord: the positions are wanted; an instance of its own keeps the test
// out of the copy loop when they are not.
template <bool kWholeWord, bool kRecord>
bool replaceIn(const uint8_t* input, OutputBuffer& outputBuffer,
               uint32_t byteCount, const Pattern& pattern,
               const RunSettings& settings, std::vector<uint32_t>* positions) {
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
  if (kRecord) positions->reserve(positions->size() + count);
  auto replaceAt = [&](const uint8_t* q) {
    if (kRecord) positions->push_back(static_cast<uint32_t>(q - input));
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
                 uint32_t byteCount, const RunSettings& settings,
                 std::vector<uint32_t>* positions) {
  Pattern pattern;
  pattern.text = reinterpret_cast<const uint8_t*>(settings.fromText);
  pattern.length = static_cast<size_t>(settings.fromLength);
  pattern.first = pattern.text[0];
  pattern.last = pattern.text[pattern.length - 1];
  const bool word = settings.wordSearch != 0;
  if (positions != nullptr) {
    return word ? replaceIn<true, true>(input, outputBuffer, byteCount, pattern, settings,
                                        positions)
                : replaceIn<false, true>(input, outputBuffer, byteCount, pattern, settings,
                                         positions);
  }
  return word ? replaceIn<true, false>(input, outputBuffer, byteCount, pattern, settings,
                                       nullptr)
              : replaceIn<false, false>(input, outputBuffer, byteCount, pattern, settings,
                                        nullptr);
}

void useNarrowScan(bool narrow) {
#if defined(__SSE2__)
  blockScan = narrow ? scanSse2 : widestScan();
#else
  (void)narrow;
#endif
}

bool replaceText(const uint8_t* input, OutputBuffer& outputBuffer,
                 uint32_t byteCount) {
  return replaceText(input, outputBuffer, byteCount, runSettings);
}

}  // namespace tesvo
