// Tests of OFile: open and reopen, block transfers, seeking, positions.
#include "toolkit/ofile.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/test_support.h"

using test_support::TempDir;

TEST(OFileTest, OpenChecksArgumentsThenTheFile) {
  TempDir dir;
  OFile f;
  EXPECT_EQ(f.open(nullptr, "rb"), -1);
  EXPECT_EQ(f.open(dir.file("x").c_str(), nullptr), -1);
  EXPECT_EQ(f.open(dir.file("missing").c_str(), "rb"), -3);
  // Neither the rejected arguments nor the failed fopen left a stream behind.
  EXPECT_EQ(f.fp, nullptr);

  const std::string a = dir.write("a", "first");
  ASSERT_EQ(f.open(a.c_str(), "rb"), 0);
  ASSERT_NE(f.fp, nullptr);
  // A failed reopen leaves no stream, not the old one.
  EXPECT_EQ(f.open(dir.file("missing").c_str(), "rb"), -3);
  EXPECT_EQ(f.fp, nullptr);
  char buf[8];
  // The buffer is valid here, so -2 can come only from the missing stream.
  EXPECT_EQ(f.read(buf, 8), -2);
}

TEST(OFileTest, ReopenMovesToTheOtherFile) {
  TempDir dir;
  const std::string a = dir.write("a", "first");
  const std::string b = dir.write("b", "second");
  OFile f(a.c_str(), "rb");
  // The constructor does not report its outcome, so fp is the only sign that the open worked.
  ASSERT_NE(f.fp, nullptr);
  ASSERT_EQ(f.open(b.c_str(), "rb"), 0);
  // Zero-filled and one byte larger than the read, so the text stays NUL-terminated for
  // EXPECT_STREQ.
  char buf[16] = {};
  // Asking for 15 bytes gives the short count 6, the length of "second".
  EXPECT_EQ(f.read(buf, 15), 6);
  EXPECT_STREQ(buf, "second");
}

TEST(OFileTest, ReadAndWriteResultsInCheckingOrder) {
  TempDir dir;
  OFile none;
  char buf[8] = {};
  // No stream is checked before the arguments.
  EXPECT_EQ(none.read(nullptr, 0), -2);
  EXPECT_EQ(none.write(nullptr, 0), -2);
  EXPECT_EQ(none.move(-1), -2);
  EXPECT_EQ(none.pos(), -2);

  OFile w(dir.file("out").c_str(), "wb");
  ASSERT_NE(w.fp, nullptr);
  EXPECT_EQ(w.write(nullptr, 3), -1);
  EXPECT_EQ(w.write("abc", 0), -1);
  EXPECT_EQ(w.write("abc", -1), -1);
  EXPECT_EQ(w.write("hello, file", 11), 11);
  // The three rejected writes did not move the position; only the 11 bytes count.
  EXPECT_EQ(w.pos(), 11);
  ASSERT_EQ(w.open(dir.file("out").c_str(), "rb"), 0);  // flushes and reopens for reading

  EXPECT_EQ(w.read(nullptr, 3), -1);
  EXPECT_EQ(w.read(buf, 0), -1);
  EXPECT_EQ(w.read(buf, -5), -1);
  EXPECT_EQ(w.read(buf, 5), 5);
  EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
  EXPECT_EQ(w.read(buf, 8), 6);  // only what is left
  // End of file is a count of 0, not a negative code.
  EXPECT_EQ(w.read(buf, 8), 0);
}

TEST(OFileTest, MoveAndPos) {
  TempDir dir;
  // Each digit equals its own offset, so the byte read shows where the seek landed.
  const std::string p = dir.write("m", "0123456789");
  OFile f(p.c_str(), "rb");
  ASSERT_NE(f.fp, nullptr);
  EXPECT_EQ(f.pos(), 0);
  EXPECT_EQ(f.move(-1), -1);
  EXPECT_EQ(f.move(7), 0);
  EXPECT_EQ(f.pos(), 7);
  char c = 0;
  EXPECT_EQ(f.read(&c, 1), 1);
  EXPECT_EQ(c, '7');
  // Reading one byte at 7 advanced the position to 8.
  EXPECT_EQ(f.pos(), 8);
  // Offset 0 is valid; only negative offsets are refused.
  EXPECT_EQ(f.move(0), 0);
  EXPECT_EQ(f.read(&c, 1), 1);
  EXPECT_EQ(c, '0');
}
