#include "replace.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__GNUC__) && \
    (defined(__x86_64__) || defined(__i386__))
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

// The compiled form of a table.  Every scan but the single one asks
// longestAt() at its candidate positions: the FROMs are kept in buckets by
// their first four bytes (two for FROMs of two or three bytes, one for
// those of one), each bucket longest first, so that the first acceptable
// member of the first bucket that has one is the longest acceptable FROM.
struct CompiledTable {
  std::vector<Pair> pairs;
  std::vector<std::string> rowNames;
  bool wordSearch = true;
  size_t longest = 0;
  // The scan it gets, settled when it is compiled, and whether its block
  // scans take 16 bytes at a time even where the processor has wider ones.
  ScanKind scan = ScanKind::kBySize;
  bool narrow = false;

  struct Bucket {
    uint32_t key = 0;
    uint32_t begin = 0;
    uint32_t count = 0;  // 0: a free slot
  };
  struct Buckets {
    std::vector<Bucket> slots;  // a power of two, open addressing
    uint32_t shift = 32;
    // Bucket by bucket, each with what is tested before its pair is read:
    // its length, and its next eight bytes after the key (zeros past its
    // end) with the mask of those it has.
    struct Member {
      uint64_t next;
      uint64_t mask;
      uint32_t pair;
      uint32_t length;
    };
    std::vector<Member> members;
    bool empty() const { return members.empty(); }
  };
  Buckets byFour;  // FROMs of four bytes or more
  Buckets byTwo;   // FROMs of two or three bytes
  int32_t byOne[256];
  // Whether a FROM of two or three bytes begins with the two bytes i.
  std::vector<uint64_t> twoByteStarts = std::vector<uint64_t>(65536 / 64, 0);
  // Bit fourByteBit() of the first four bytes of each longer FROM.
  std::vector<uint64_t> fourByteStarts;

  // The block filter: each FROM's first byte and the byte at its end.
  struct Probe {
    uint8_t first;
    uint8_t last;
    uint32_t lastOffset;
  };
  std::vector<Probe> probes;
  bool probesComplete = true;  // false: more than kProbeKept of them

  // The scan by identifiers (whole words, every FROM an identifier): a
  // FROM can then only match a whole identifier of the text, so each is
  // looked up once, by its hash.
  bool allIdentifiers = true;
  size_t shortest = SIZE_MAX;
  struct Word {
    uint64_t hash = 0;
    uint32_t pairPlusOne = 0;  // 0: a free slot
  };
  std::vector<Word> words;  // a power of two, open addressing
  uint32_t wordShift = 64;
  // Bit wordKey() set for every FROM: most identifiers of a text end
  // there, in a block that stays in the first-level cache.
  std::vector<uint64_t> wordFilter;
  // And bit (hash >> 46) of each FROM's hash: few of the words the first
  // filter lets through need the table itself, far larger.
  std::vector<uint64_t> wordBloom;
};

