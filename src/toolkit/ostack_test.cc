// Tests of OStack: the bound check of setup, push/pop/top in checking
// order, capacity, copying semantics.
#include "toolkit/ostack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Checks OStack through its public calls and the codes they answer: -3 without storage, -1 for a
// refused setup or a null pointer, -5 when full, -4 when empty. Each test builds its own stacks,
// so no state passes between tests. The helper ties free space and held count to s_size, which
// counts elements; it needs a stack whose setup succeeded, since otherwise both calls answer -3.
void expect_invariant(OStack& st) { EXPECT_EQ(st.space() + st.total(), st.s_size); }

}  // namespace

TEST(OStackTest, WithoutStorageEveryOperationButSetupAnswersMinusThree) {
  OStack st;
  std::int16_t v = 7;
  // -3 comes before the null-pointer check.
  EXPECT_EQ(st.push(&v), -3);
  EXPECT_EQ(st.push(nullptr), -3);
  EXPECT_EQ(st.pop(&v), -3);
  EXPECT_EQ(st.pop(nullptr), -3);
  EXPECT_EQ(st.top(&v), -3);
  EXPECT_EQ(st.top(nullptr), -3);
  EXPECT_EQ(st.total(), -3);
  EXPECT_EQ(st.space(), -3);
  // Still 7, so the refused pop and top wrote nothing to the caller's variable.
  EXPECT_EQ(v, 7);

  OStack bad(0, 0);  // the sized constructor's setup fails silently
  EXPECT_EQ(bad.total(), -3);
  EXPECT_EQ(bad.push(&v), -3);
}

TEST(OStackTest, SetupBoundCheck) {
  struct Case {
    std::int16_t esize, ssize, expected;
  };
  // 32767 x 3 = 98301 would wrap to 32765 in 16 bits and pass for a valid size, so the bound has
  // to hold for the full product. 200 x 200 is above the signed 16-bit range and is still
  // accepted.
  const Case cases[] = {
      {2, 0, -1},     {0, 5, -1},     {-2, 256, -1}, {2, -256, -1},
      {-2, -256, -1},                  // positive product, still refused
      {-1, -1, -1},   {256, 256, -1},  // 65536 bytes
      {32767, 3, -1}, {200, 200, 0},   // 40000 bytes
      {2, 256, 0},    {2, 128, 0},    {1, 1, 0},     {1, 32767, 0},
  };
  for (const Case& c : cases) {
    OStack st;
    EXPECT_EQ(st.setup(c.esize, c.ssize), c.expected) << c.esize << " x " << c.ssize;
    if (c.expected == 0) {
      EXPECT_EQ(st.total(), 0);
      EXPECT_EQ(st.space(), c.ssize);
      EXPECT_EQ(st.e_size, c.esize);
    } else {
      EXPECT_EQ(st.total(), -3);
    }
  }
  // 65535 bytes passes the bound check; the rest is up to the heap.
  OStack st;
  const std::int16_t rc = st.setup(255, 257);
  EXPECT_TRUE(rc == 0 || rc == -2) << rc;
}

TEST(OStackTest, FailedSetupLeavesHeldElements) {
  OStack st(2, 4);
  std::int16_t v = 41;
  ASSERT_EQ(st.push(&v), 0);
  // -2 x -4 is 8, the byte count already held, so only the signs can get this refused.
  EXPECT_EQ(st.setup(-2, -4), -1);
  EXPECT_EQ(st.setup(256, 256), -1);
  EXPECT_EQ(st.total(), 1);
  EXPECT_EQ(st.s_size, 4);
  std::int16_t out = 0;
  EXPECT_EQ(st.pop(&out), 0);
  EXPECT_EQ(out, 41);
}

TEST(OStackTest, FillsToCapacityAndGivesBackInReverse) {
  OStack st(2, 256);
  ASSERT_EQ(st.total(), 0);
  for (std::int16_t i = 0; i < 256; ++i) {
    // Values run from -100 to 665, all different, so a wrong order or a lost high byte shows.
    const std::int16_t v = static_cast<std::int16_t>(i * 3 - 100);
    ASSERT_EQ(st.push(&v), 0) << i;
  }
  expect_invariant(st);
  EXPECT_EQ(st.space(), 0);
  std::int16_t extra = 999;
  EXPECT_EQ(st.push(nullptr), -1);  // null is checked before fullness
  EXPECT_EQ(st.push(&extra), -5);
  EXPECT_EQ(st.total(), 256);
  for (std::int16_t i = 255; i >= 0; --i) {
    std::int16_t out = 0;
    ASSERT_EQ(st.pop(&out), 0);
    EXPECT_EQ(out, i * 3 - 100);
  }
  expect_invariant(st);
  std::int16_t untouched = 5;
  EXPECT_EQ(st.pop(nullptr), -1);
  EXPECT_EQ(st.top(nullptr), -1);
  EXPECT_EQ(st.pop(&untouched), -4);
  EXPECT_EQ(st.top(&untouched), -4);
  EXPECT_EQ(untouched, 5);
}

TEST(OStackTest, TopKeepsPopRemovesAndElementsAreCopies) {
  struct Rec {
    char name[5];
    std::int32_t n;
  };
  // sizeof counts any padding between name and n, so each push and pop moves the whole record.
  OStack st(static_cast<std::int16_t>(sizeof(Rec)), 3);
  Rec r = {"abcd", 1};
  ASSERT_EQ(st.push(&r), 0);
  r.n = 2;
  std::memcpy(r.name, "efgh", 5);
  ASSERT_EQ(st.push(&r), 0);
  r.n = 99;  // changing the variable afterwards does not touch the stack
  Rec a{}, b{};
  ASSERT_EQ(st.top(&a), 0);
  EXPECT_EQ(st.total(), 2);
  ASSERT_EQ(st.pop(&b), 0);
  EXPECT_EQ(st.total(), 1);
  EXPECT_EQ(a.n, 2);
  EXPECT_EQ(b.n, 2);
  EXPECT_STREQ(b.name, "efgh");
  // The first record still reads 1 and "abcd" although r was overwritten before the second push.
  ASSERT_EQ(st.pop(&b), 0);
  EXPECT_EQ(b.n, 1);
  EXPECT_STREQ(b.name, "abcd");
}

TEST(OStackTest, SetupOnAHoldingStackEmptiesIt) {
  OStack st(2, 10);
  std::int16_t v = 1;
  for (int i = 0; i < 6; ++i) ASSERT_EQ(st.push(&v), 0);
  expect_invariant(st);
  // Goes from 2 x 10 = 20 bytes to 4 x 3 = 12; the six old elements are dropped, not reread as
  // three wider ones.
  ASSERT_EQ(st.setup(4, 3), 0);
  EXPECT_EQ(st.total(), 0);
  EXPECT_EQ(st.space(), 3);
  std::int32_t w = 0x12345678;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(st.push(&w), 0);
  EXPECT_EQ(st.push(&w), -5);
  std::int32_t out = 0;
  ASSERT_EQ(st.pop(&out), 0);
  EXPECT_EQ(out, 0x12345678);
  expect_invariant(st);
}
