// Reading records through the table's read-ahead window: walks forwards
// and backwards over many windows, jumps, records still buffered and
// records written after a window was read all give the record asked for.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbase/d4.h"

namespace {

class ReadWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/trellis_read_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    d4close_all();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // A table of records 1..n whose field N holds the record number.
  void make_table(int n) {
    FIELD fields[2] = {};
    std::strcpy(fields[0].name, "N");
    fields[0].type = 'N';
    fields[0].width = 7;
    std::strcpy(fields[1].name, "PAD");
    fields[1].type = 'C';
    fields[1].width = 200;
    path_ = dir_ + "/T";
    ASSERT_GT(d4create(path_.c_str(), 2, fields, 1), 0);
    append(1, n);
  }
  void append(int from, int to) {
    std::int32_t n = f4ref("N");
    for (int i = from; i <= to; ++i) {
      ASSERT_EQ(f4r_long(n, i), 0);
      ASSERT_EQ(d4append(), 0);
    }
  }
  // The record `recno` holds its number.
  void expect_record(int recno) {
    ASSERT_EQ(d4go(recno), 0) << recno;
    EXPECT_EQ(f4long(f4ref("N")), recno);
  }

  std::string dir_, path_;
};

TEST_F(ReadWindow, WalksForwardsAndBackwards) {
  make_table(2000);  // about 400 KiB: many windows
  ASSERT_EQ(d4close(), 0);
  ASSERT_GT(d4use(path_.c_str()), 0);
  for (int r = 1; r <= 2000; ++r) expect_record(r);
  for (int r = 2000; r >= 1; --r) expect_record(r);
  EXPECT_EQ(d4go(2001), 1);
  EXPECT_EQ(d4go(0), 1);
}

TEST_F(ReadWindow, JumpsAnywhere) {
  make_table(1500);
  ASSERT_EQ(d4close(), 0);
  ASSERT_GT(d4use(path_.c_str()), 0);
  unsigned seed = 7;
  for (int i = 0; i < 3000; ++i) {
    seed = seed * 1103515245u + 12345u;
    expect_record(static_cast<int>(seed % 1500) + 1);
  }
  for (int r : {1500, 1, 750, 751, 749, 1499, 2}) expect_record(r);
}

TEST_F(ReadWindow, RecordsAppendedAfterAReadAreSeen) {
  make_table(300);  // some written in a batch, the rest still buffered
  for (int r = 1; r <= 300; ++r) expect_record(r);
  append(301, 900);  // batches written after the windows were read
  for (int r = 900; r >= 1; r -= 7) expect_record(r);
  for (int r = 1; r <= 900; ++r) expect_record(r);
  ASSERT_EQ(d4close(), 0);
  ASSERT_GT(d4use(path_.c_str()), 0);
  expect_record(900);
  append(901, 905);
  expect_record(905);
  expect_record(899);
}

}  // namespace