namespace {

inline uint64_t load64(const uint8_t* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

inline uint32_t load32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

inline uint32_t load16(const uint8_t* p) {
  uint16_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

inline uint32_t slotOf(uint32_t key, uint32_t shift) {
  return static_cast<uint32_t>((key * 0x9E3779B1u) >> shift);
}

// Fills `buckets` with the pairs `members` (of FROMs at least `keyLength`
// bytes long), keyed by their first `keyLength` bytes.
void buildBuckets(const std::vector<Pair>& pairs, std::vector<uint32_t> members,
                  size_t keyLength, CompiledTable::Buckets* buckets) {
  if (members.empty()) return;
  auto keyOf = [&](uint32_t i) {
    const uint8_t* from =
        reinterpret_cast<const uint8_t*>(pairs[i].from.data());
    return keyLength == 4 ? load32(from) : load16(from);
  };
  std::sort(members.begin(), members.end(), [&](uint32_t a, uint32_t b) {
    const uint32_t ka = keyOf(a);
    const uint32_t kb = keyOf(b);
    if (ka != kb) return ka < kb;
    return pairs[a].from.size() > pairs[b].from.size();
  });
  size_t distinct = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i == 0 || keyOf(members[i]) != keyOf(members[i - 1])) ++distinct;
  }
  uint32_t bits = 4;
  while ((size_t{1} << bits) < 2 * distinct) ++bits;
  buckets->slots.assign(size_t{1} << bits, CompiledTable::Bucket());
  buckets->shift = 32 - bits;
  const uint32_t mask = (uint32_t{1} << bits) - 1;
  for (size_t i = 0; i < members.size();) {
    const uint32_t key = keyOf(members[i]);
    size_t j = i;
    while (j < members.size() && keyOf(members[j]) == key) ++j;
    uint32_t slot = slotOf(key, buckets->shift);
    while (buckets->slots[slot].count != 0) slot = (slot + 1) & mask;
    buckets->slots[slot].key = key;
    buckets->slots[slot].begin = static_cast<uint32_t>(i);
    buckets->slots[slot].count = static_cast<uint32_t>(j - i);
    i = j;
  }
  for (uint32_t member : members) {
    const std::string& from = pairs[member].from;
    const size_t more = std::min<size_t>(from.size() - keyLength, 8);
    uint64_t next = 0;
    std::memcpy(&next, from.data() + keyLength, more);
    buckets->members.push_back(CompiledTable::Buckets::Member{
        next, more == 0 ? 0 : ~uint64_t{0} >> (64 - 8 * more), member,
        static_cast<uint32_t>(from.size())});
  }
}

// The longest acceptable FROM of the bucket for `key` at q, or -1.  The
// first `keyLength` bytes are known to match.
template <bool kWholeWord>
inline int64_t longestIn(const CompiledTable& table,
                         const CompiledTable::Buckets& buckets, uint32_t key,
                         size_t keyLength, const uint8_t* q, size_t remaining) {
  const uint32_t mask = static_cast<uint32_t>(buckets.slots.size() - 1);
  for (uint32_t slot = slotOf(key, buckets.shift);; slot = (slot + 1) & mask) {
    const CompiledTable::Bucket& bucket = buckets.slots[slot];
    if (bucket.count == 0) return -1;
    if (bucket.key != key) continue;
    // Eight bytes past the key are content or guard zeros.
    const bool nextReadable = remaining >= keyLength + 8;
    const uint64_t next = nextReadable ? load64(q + keyLength) : 0;
    for (uint32_t k = bucket.begin; k < bucket.begin + bucket.count; ++k) {
      const CompiledTable::Buckets::Member& member = buckets.members[k];
      const size_t length = member.length;
      if (length > remaining) continue;
      if (kWholeWord && delimiterTable[q[length]] == 0) continue;
      if (nextReadable) {
        if ((next & member.mask) != member.next) continue;
        if (length <= keyLength + 8) return member.pair;
      }
      const std::string& from = table.pairs[member.pair].from;
      if (std::memcmp(q + keyLength, from.data() + keyLength,
                      length - keyLength) == 0) {
        return member.pair;
      }
    }
    return -1;
  }
}

// The pair of the longest FROM acceptable at q (before `end`), or -1.
template <bool kWholeWord>
inline int64_t longestAt(const CompiledTable& table, const uint8_t* q,
                         const uint8_t* end) {
  if (kWholeWord && delimiterTable[q[-1]] == 0) return -1;
  const size_t remaining = static_cast<size_t>(end - q);
  if (remaining >= 4 && !table.byFour.empty()) {
    int64_t found =
        longestIn<kWholeWord>(table, table.byFour, load32(q), 4, q, remaining);
    if (found >= 0) return found;
  }
  if (remaining >= 2 && !table.byTwo.empty()) {
    int64_t found =
        longestIn<kWholeWord>(table, table.byTwo, load16(q), 2, q, remaining);
    if (found >= 0) return found;
  }
  const int32_t one = table.byOne[*q];
  if (one >= 0 && (!kWholeWord || delimiterTable[q[1]] == 1)) return one;
  return -1;
}

constexpr unsigned kFourByteBits = 18;

inline uint32_t fourByteBit(uint32_t four) {
  return (four * 0x9E3779B1u) >> (32 - kFourByteBits);
}

// Whether a FROM could begin at p: a cheap test before longestAt().  The
// four bytes read are content or guard zeros, as a FROM of four bytes or
// more is in the table when they are read.
inline bool mayStartAt(const CompiledTable& table, const uint8_t* p) {
  if (table.byOne[*p] >= 0) return true;
  const uint32_t two = load16(p);
  if (((table.twoByteStarts[two >> 6] >> (two & 63)) & 1) != 0) return true;
  if (table.fourByteStarts.empty()) return false;
  const uint32_t bit = fourByteBit(load32(p));
  return ((table.fourByteStarts[bit >> 6] >> (bit & 63)) & 1) != 0;
}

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
  if (kWholeWord &&
      (delimiterTable[p[-1]] == 0 || delimiterTable[p[pattern.length]] == 0)) {
    return false;
  }
  // The pattern's last byte is not zero (a FROM that ends in one takes
  // another scan), so a candidate running into the guard zeros fails.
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
      __m128i head =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      __m128i tail = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(p + lastOffset + 16 * i));
      __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(head, firsts),
                                  _mm_cmpeq_epi8(tail, lasts));
      found |=
          static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit)))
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

// As scanSse2, for the probes of a table: a candidate is a position where
// any one of them holds.
using MultiScan = const uint8_t* (*)(const uint8_t* p, const uint8_t* end,
                                     const CompiledTable::Probe* probes,
                                     size_t count, uint64_t* mask);

const uint8_t* multiScanSse2(const uint8_t* p, const uint8_t* end,
                             const CompiledTable::Probe* probes, size_t count,
                             uint64_t* mask) {
  for (; end - p >= 64; p += 64) {
    __m128i heads[4];
    __m128i hits[4];
    for (int i = 0; i < 4; ++i) {
      heads[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      hits[i] = _mm_setzero_si128();
    }
    for (size_t k = 0; k < count; ++k) {
      const __m128i firsts = _mm_set1_epi8(static_cast<char>(probes[k].first));
      const __m128i lasts = _mm_set1_epi8(static_cast<char>(probes[k].last));
      const uint8_t* tail = p + probes[k].lastOffset;
      for (int i = 0; i < 4; ++i) {
        const __m128i at =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail + 16 * i));
        hits[i] = _mm_or_si128(hits[i],
                               _mm_and_si128(_mm_cmpeq_epi8(heads[i], firsts),
                                             _mm_cmpeq_epi8(at, lasts)));
      }
    }
    const __m128i any = _mm_or_si128(_mm_or_si128(hits[0], hits[1]),
                                     _mm_or_si128(hits[2], hits[3]));
    if (_mm_movemask_epi8(any) == 0) continue;
    uint64_t found = 0;
    for (int i = 0; i < 4; ++i) {
      found |= static_cast<uint64_t>(
                   static_cast<uint32_t>(_mm_movemask_epi8(hits[i])))
               << (16 * i);
    }
    *mask = found;
    return p;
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
    __m256i low =
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(at), firsts),
                         _mm256_cmpeq_epi8(_mm256_loadu_si256(tail), lasts));
    __m256i high = _mm256_and_si256(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(at + 1), firsts),
        _mm256_cmpeq_epi8(_mm256_loadu_si256(tail + 1), lasts));
    __m256i any = _mm256_or_si256(low, high);
    if (!_mm256_testz_si256(any, any)) {
      *mask = static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
              static_cast<uint64_t>(
                  static_cast<uint32_t>(_mm256_movemask_epi8(high)))
                  << 32;
      return p;
    }
  }
  *mask = 0;
  return p;
}

