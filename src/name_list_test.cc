/*
 * Checks the list through its own fields: growth in steps of ten, private copies of the texts,
 * numbers kept beside their names, and a release that returns it to the empty state.
 */
#include "name_list.h"

#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace tesvo {
namespace {

TEST(NameListTest, NewListOwnsNothingAndReleaseIsIdempotent) {
  NameList list;
  EXPECT_EQ(0, list.count);
  EXPECT_EQ(0, list.capacity);
  EXPECT_EQ(nullptr, list.names);
  EXPECT_EQ(nullptr, list.values);
  // With a capacity of 0, release() returns at once, so repeating it frees nothing twice.
  list.release();
  list.release();
  EXPECT_EQ(0, list.capacity);
}

TEST(NameListTest, GrowsByTenKeepingOrderAndClearingFreeSlots) {
  NameList list;
  list.add("e0", 100);
  EXPECT_EQ(10, list.capacity);
  for (int i = 1; i < 10; ++i)
    list.add(("e" + std::to_string(i)).c_str(), 100 + i);
  EXPECT_EQ(10, list.capacity);  // the 10th add fits
  // Count and capacity are both 10 here, so this add grows the arrays before it fills slot 10.
  list.add("e10", 110);
  EXPECT_EQ(20, list.capacity);
  ASSERT_EQ(11, list.count);
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ("e" + std::to_string(i), list.names[i]);
    EXPECT_EQ(100u + i, list.values[i]);
  }
  // Growth zeroes the new slots, and 11 to 19 are still unused.
  for (int i = 11; i < 20; ++i) {
    EXPECT_EQ(nullptr, list.names[i]);
    EXPECT_EQ(0u, list.values[i]);
  }
  list.release();
  EXPECT_EQ(0, list.count);
  EXPECT_EQ(0, list.capacity);
  EXPECT_EQ(nullptr, list.names);
}

TEST(NameListTest, CopiesTextsAndKeepsDuplicatesAndEmptyTexts) {
  NameList list;
  char text[] = "same";
  list.add(text, 1);
  list.add(text, 2);
  // Overwriting the caller's buffer must not reach the stored copies.
  std::strcpy(text, "gone");
  list.add("", 3);
  ASSERT_EQ(3, list.count);
  EXPECT_STREQ("same", list.names[0]);
  EXPECT_STREQ("same", list.names[1]);
  EXPECT_NE(list.names[0], list.names[1]);
  EXPECT_STREQ("", list.names[2]);
}

TEST(NameListTest, ManyEntriesStayInOrder) {
  NameList list;
  for (int i = 0; i < 10000; ++i) list.add(std::to_string(i).c_str(), i);
  EXPECT_EQ(10000, list.count);
  // The last growth, at 9990 entries, leaves exactly enough room.
  EXPECT_EQ(10000, list.capacity);
  for (int i = 0; i < 10000; i += 997) EXPECT_EQ(std::to_string(i), list.names[i]);
}

}  // namespace
}  // namespace tesvo
