// Tests of OLex: reading with push-back, line counting, open and reopen.
#include "toolkit/olex.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/alloc_fault.h"
#include "testing/test_support.h"

using test_support::TempDir;

TEST(OLexTest, NoFileAnswersMinusTwo) {
  TempDir dir;
  OLex never;
  EXPECT_EQ(never.readc(), -2);
  EXPECT_EQ(never.unreadc(-1), -2);  // no file is checked before the value
  EXPECT_EQ(never.unreadc('a'), -2);
  EXPECT_EQ(never.line(), -2);
  EXPECT_EQ(never.open(nullptr), -1);

  OLex failed(dir.file("missing").c_str());
  EXPECT_EQ(failed.readc(), -2);
  EXPECT_EQ(failed.unreadc('a'), -2);
  EXPECT_EQ(failed.line(), -2);
  EXPECT_EQ(failed.open(dir.file("missing").c_str()), -3);
}

TEST(OLexTest, ReadsBytesAndCountsLines) {
  TempDir dir;
  OLex lex(dir.write("f", "a\nb").c_str());
  EXPECT_EQ(lex.line(), 1);
  EXPECT_EQ(lex.readc(), 'a');
  EXPECT_EQ(lex.line(), 1);
  EXPECT_EQ(lex.readc(), '\n');
  EXPECT_EQ(lex.line(), 2);  // counted as soon as the line end is read
  EXPECT_EQ(lex.readc(), 'b');
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lex.readc(), -4);
  EXPECT_EQ(lex.line(), 2);

  // Pushing the line end back and reading it again leaves the count.
  EXPECT_EQ(lex.unreadc('\n'), 0);
  EXPECT_EQ(lex.line(), 1);
  EXPECT_EQ(lex.readc(), '\n');
  EXPECT_EQ(lex.line(), 2);
}

TEST(OLexTest, CrLfLineEndsReadAsOneLineFeed) {
  TempDir dir;
  // As text mode on MS-DOS delivers them: CR LF is one line feed, a CR
  // alone (also one just before the end of the file) stays itself.
  OLex lex(dir.write("f", "a\r\nb\rc\r\n\r\nd\r").c_str());
  const int expected[] = {'a', '\n', 'b', '\r', 'c', '\n', '\n', 'd', '\r', -4};
  for (int c : expected) EXPECT_EQ(lex.readc(), c);
  EXPECT_EQ(lex.line(), 4);
}

TEST(OLexTest, EveryByteValueReadsAsItself) {
  TempDir dir;
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  OLex lex(dir.write("bytes", all).c_str());
  for (int b = 0; b < 256; ++b) ASSERT_EQ(lex.readc(), b);  // 255 is not end of file
  EXPECT_EQ(lex.readc(), -4);
  EXPECT_EQ(lex.line(), 2);  // the one line feed among them
}

TEST(OLexTest, PushedBackValuesComeFirstLastInFirstOut) {
  TempDir dir;
  OLex lex(dir.write("f", "pq").c_str());
  EXPECT_EQ(lex.readc(), 'p');
  EXPECT_EQ(lex.unreadc('x'), 0);
  EXPECT_EQ(lex.unreadc('y'), 0);
  EXPECT_EQ(lex.unreadc(256), 0);  // values above a byte are kept as they are
  EXPECT_EQ(lex.unreadc(-1), -1);
  EXPECT_EQ(lex.readc(), 256);
  EXPECT_EQ(lex.readc(), 'y');
  EXPECT_EQ(lex.readc(), 'x');
  EXPECT_EQ(lex.readc(), 'q');
  EXPECT_EQ(lex.readc(), -4);
  // After end of file, pushed-back values still come out first.
  EXPECT_EQ(lex.unreadc('z'), 0);
  EXPECT_EQ(lex.readc(), 'z');
  EXPECT_EQ(lex.readc(), -4);
}

TEST(OLexTest, PushBackHoldsExactly256) {
  TempDir dir;
  OLex lex(dir.write("f", "").c_str());
  for (int i = 0; i < 255; ++i) ASSERT_EQ(lex.unreadc('a'), 0) << i;
  ASSERT_EQ(lex.unreadc('\n'), 0);
  EXPECT_EQ(lex.line(), 0);
  EXPECT_EQ(lex.unreadc('\n'), -3);
  EXPECT_EQ(lex.line(), 0);  // a refused line end is not uncounted
  EXPECT_EQ(lex.readc(), '\n');
  EXPECT_EQ(lex.line(), 1);
  int n = 0;
  while (lex.readc() == 'a') ++n;
  EXPECT_EQ(n, 255);
}