__attribute__((target("avx2"))) const uint8_t* multiScanAvx2(
    const uint8_t* p, const uint8_t* end, const CompiledTable::Probe* probes,
    size_t count, uint64_t* mask) {
  for (; end - p >= 64; p += 64) {
    const __m256i* at = reinterpret_cast<const __m256i*>(p);
    const __m256i headLow = _mm256_loadu_si256(at);
    const __m256i headHigh = _mm256_loadu_si256(at + 1);
    __m256i low = _mm256_setzero_si256();
    __m256i high = _mm256_setzero_si256();
    for (size_t k = 0; k < count; ++k) {
      const __m256i firsts =
          _mm256_set1_epi8(static_cast<char>(probes[k].first));
      const __m256i lasts = _mm256_set1_epi8(static_cast<char>(probes[k].last));
      const __m256i* tail =
          reinterpret_cast<const __m256i*>(p + probes[k].lastOffset);
      low = _mm256_or_si256(
          low,
          _mm256_and_si256(_mm256_cmpeq_epi8(headLow, firsts),
                           _mm256_cmpeq_epi8(_mm256_loadu_si256(tail), lasts)));
      high = _mm256_or_si256(
          high, _mm256_and_si256(
                    _mm256_cmpeq_epi8(headHigh, firsts),
                    _mm256_cmpeq_epi8(_mm256_loadu_si256(tail + 1), lasts)));
    }
    __m256i any = _mm256_or_si256(low, high);
    if (!_mm256_testz_si256(any, any)) {
      *mask = static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
              static_cast<uint64_t>(
                  static_cast<uint32_t>(_mm256_movemask_epi8(high)))
                  << 32;
      return p;
    }
  }
  *mask = 0;
  return p;
}
#endif

