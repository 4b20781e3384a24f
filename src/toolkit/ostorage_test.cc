// Tests of OStorage: setup, resize, store and retrieve with their codes.
#include "toolkit/ostorage.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(OStorageTest, NoBlockAnswersMinusTwoBeforeSizeCheck) {
  OStorage s;
  EXPECT_EQ(s.s_ptr, nullptr);
  char buf[4] = {1, 2, 3, 4};
  // No block is checked first, even for a size no block could take.
  EXPECT_EQ(s.store(buf, 4), -2);
  EXPECT_EQ(s.retrieve(buf, 65535), -2);
  EXPECT_EQ(buf[0], 1);
}

TEST(OStorageTest, StoreAndRetrieveUpToTheBlockSize) {
  OStorage s(8);
  ASSERT_NE(s.s_ptr, nullptr);
  EXPECT_EQ(s.s_size, 8);
  const char in[9] = "abcdefgh";
  EXPECT_EQ(s.store(in, 8), 0);
  char out[9] = {};
  EXPECT_EQ(s.retrieve(out, 8), 0);
  EXPECT_STREQ(out, "abcdefgh");
  // One byte more than the block holds is refused, and nothing moves.
  char big[9] = "XXXXXXXX";
  EXPECT_EQ(s.store(big, 9), -3);
  char out2[10] = "........";
  EXPECT_EQ(s.retrieve(out2, 9), -3);
  EXPECT_STREQ(out2, "........");
  // Both work at the start of the block.
  EXPECT_EQ(s.store("zz", 2), 0);
  EXPECT_EQ(s.retrieve(out, 8), 0);
  EXPECT_STREQ(out, "zzcdefgh");
}

TEST(OStorageTest, ResizeKeepsContentsUpToTheSmallerSize) {
  OStorage s;
  ASSERT_EQ(s.setup(4), 0);
  ASSERT_EQ(s.store("wxyz", 4), 0);
  ASSERT_EQ(s.setup(4000), 0);
  EXPECT_EQ(s.s_size, 4000);
  EXPECT_EQ(std::memcmp(s.s_ptr, "wxyz", 4), 0);
  ASSERT_EQ(s.setup(2), 0);
  EXPECT_EQ(s.s_size, 2);
  EXPECT_EQ(std::memcmp(s.s_ptr, "wx", 2), 0);
  EXPECT_EQ(s.store("abc", 3), -3);
  ASSERT_EQ(s.setup(65535), 0);
  EXPECT_EQ(s.s_size, 65535);
}

TEST(OStorageTest, SetupZeroFailsAndKeepsTheHeldBlock) {
  OStorage empty;
  EXPECT_EQ(empty.setup(0), -1);
  EXPECT_EQ(empty.s_ptr, nullptr);

  OStorage s(3);
  ASSERT_EQ(s.store("abc", 3), 0);
  void* before = s.s_ptr;
  EXPECT_EQ(s.setup(0), -1);
  EXPECT_EQ(s.s_ptr, before);
  EXPECT_EQ(s.s_size, 3);
  char out[4] = {};
  EXPECT_EQ(s.retrieve(out, 3), 0);  // the block is still live and intact
  EXPECT_STREQ(out, "abc");

  OStorage zero(0);  // the sized constructor's failed setup leaves no block
  EXPECT_EQ(zero.s_ptr, nullptr);
  EXPECT_EQ(zero.store("a", 1), -2);
}