TEST(OLexTest, ReopenDiscardsPushBackAndResetsLineAndLineEnd) {
  TempDir dir;
  const std::string one = dir.write("one", "1;2;3");
  const std::string two = dir.write("two", "u;v\nw");
  OLex lex(one.c_str());
  lex.set_new_line(';');
  EXPECT_EQ(lex.readc(), '1');
  EXPECT_EQ(lex.readc(), ';');
  EXPECT_EQ(lex.line(), 2);
  EXPECT_EQ(lex.unreadc('k'), 0);

  ASSERT_EQ(lex.open(two.c_str()), 0);
  EXPECT_EQ(lex.line(), 1);
  EXPECT_EQ(lex.readc(), 'u');  // 'k' is gone
  EXPECT_EQ(lex.readc(), ';');
  EXPECT_EQ(lex.line(), 1);  // the line feed is the line end again
  EXPECT_EQ(lex.readc(), 'v');
  EXPECT_EQ(lex.readc(), '\n');
  EXPECT_EQ(lex.line(), 2);

  // A reopen that fails at the file leaves no file at all.
  EXPECT_EQ(lex.open(dir.file("missing").c_str()), -3);
  EXPECT_EQ(lex.readc(), -2);
  EXPECT_EQ(lex.line(), -2);
}

TEST(OLexTest, OpenReportsAnExhaustedHeapForThePushBackStack) {
  TempDir dir;
  const std::string p = dir.write("f", "ok");
  OLex lex;
  // The push-back stack is the first thing open allocates.
  alloc_fault::arm(1);
  EXPECT_EQ(lex.open(p.c_str()), -3);
  EXPECT_TRUE(alloc_fault::hit());
  alloc_fault::disarm();
  EXPECT_EQ(lex.stack, nullptr);
  EXPECT_EQ(lex.readc(), -2);
  ASSERT_EQ(lex.open(p.c_str()), 0);
  EXPECT_EQ(lex.readc(), 'o');
}

// The file operations answer for the place the reader has reached, not for
// the bytes it has read ahead: pos counts what readc delivered, read goes
// on from there, move starts over at the offset.
TEST(OLexTest, FileOperationsAnswerForTheReadersPlace) {
  TempDir dir;
  std::string text;
  for (int i = 0; text.size() < 150 * 1024; ++i) text.push_back(static_cast<char>('a' + i % 23));
  OLex lex(dir.write("f", text).c_str());
  char buf[100];
  EXPECT_EQ(lex.pos(), 0);
  EXPECT_EQ(lex.readc(), 'a');
  EXPECT_EQ(lex.pos(), 1);
  // From the middle of the reader's block, across its end.
  ASSERT_EQ(lex.move(64 * 1024 - 40), 0);
  EXPECT_EQ(lex.pos(), 64 * 1024 - 40);
  EXPECT_EQ(lex.readc(), static_cast<unsigned char>(text[64 * 1024 - 40]));
  ASSERT_EQ(lex.read(buf, 100), 100);
  EXPECT_EQ(std::string(buf, 100), text.substr(64 * 1024 - 39, 100));
  EXPECT_EQ(lex.pos(), 64 * 1024 + 61);
  EXPECT_EQ(lex.readc(), static_cast<unsigned char>(text[64 * 1024 + 61]));
  // Back to the start: the bytes read ahead are not delivered again.
  ASSERT_EQ(lex.move(0), 0);
  EXPECT_EQ(lex.readc(), 'a');
  EXPECT_EQ(lex.readc(), 'b');
  // The end: read delivers what is left, and then the end of file.
  ASSERT_EQ(lex.move(static_cast<std::int32_t>(text.size() - 3)), 0);
  EXPECT_EQ(lex.readc(), static_cast<unsigned char>(text[text.size() - 3]));
  EXPECT_EQ(lex.read(buf, 100), 2);
  EXPECT_EQ(lex.pos(), static_cast<std::int32_t>(text.size()));
  EXPECT_EQ(lex.readc(), -4);
  EXPECT_EQ(lex.read(buf, 0), -1);
  EXPECT_EQ(lex.read(nullptr, 5), -1);
  EXPECT_EQ(lex.move(-1), -1);
}
