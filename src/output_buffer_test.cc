/*
 * Checks how the buffer sizes itself, grows, empties and fails, by comparing its public pointers,
 * capacity and content after short sequences of calls. Storage comes through countingHeap, whose
 * two globals let a test count allocations and pick the call from which they are refused. The
 * fixture puts both back before each test, but a loop inside a test has to restore them itself.
 * Expected capacities follow one rule: the base plus whole steps of 4096 bytes.
 */
#include "output_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tesvo {
namespace {

std::string contentOf(const OutputBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.start),
                     buffer.size());
}

void appendText(OutputBuffer& buffer, const std::string& text) {
  buffer.append(reinterpret_cast<const uint8_t*>(text.data()),
                static_cast<uint32_t>(text.size()));
}

// A heap that counts its calls and refuses every one from `failFrom` on;
// every buffer here is handed it.
int heapCalls = 0;
int failFrom = 1 << 30;
void* countingHeap(void* block, size_t size) {
  // A refusal returns before realloc is reached, so the old block stays valid, as the BufferHeap
  // contract requires and the failed growth test relies on.
  if (++heapCalls >= failFrom) return nullptr;
  return std::realloc(block, size);
}

class OutputBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    heapCalls = 0;
    failFrom = 1 << 30;
  }
};

TEST_F(OutputBufferTest, NeverResetHoldsNothing) {
  OutputBuffer buffer(countingHeap);
  EXPECT_EQ(buffer.start, nullptr);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_FALSE(buffer.failed());
}

TEST_F(OutputBufferTest, ResetZeroThenPutByteGrowsOnce) {
  OutputBuffer buffer(countingHeap);
  buffer.reset(0);
  // The heap was asked for one byte here, but the capacity stays 0, so the first putByte already
  // has to grow.
  EXPECT_EQ(buffer.cursor, buffer.end);
  buffer.putByte('x');
  EXPECT_EQ(buffer.capacity, 4096u);
  EXPECT_EQ(contentOf(buffer), "x");
  EXPECT_EQ(buffer.end - buffer.start, 4096);
}

TEST_F(OutputBufferTest, GrowthSteps) {
  struct Case {
    uint32_t capacity;
    uint32_t filled;
    uint32_t appended;  // 0: one putByte instead
    uint32_t expectedCapacity;
  };
  // Growth is worked out from the bytes that do not fit, rounded up to whole steps: with 100 of
  // 100 filled, 12288 more take exactly three steps and 12289 take a fourth.
  const Case cases[] = {
      {10, 10, 0, 10 + 4096},     // putByte into a full buffer
      {10, 9, 0, 10},             // putByte into the last free byte
      {100, 40, 60, 100},         // exactly the free room
      {100, 40, 61, 100 + 4096},  // one byte more
      {100, 100, 10000, 100 + 12288},
      {100, 100, 12288, 100 + 12288},
      {100, 100, 12289, 100 + 16384},
      {0, 0, 1, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.capacity << "/" << c.filled << "/" << c.appended);
    OutputBuffer buffer(countingHeap);
    buffer.reset(c.capacity);
    std::string expected;
    for (uint32_t i = 0; i < c.filled; ++i)
      expected += static_cast<char>('a' + i % 26);
    appendText(buffer, expected);
    std::string more =
        c.appended == 0 ? std::string("!") : std::string(c.appended, '#');
    // Counting starts after the setup, which leaves out the allocation made by reset; the fill
    // adds none as long as `filled` does not exceed `capacity`.
    heapCalls = 0;
    if (c.appended == 0) {
      buffer.putByte('!');
    } else {
      appendText(buffer, more);
    }
    expected += more;
    EXPECT_EQ(buffer.capacity, c.expectedCapacity);
    EXPECT_EQ(buffer.end - buffer.start,
              static_cast<ptrdiff_t>(c.expectedCapacity));
    EXPECT_EQ(contentOf(buffer), expected);
    // However many steps a block needs, they come in one allocation.
    EXPECT_EQ(heapCalls, c.expectedCapacity == c.capacity ? 0 : 1);
    EXPECT_FALSE(buffer.failed());
  }
}

TEST_F(OutputBufferTest, GrowKeepsContent) {
  OutputBuffer buffer(countingHeap);
  buffer.reset(5);
  appendText(buffer, "abc");
  buffer.grow();
  EXPECT_EQ(buffer.capacity, 5u + 4096u);
  EXPECT_EQ(contentOf(buffer), "abc");
  buffer.putByte('d');
  EXPECT_EQ(contentOf(buffer), "abcd");
}

TEST_F(OutputBufferTest, ResetDropsContent) {
  OutputBuffer buffer(countingHeap);
  buffer.reset(4);
  // Eight bytes into four grow the capacity to 4100, so the next reset must also shrink it.
  appendText(buffer, "abcdefgh");
  buffer.reset(7);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.capacity, 7u);
  EXPECT_EQ(buffer.end - buffer.start, 7);
  appendText(buffer, "1234567");
  EXPECT_EQ(buffer.capacity, 7u);
  EXPECT_EQ(contentOf(buffer), "1234567");

  buffer.release();
  EXPECT_EQ(buffer.start, nullptr);
  EXPECT_EQ(buffer.size(), 0u);
}