bool hasAvx2() {
#if defined(TESVO_AVX2_SCAN)
  // Also right when called before the C library's constructors.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

BlockScan widestScan() {
#if defined(TESVO_AVX2_SCAN)
  if (hasAvx2()) return scanAvx2;
#endif
  return scanSse2;
}

MultiScan widestMultiScan() {
#if defined(TESVO_AVX2_SCAN)
  if (hasAvx2()) return multiScanAvx2;
#endif
  return multiScanSse2;
}

// The widest ones are chosen once, for the processor the run is on.
BlockScan blockScanFor(bool narrow) {
  static const BlockScan widest = widestScan();
  return narrow ? scanSse2 : widest;
}

MultiScan multiScanFor(bool narrow) {
  static const MultiScan widest = widestMultiScan();
  return narrow ? multiScanSse2 : widest;
}
#endif

// Tables of up to this many probes get the block filter (measured with
// replace_bench): more probes cost more per block than the hashed scan
// costs per position, or, where every FROM is an identifier in whole-word
// mode, than the scan by identifiers, whose cost hardly depends on the
// table.  The 16-byte blocks cost about twice the 32-byte ones.
struct ProbeLimits {
  size_t any;
  size_t words;
};
constexpr ProbeLimits kWideLimits{64, 24};
constexpr ProbeLimits kNarrowLimits{32, 10};
bool narrowBlocks(bool narrow) {
#if defined(__SSE2__)
  static const bool onlyNarrow = !hasAvx2();
  return narrow || onlyNarrow;
#else
  (void)narrow;
  return true;
#endif
}
// Probes kept for a test that forces the block filter.
constexpr size_t kProbeKept = 256;

// Calls onOccurrence(q) for every accepted occurrence q in [p, end), left
// to right, skipping those that overlap the one before, until it returns
// false.  Candidates are the positions whose byte is the pattern's first
// and whose byte length - 1 further on is its last; the search reads at
// most length - 1 bytes behind `end`, which the guard zeros cover.
template <bool kWholeWord, typename OnOccurrence>
void forEachOccurrence(const uint8_t* p, const uint8_t* end,
                       const Pattern& pattern, bool narrow,
                       OnOccurrence onOccurrence) {
  const size_t lastOffset = pattern.length - 1;
  const uint8_t* resume = p;  // candidates before this overlap an occurrence
#if defined(__SSE2__)
  const BlockScan scan = blockScanFor(narrow);
  for (;; p += 64) {
    uint64_t mask = 0;
    p = scan(p, end, lastOffset, pattern.first, pattern.last, &mask);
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
#else
  (void)narrow;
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

// The scan of a table of one.  kRecord: the occurrences are wanted; an
// instance of its own keeps the test out of the copy loop when they are
// not.
template <bool kWholeWord, bool kRecord>
bool replaceOne(const uint8_t* input, OutputBuffer& outputBuffer,
                uint32_t byteCount, const Pattern& pattern,
                const std::string& toText, bool narrow,
                std::vector<Occurrence>* occurrences) {
  const uint8_t* const end = input + byteCount;
  const uint8_t* const to = reinterpret_cast<const uint8_t*>(toText.data());
  const size_t toLength = toText.size();
  const size_t fromLength = pattern.length;

  // Count (and remember the first few) before anything is copied: most
  // files have no occurrence and get no copy at all, and the others get
  // storage of their final size in one allocation instead of a step at a
  // time with a full copy each.
  const uint8_t* remembered[kRemembered];
  uint64_t count = 0;
  const bool grows = toLength > fromLength;
  // A growing output needs the full count, and so do the occurrences
  // kept: their storage is counted, and taken, before the copy.
  const bool fullCount = grows || kRecord;
  forEachOccurrence<kWholeWord>(input, end, pattern, narrow,
                                [&](const uint8_t* q) {
                                  if (count < kRemembered)
                                    remembered[count] = q;
                                  ++count;
                                  return fullCount || count <= kRemembered;
                                });
  if (count == 0) {
    outputBuffer.release();
    return false;
  }
  if (grows) {
    outputBuffer.resetToHold(byteCount,
                             byteCount + count * (toLength - fromLength));
  } else {
    outputBuffer.reset(byteCount);
  }
  if (outputBuffer.failed()) return true;

  // The storage holds the whole result, so the copy needs no checks.
  uint8_t* out = outputBuffer.cursor;
  const uint8_t* copied = input;
  if (kRecord) {
    if (!outputBuffer.countBeside(uint64_t{count} * sizeof(Occurrence)))
      return true;
    occurrences->reserve(occurrences->size() + count);
  }
  auto replaceAt = [&](const uint8_t* q) {
    if (kRecord) {
      occurrences->push_back(Occurrence{static_cast<uint32_t>(q - input),
                                        static_cast<uint32_t>(fromLength), 0});
    }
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
    forEachOccurrence<kWholeWord>(copied, end, pattern, narrow, replaceAt);
  }
  size_t rest = static_cast<size_t>(end - copied);
  std::memcpy(out, copied, rest);
  out += rest;
  outputBuffer.cursor = out;
  return true;
}

// The occurrences a table's scan finds.  Their storage grows by doubling,
// each step counted first, beside the new content, by the buffer that will
// receive it (where there is one): a scan that finds millions holds no
// storage that the run's budget has not seen.
class FoundList {
 public:
  FoundList(std::vector<Occurrence>* list, OutputBuffer* counter)
      : list_(list), counter_(counter) {}
  void push_back(const Occurrence& occurrence) {
    if (list_->size() == list_->capacity() && !grow()) return;
    list_->push_back(occurrence);
  }
  // The storage was refused (the buffer failed): the list is incomplete.
  bool refused() const { return refused_; }

 private:
  bool grow() {
    if (refused_) return false;
    if (counter_ == nullptr) return true;
    constexpr size_t kFirstStep = 256;
    const size_t old = list_->capacity();
    const size_t grown = old + std::max(old, kFirstStep);
    // The old and the new storage are both held while the list moves.
    if (!counter_->countBeside(uint64_t{grown} * sizeof(Occurrence))) {
      refused_ = true;
      return false;
    }
    list_->reserve(grown);
    counter_->uncountBeside(uint64_t{old} * sizeof(Occurrence));
    return true;
  }

  std::vector<Occurrence>* list_;
  OutputBuffer* counter_;
  bool refused_ = false;
};

// Appends to `found` the occurrences of the table in [p, end), testing
// every position that mayStartAt() lets through from p on.
template <bool kWholeWord>
const uint8_t* findEach(const CompiledTable& table, const uint8_t* input,
                        const uint8_t* p, const uint8_t* end,
                        FoundList* found) {
  while (p < end) {
    if ((!kWholeWord || delimiterTable[p[-1]] == 1) && mayStartAt(table, p)) {
      const int64_t index = longestAt<kWholeWord>(table, p, end);
      if (index >= 0) {
        const uint32_t length = static_cast<uint32_t>(
            table.pairs[static_cast<size_t>(index)].from.size());
        found->push_back(Occurrence{static_cast<uint32_t>(p - input), length,
                                    static_cast<uint32_t>(index)});
        p += length;
        continue;
      }
    }
    ++p;
  }
  return p;
}

// The same with the block filter in front, where 64 positions remain.
template <bool kWholeWord>
void findFiltered(const CompiledTable& table, const uint8_t* input,
                  const uint8_t* end, FoundList* found) {
  const uint8_t* p = input;
#if defined(__SSE2__)
  const uint8_t* resume = p;
  const MultiScan scan = multiScanFor(table.narrow);
  for (;; p += 64) {
    uint64_t mask = 0;
    p = scan(p, end, table.probes.data(), table.probes.size(), &mask);
    if (mask == 0) break;
    while (mask != 0) {
      const uint8_t* q = p + __builtin_ctzll(mask);
      mask &= mask - 1;
      if (q < resume) continue;
      const int64_t index = longestAt<kWholeWord>(table, q, end);
      if (index < 0) continue;
      const uint32_t length = static_cast<uint32_t>(
          table.pairs[static_cast<size_t>(index)].from.size());
      found->push_back(Occurrence{static_cast<uint32_t>(q - input), length,
                                  static_cast<uint32_t>(index)});
      resume = q + length;
    }
  }
  if (p < resume) p = resume;
#endif
  findEach<kWholeWord>(table, input, p, end, found);
}

// The hash of the `length` bytes at p, reading nothing before p nor past
// `end`.
inline uint64_t hashBytes(const uint8_t* p, size_t length, const uint8_t* end) {
  uint64_t hash = length * 0x9E3779B97F4A7C15ull;
  for (; length >= 8; p += 8, length -= 8) {
    hash = (hash ^ load64(p)) * 0xff51afd7ed558ccdull;
    hash ^= hash >> 29;
  }
  if (length > 0) {
    uint64_t tail = 0;
    if (end - p >= 8) {
      tail = load64(p) & (~uint64_t{0} >> (64 - 8 * length));
    } else {
      std::memcpy(&tail, p, length);
    }
    hash = (hash ^ tail) * 0xff51afd7ed558ccdull;
  }
  hash ^= hash >> 32;
  return hash;
}

constexpr unsigned kBloomShift = 64 - 18;

// A word's key in the filter: bits of its first and last bytes and of its
// length, which take no hashing.
inline uint32_t wordKey(const uint8_t* s, size_t length) {
  return (static_cast<uint32_t>(s[0] & 63) << 10) |
         (static_cast<uint32_t>(s[length - 1] & 63) << 4) |
         static_cast<uint32_t>(length & 15);
}

// The pair whose FROM is the identifier [s, s + length), or -1.
int64_t wordPair(const CompiledTable& table, const uint8_t* s, size_t length,
                 const uint8_t* end) {
  const uint64_t hash = hashBytes(s, length, end);
  const uint64_t bit = hash >> kBloomShift;
  if (((table.wordBloom[bit >> 6] >> (bit & 63)) & 1) == 0) return -1;
  const size_t mask = table.words.size() - 1;
  for (size_t slot = static_cast<size_t>((hash * 0xc4ceb9fe1a85ec53ull) >>
                                         table.wordShift);
       ; slot = (slot + 1) & mask) {
    const CompiledTable::Word& word = table.words[slot];
    if (word.pairPlusOne == 0) return -1;
    if (word.hash != hash) continue;
    const std::string& from = table.pairs[word.pairPlusOne - 1].from;
    if (from.size() == length && std::memcmp(from.data(), s, length) == 0) {
      return word.pairPlusOne - 1;
    }
  }
}

#if defined(__SSE2__)
// One bit for each of the 64 bytes from p: whether it is an identifier
// byte ("$", "0"-"9", "@", "A"-"Z", "_", "a"-"z").
using IdentifierMask = uint64_t (*)(const uint8_t* p);

inline __m128i inRange128(__m128i bytes, char low, char count) {
  const __m128i shifted = _mm_sub_epi8(bytes, _mm_set1_epi8(low));
  return _mm_cmpeq_epi8(
      _mm_min_epu8(shifted, _mm_set1_epi8(static_cast<char>(count - 1))),
      shifted);
}

uint64_t identifiersSse2(const uint8_t* p) {
  uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    __m128i hit =
        _mm_or_si128(inRange128(b, 0x40, 27), inRange128(b, 0x61, 26));
    hit = _mm_or_si128(hit, inRange128(b, 0x30, 10));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(b, _mm_set1_epi8(0x24)));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(b, _mm_set1_epi8(0x5f)));
    mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit)))
            << (16 * i);
  }
  return mask;
}

#if defined(TESVO_AVX2_SCAN)
__attribute__((target("avx2"))) inline __m256i inRange256(__m256i bytes,
                                                          char low,
                                                          char count) {
  const __m256i shifted = _mm256_sub_epi8(bytes, _mm256_set1_epi8(low));
  return _mm256_cmpeq_epi8(
      _mm256_min_epu8(shifted, _mm256_set1_epi8(static_cast<char>(count - 1))),
      shifted);
}

__attribute__((target("avx2"))) uint64_t identifiersAvx2(const uint8_t* p) {
  uint64_t mask = 0;
  for (int i = 0; i < 2; ++i) {
    const __m256i b =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    __m256i hit =
        _mm256_or_si256(inRange256(b, 0x40, 27), inRange256(b, 0x61, 26));
    hit = _mm256_or_si256(hit, inRange256(b, 0x30, 10));
    hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(b, _mm256_set1_epi8(0x24)));
    hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(b, _mm256_set1_epi8(0x5f)));
    mask |=
        static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hit)))
        << (32 * i);
  }
  return mask;
}
#endif

IdentifierMask widestIdentifiers() {
#if defined(TESVO_AVX2_SCAN)
  if (hasAvx2()) return identifiersAvx2;
#endif
  return identifiersSse2;
}

IdentifierMask identifierMaskFor(bool narrow) {
  static const IdentifierMask widest = widestIdentifiers();
  return narrow ? identifiersSse2 : widest;
}
#endif