TEST_F(OutputBufferTest, ResetToHoldSizesLikeStepwiseGrowth) {
  struct Case {
    uint32_t base;
    uint64_t length;
    uint32_t expectedCapacity;
  };
  // With base 100, one step holds up to 4196 bytes, and 4197 need a second: 100 + 8192 = 8292.
  const Case cases[] = {
      {100, 0, 100},     {100, 100, 100},   {100, 101, 4196},
      {100, 4196, 4196}, {100, 4197, 8292}, {0, 0, 0},
  };
  for (const Case& c : cases) {
    OutputBuffer buffer(countingHeap);
    buffer.resetToHold(c.base, c.length);
    EXPECT_EQ(buffer.capacity, c.expectedCapacity) << c.base << "/" << c.length;
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_FALSE(buffer.failed());
  }
}

TEST_F(OutputBufferTest, FailedResetLeavesNoStorageAndTakesNothing) {
  OutputBuffer buffer(countingHeap);
  buffer.reset(16);
  appendText(buffer, "old");
  // The very next heap call is refused. As reset frees the old block before asking, nothing is
  // left to fall back on.
  failFrom = heapCalls + 1;
  buffer.reset(1000);
  EXPECT_TRUE(buffer.failed());
  EXPECT_EQ(buffer.start, nullptr);
  EXPECT_EQ(buffer.size(), 0u);
  buffer.putByte('x');
  appendText(buffer, "more");
  buffer.grow();
  EXPECT_EQ(buffer.start, nullptr);
  EXPECT_EQ(buffer.size(), 0u);

  // A later reset that gets its storage starts afresh.
  failFrom = 1 << 30;
  buffer.reset(8);
  EXPECT_FALSE(buffer.failed());
  appendText(buffer, "new");
  EXPECT_EQ(contentOf(buffer), "new");
}

TEST_F(OutputBufferTest, FailedGrowthKeepsOldStorageAndTakesNothingMore) {
  for (int viaPutByte = 0; viaPutByte < 2; ++viaPutByte) {
    OutputBuffer buffer(countingHeap);
    buffer.reset(8);
    appendText(buffer, "abcde");
    const uint8_t* storage = buffer.start;
    failFrom = heapCalls + 1;
    // Three bytes are free. One pass fills them and fails on the ninth byte; the other appends ten
    // at once and fails before copying, so not even the three that would fit are kept.
    if (viaPutByte) {
      appendText(buffer, "fgh");
      buffer.putByte('i');
    } else {
      appendText(buffer, "0123456789");
    }
    EXPECT_TRUE(buffer.failed());
    EXPECT_EQ(buffer.start, storage);
    EXPECT_EQ(buffer.capacity, 8u);
    const std::string kept = viaPutByte ? "abcdefgh" : "abcde";
    EXPECT_EQ(contentOf(buffer), kept);
    // No write into the room that is still free, and no new attempt.
    int callsAfterFailure = heapCalls;
    buffer.putByte('x');
    appendText(buffer, "y");
    buffer.grow();
    EXPECT_EQ(contentOf(buffer), kept);
    EXPECT_EQ(heapCalls, callsAfterFailure);
    // The next pass needs its own reset to succeed.
    failFrom = 1 << 30;
  }
}

TEST_F(OutputBufferTest, CapacityPastThirtyTwoBitsFailsWithoutAllocating) {
  OutputBuffer buffer(countingHeap);
  buffer.reset(4096);
  appendText(buffer, "kept");
  heapCalls = 0;
  // The bytes are never read: the request fails before any copy.
  static const uint8_t source[1] = {0};
  // Being volatile, the length is not a constant the compiler can hold against the one-byte
  // source.
  volatile uint32_t huge = UINT32_MAX;
  // With 4092 bytes free, the rest needs 1048576 steps, which is 2^32 bytes before the present
  // 4096 are added.
  buffer.append(source, huge);
  EXPECT_TRUE(buffer.failed());
  EXPECT_TRUE(buffer.tooLarge());
  EXPECT_EQ(heapCalls, 0);
  EXPECT_EQ(buffer.capacity, 4096u);
  EXPECT_EQ(contentOf(buffer), "kept");

  OutputBuffer sized(countingHeap);
  // Ten bytes are missing, yet the whole step they need passes the limit, although the length
  // itself would fit in 32 bits.
  sized.resetToHold(UINT32_MAX - 10, UINT32_MAX);
  EXPECT_TRUE(sized.failed());
  EXPECT_TRUE(sized.tooLarge());
  EXPECT_EQ(sized.start, nullptr);
  EXPECT_EQ(heapCalls, 0);
}

}  // namespace
}  // namespace tesvo