// Looks up every identifier of [input, end) as a whole; `input` begins
// after a delimiter (the guard zero) and the guard zeros end the last.
void findWords(const CompiledTable& table, const uint8_t* input,
               const uint8_t* end, FoundList* found) {
  const size_t shortest = table.shortest;
  const size_t span = table.longest - table.shortest;
  const uint64_t* filter = table.wordFilter.data();
  // The identifier [s, e): most are refused by length or by the filter,
  // with no branch that is hard to predict.
  auto lookUp = [&](const uint8_t* s, const uint8_t* e) {
    const size_t length = static_cast<size_t>(e - s);
    if (length - shortest > span) return;
    const uint32_t key = wordKey(s, length);
    if (((filter[key >> 6] >> (key & 63)) & 1) == 0) return;
    const int64_t index = wordPair(table, s, length, end);
    if (index >= 0) {
      found->push_back(Occurrence{static_cast<uint32_t>(s - input),
                                  static_cast<uint32_t>(length),
                                  static_cast<uint32_t>(index)});
    }
  };
  const uint8_t* p = input;
#if defined(__SSE2__)
  const IdentifierMask identifiers = identifierMaskFor(table.narrow);
  uint64_t carry = 0;             // whether the byte before the block is one
  const uint8_t* open = nullptr;  // the start of an identifier not yet ended
  for (; end - p >= 64; p += 64) {
    const uint64_t inWord = identifiers(p);
    // p[64] is content or the first guard zero.
    const uint64_t next = delimiterTable[p[64]] == 0 ? 1 : 0;
    uint64_t starts = inWord & ~((inWord << 1) | carry);
    uint64_t lasts = inWord & ~((inWord >> 1) | (next << 63));
    carry = inWord >> 63;
    // The ends come in order: first the one of an identifier begun in an
    // earlier block, then one for each start.
    if (open != nullptr && lasts != 0) {
      lookUp(open, p + __builtin_ctzll(lasts) + 1);
      lasts &= lasts - 1;
      open = nullptr;
    }
    while (starts != 0) {
      const uint8_t* s = p + __builtin_ctzll(starts);
      starts &= starts - 1;
      if (lasts == 0) {
        open = s;
        break;
      }
      lookUp(s, p + __builtin_ctzll(lasts) + 1);
      lasts &= lasts - 1;
    }
  }
  if (open != nullptr) {
    const uint8_t* e = p;
    while (e < end && delimiterTable[*e] == 0) ++e;
    lookUp(open, e);
    p = e;
  }
#endif
  for (; p < end; ++p) {
    if (delimiterTable[*p] != 0 || delimiterTable[p[-1]] == 0) continue;
    const uint8_t* e = p + 1;
    while (e < end && delimiterTable[*e] == 0) ++e;
    lookUp(p, e);
    p = e;
  }
}

// Builds the new content from the occurrences `found` (ascending).
bool replaceFound(const CompiledTable& table, const uint8_t* input,
                  OutputBuffer& outputBuffer, uint32_t byteCount,
                  const Occurrence* found, size_t count) {
  if (count == 0) {
    outputBuffer.release();
    return false;
  }
  uint64_t newSize = byteCount;
  for (size_t i = 0; i < count; ++i) {
    const Pair& pair = table.pairs[found[i].pair];
    newSize += pair.to.size();
    newSize -= pair.from.size();
  }
  if (newSize > byteCount) {
    outputBuffer.resetToHold(byteCount, newSize);
  } else {
    outputBuffer.reset(byteCount);
  }
  if (outputBuffer.failed()) return true;
  uint8_t* out = outputBuffer.cursor;
  const uint8_t* copied = input;
  for (size_t i = 0; i < count; ++i) {
    const Pair& pair = table.pairs[found[i].pair];
    const uint8_t* q = input + found[i].position;
    const size_t unchanged = static_cast<size_t>(q - copied);
    std::memcpy(out, copied, unchanged);
    out += unchanged;
    if (!pair.to.empty()) std::memcpy(out, pair.to.data(), pair.to.size());
    out += pair.to.size();
    copied = q + pair.from.size();
  }
  const size_t rest = static_cast<size_t>(input + byteCount - copied);
  std::memcpy(out, copied, rest);
  out += rest;
  outputBuffer.cursor = out;
  return true;
}

// The scan the table gets: the one asked for where it can serve.
ScanKind scanFor(const CompiledTable& table, ScanKind forced) {
  // The single scan relies on the guard zeros to stop a candidate at the
  // end, which a FROM that ends in a zero byte would match.
  const bool single =
      table.pairs.size() == 1 && table.pairs[0].from.back() != '\0';
  const bool byWords = table.wordSearch && table.allIdentifiers;
  if ((forced == ScanKind::kSingle && single) ||
      (forced == ScanKind::kFiltered && table.probesComplete) ||
      (forced == ScanKind::kWords && byWords) || forced == ScanKind::kHashed) {
    return forced;
  }
  if (single) return ScanKind::kSingle;
  const ProbeLimits limits =
      narrowBlocks(table.narrow) ? kNarrowLimits : kWideLimits;
  const size_t limit = byWords ? limits.words : limits.any;
  if (table.probesComplete && table.probes.size() <= limit)
    return ScanKind::kFiltered;
  return byWords ? ScanKind::kWords : ScanKind::kHashed;
}

Pattern patternOf(const Pair& pair) {
  Pattern pattern;
  pattern.text = reinterpret_cast<const uint8_t*>(pair.from.data());
  pattern.length = pair.from.size();
  pattern.first = pattern.text[0];
  pattern.last = pattern.text[pattern.length - 1];
  return pattern;
}

// Appends to `found` the occurrences of a table of several pairs in
// [input, end), by the scan `kind`.
void findAll(const CompiledTable& table, ScanKind kind, const uint8_t* input,
             const uint8_t* end, FoundList* found) {
  const bool word = table.wordSearch;
  if (kind == ScanKind::kWords) {
    findWords(table, input, end, found);
  } else if (kind == ScanKind::kFiltered) {
    if (word) {
      findFiltered<true>(table, input, end, found);
    } else {
      findFiltered<false>(table, input, end, found);
    }
  } else if (word) {
    findEach<true>(table, input, input, end, found);
  } else {
    findEach<false>(table, input, input, end, found);
  }
}

}  // namespace

PairTable::PairTable() = default;

PairTable::PairTable(std::vector<Pair> pairs, std::vector<std::string> rowNames,
                     bool wordSearch, ScanChoice scan) {
  auto table = std::make_shared<CompiledTable>();
  table->pairs = std::move(pairs);
  table->rowNames = std::move(rowNames);
  table->wordSearch = wordSearch;
  table->narrow = scan.narrow;
  std::fill(std::begin(table->byOne), std::end(table->byOne), -1);
  std::vector<uint32_t> four;
  std::vector<uint32_t> two;
  for (size_t i = 0; i < table->pairs.size(); ++i) {
    const std::string& from = table->pairs[i].from;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(from.data());
    table->longest = std::max(table->longest, from.size());
    const uint32_t index = static_cast<uint32_t>(i);
    if (from.size() == 1) {
      table->byOne[bytes[0]] = static_cast<int32_t>(index);
    } else {
      if (from.size() >= 4) {
        if (table->fourByteStarts.empty()) {
          table->fourByteStarts.assign((size_t{1} << kFourByteBits) / 64, 0);
        }
        const uint32_t bit = fourByteBit(load32(bytes));
        table->fourByteStarts[bit >> 6] |= uint64_t{1} << (bit & 63);
        four.push_back(index);
      } else {
        const uint32_t start = load16(bytes);
        table->twoByteStarts[start >> 6] |= uint64_t{1} << (start & 63);
        two.push_back(index);
      }
    }
    const CompiledTable::Probe probe{bytes[0], bytes[from.size() - 1],
                                     static_cast<uint32_t>(from.size() - 1)};
    bool known = false;
    for (const CompiledTable::Probe& other : table->probes) {
      known =
          known || (other.first == probe.first && other.last == probe.last &&
                    other.lastOffset == probe.lastOffset);
    }
    // Far past the limit the block filter is not used: no need to keep more.
    if (!known) {
      if (table->probes.size() < kProbeKept) {
        table->probes.push_back(probe);
      } else {
        table->probesComplete = false;
      }
    }
  }
  for (const Pair& pair : table->pairs) {
    table->shortest = std::min(table->shortest, pair.from.size());
    for (char c : pair.from) {
      table->allIdentifiers =
          table->allIdentifiers && delimiterTable[static_cast<uint8_t>(c)] == 0;
    }
  }
  if (table->wordSearch && table->allIdentifiers) {
    uint32_t bits = 4;
    while ((size_t{1} << bits) < 2 * table->pairs.size()) ++bits;
    table->words.assign(size_t{1} << bits, CompiledTable::Word());
    table->wordShift = 64 - bits;
    table->wordFilter.assign(65536 / 64, 0);
    table->wordBloom.assign((size_t{1} << (64 - kBloomShift)) / 64, 0);
    const size_t mask = table->words.size() - 1;
    for (size_t i = 0; i < table->pairs.size(); ++i) {
      const std::string& from = table->pairs[i].from;
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(from.data());
      const uint64_t hash = hashBytes(bytes, from.size(), bytes + from.size());
      const uint32_t key = wordKey(bytes, from.size());
      table->wordFilter[key >> 6] |= uint64_t{1} << (key & 63);
      const uint64_t bit = hash >> kBloomShift;
      table->wordBloom[bit >> 6] |= uint64_t{1} << (bit & 63);
      size_t slot = static_cast<size_t>((hash * 0xc4ceb9fe1a85ec53ull) >>
                                        table->wordShift);
      while (table->words[slot].pairPlusOne != 0) slot = (slot + 1) & mask;
      table->words[slot].hash = hash;
      table->words[slot].pairPlusOne = static_cast<uint32_t>(i + 1);
    }
  }
  buildBuckets(table->pairs, std::move(four), 4, &table->byFour);
  buildBuckets(table->pairs, std::move(two), 2, &table->byTwo);
  if (!table->pairs.empty()) table->scan = scanFor(*table, scan.kind);
  compiled_ = std::move(table);
}

size_t PairTable::size() const {
  return compiled_ ? compiled_->pairs.size() : 0;
}
const Pair& PairTable::pair(size_t i) const { return compiled_->pairs[i]; }
size_t PairTable::rowCount() const {
  return compiled_ ? compiled_->rowNames.size() : 0;
}
const std::string& PairTable::rowName(size_t r) const {
  return compiled_->rowNames[r];
}
bool PairTable::wordSearch() const {
  return compiled_ ? compiled_->wordSearch : true;
}
size_t PairTable::longestFrom() const {
  return compiled_ ? compiled_->longest : 0;
}

PairTable onePair(const std::string& from, const std::string& to,
                  bool wordSearch, ScanChoice scan) {
  return PairTable({Pair{from, to, 0}}, {from}, wordSearch, scan);
}

bool replaceText(const uint8_t* input, OutputBuffer& outputBuffer,
                 uint32_t byteCount, const PairTable& pairTable,
                 std::vector<Occurrence>* occurrences,
                 std::vector<uint8_t>* foundPairs) {
  const CompiledTable* table = pairTable.compiled();
  if (table == nullptr || table->pairs.empty()) {
    outputBuffer.release();
    return false;
  }
  const bool word = table->wordSearch;
  const bool narrow = table->narrow;
  const ScanKind kind = table->scan;
  if (kind == ScanKind::kSingle) {
    const Pair& only = table->pairs[0];
    const Pattern pattern = patternOf(only);
    bool replaced;
    if (occurrences != nullptr) {
      replaced =
          word ? replaceOne<true, true>(input, outputBuffer, byteCount, pattern,
                                        only.to, narrow, occurrences)
               : replaceOne<false, true>(input, outputBuffer, byteCount,
                                         pattern, only.to, narrow, occurrences);
    } else {
      replaced =
          word ? replaceOne<true, false>(input, outputBuffer, byteCount,
                                         pattern, only.to, narrow, nullptr)
               : replaceOne<false, false>(input, outputBuffer, byteCount,
                                          pattern, only.to, narrow, nullptr);
    }
    if (replaced && foundPairs != nullptr) (*foundPairs)[0] = 1;
    return replaced;
  }

  std::vector<Occurrence> own;
  std::vector<Occurrence>* found = occurrences != nullptr ? occurrences : &own;
  const size_t before = found->size();
  FoundList list(found, &outputBuffer);
  findAll(*table, kind, input, input + byteCount, &list);
  // The buffer failed: a scan that found something, with no content.
  if (list.refused()) return true;
  if (foundPairs != nullptr) {
    for (size_t i = before; i < found->size(); ++i)
      (*foundPairs)[(*found)[i].pair] = 1;
  }
  const bool replaced =
      replaceFound(*table, input, outputBuffer, byteCount,
                   found->data() + before, found->size() - before);
  // A list of its own is let go here.
  if (found == &own)
    outputBuffer.uncountBeside(uint64_t{own.capacity()} * sizeof(Occurrence));
  return replaced;
}

bool hasOccurrence(const uint8_t* input, uint32_t byteCount,
                   const PairTable& pairTable) {
  const CompiledTable* table = pairTable.compiled();
  if (table == nullptr || table->pairs.empty()) return false;
  const ScanKind kind = table->scan;
  const uint8_t* const end = input + byteCount;
  if (kind == ScanKind::kSingle) {
    const Pattern pattern = patternOf(table->pairs[0]);
    bool found = false;
    auto first = [&](const uint8_t*) { return found = true, false; };
    if (table->wordSearch) {
      forEachOccurrence<true>(input, end, pattern, table->narrow, first);
    } else {
      forEachOccurrence<false>(input, end, pattern, table->narrow, first);
    }
    return found;
  }
  std::vector<Occurrence> found;
  FoundList list(&found, nullptr);
  findAll(*table, kind, input, end, &list);
  return !found.empty();
}

uint64_t countLineFeeds(const uint8_t* bytes, size_t size) {
  uint64_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen counters of a byte each, summed before any can pass 255.
  const __m128i feeds = _mm_set1_epi8('\n');
  while (size - i >= 16) {
    __m128i counters = _mm_setzero_si128();
    const size_t blocks = std::min<size_t>((size - i) / 16, 255);
    for (size_t b = 0; b < blocks; ++b, i += 16) {
      const __m128i at =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(at, feeds));
    }
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    count += static_cast<uint64_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; i < size; ++i) count += bytes[i] == '\n' ? 1 : 0;
  return count;
}

PairMatcher::PairMatcher(PairTable table) : table_(std::move(table)) {
  // Each occurrence takes at least the length of its FROM and adds the
  // difference: of the pairs that grow, no occurrence is shorter than the
  // shortest FROM or adds more than the most any of them adds.
  for (size_t i = 0; i < table_.size(); ++i) {
    const Pair& pair = table_.pair(i);
    if (pair.to.size() <= pair.from.size()) continue;
    shortestGrowing_ =
        shortestGrowing_ == 0
            ? pair.from.size()
            : std::min<uint64_t>(shortestGrowing_, pair.from.size());
    mostAdded_ =
        std::max<uint64_t>(mostAdded_, pair.to.size() - pair.from.size());
  }
}

size_t PairMatcher::carryOver() const {
  const size_t longest = table_.longestFrom();
  return longest == 0 ? 0 : longest - 1;
}

uint64_t PairMatcher::growthBound(uint64_t size) const {
  if (mostAdded_ == 0) return 0;
  return (size / shortestGrowing_ + 1) * mostAdded_;
}

Scan PairMatcher::next(Text& text, uint32_t from, Occurrence* match) const {
  const CompiledTable* table = table_.compiled();
  if (table == nullptr || table->pairs.empty() || from >= text.size)
    return Scan::kNone;
  const uint8_t* const start = text.bytes + from;
  const uint8_t* const end = text.bytes + text.size;
  if (table->scan == ScanKind::kSingle) {
    const Pattern pattern = patternOf(table->pairs[0]);
    const uint8_t* at = nullptr;
    auto first = [&](const uint8_t* q) { return at = q, false; };
    if (table->wordSearch) {
      forEachOccurrence<true>(start, end, pattern, table->narrow, first);
    } else {
      forEachOccurrence<false>(start, end, pattern, table->narrow, first);
    }
    if (at == nullptr) return Scan::kNone;
    *match = Occurrence{static_cast<uint32_t>(at - text.bytes),
                        static_cast<uint32_t>(pattern.length), 0};
    return Scan::kFound;
  }
  std::vector<Occurrence> found;
  FoundList list(&found, nullptr);
  findAll(*table, table->scan, start, end, &list);
  if (found.empty()) return Scan::kNone;
  *match = found.front();
  match->position += from;
  return Scan::kFound;
}

void PairMatcher::replacement(Text&, const Occurrence& match,
                              std::string* out) const {
  *out += table_.pair(match.pair).to;
}

Scan PairMatcher::replaceAll(Text& text, OutputBuffer& output,
                             std::vector<Occurrence>* occurrences,
                             std::vector<uint8_t>* foundRules) const {
  return replaceText(text.bytes, output, text.size, table_, occurrences,
                     foundRules)
             ? Scan::kFound
             : Scan::kNone;
}

Scan PairMatcher::mayMatch(Text& text) const {
  return hasOccurrence(text.bytes, text.size, table_) ? Scan::kFound
                                                      : Scan::kNone;
}

}  // namespace tesvo
