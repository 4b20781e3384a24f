// Tests of OLexWToken: cutting tokens, the sets, push-back of whole tokens
// and the line a token began on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "testing/test_support.h"
#include "toolkit/olex.h"

namespace {

using test_support::TempDir;

struct Tok {
  std::string text;
  std::int32_t line;        // line() after the token
  std::int32_t token_line;  // token_line() after the token
};

struct ReadCase {
  const char* name;
  std::string input;
  const char* delim;
  const char* ws;
  std::vector<Tok> tokens;  // then -4
};

std::string run(std::size_t n, char c) { return std::string(n, c); }

// Reads every token of `reader` and compares with `want`, then expects -4
// twice with the caller's pointer untouched. Every other token is read by
// the readt that also delivers the lines, which must be the ones line() and
// token_line() answer.
void expect_tokens(OLexWToken& reader, const std::vector<Tok>& want, const char* name) {
  for (std::size_t i = 0; i < want.size(); ++i) {
    char* tok = nullptr;
    if (i % 2 == 0) {
      ASSERT_EQ(reader.readt(&tok), 0) << name << " token " << i;
    } else {
      std::int32_t line = -100;
      std::int32_t token_line = -100;
      ASSERT_EQ(reader.readt(&tok, &line, &token_line), 0) << name << " token " << i;
      EXPECT_EQ(line, want[i].line) << name << " token " << i;
      EXPECT_EQ(token_line, want[i].token_line) << name << " token " << i;
    }
    ASSERT_EQ(tok, reader.t_buf);
    EXPECT_EQ(std::string(tok), want[i].text) << name << " token " << i;
    EXPECT_EQ(reader.line(), want[i].line) << name << " token " << i;
    EXPECT_EQ(reader.token_line(), want[i].token_line) << name << " token " << i;
  }
  char sentinel[] = "sentinel";
  char* tok = sentinel;
  std::int32_t line = -100;
  std::int32_t token_line = -100;
  EXPECT_EQ(reader.readt(&tok), -4) << name;
  EXPECT_EQ(reader.readt(&tok, &line, &token_line), -4) << name;
  EXPECT_EQ(tok, sentinel) << name;
  EXPECT_EQ(line, -100) << name;
  EXPECT_EQ(token_line, -100) << name;
}

}  // namespace

TEST(OLexWTokenTest, CutsTokens) {
  const std::string x511 = run(511, 'x');
  const ReadCase cases[] = {
      {"two words", "alpha  beta\n", ";", nullptr, {{"alpha", 1, 1}, {"beta", 2, 1}}},
      {"delimiter between", "a;b", ";", nullptr, {{"a", 1, 1}, {";", 1, 1}, {"b", 1, 1}}},
      {"two delimiters", ";;", ";", nullptr, {{";", 1, 1}, {";", 1, 1}}},
      {"only white space", " \t\r\n\v\f \n", ";", nullptr, {}},
      {"empty file", "", ";", nullptr, {}},
      {"no line end at the end", "abc", ";", nullptr, {{"abc", 1, 1}}},
      {"no delimiters installed", "a;b c", nullptr, nullptr, {{"a;b", 1, 1}, {"c", 1, 1}}},
      // A CR LF line end is one line feed, as MS-DOS text mode reads it: the
      // token it ends reports the next line, as after a plain line feed.
      {"crlf line ends", "alpha\r\nbeta\r\n", ";", nullptr, {{"alpha", 2, 1}, {"beta", 3, 2}}},
      {"a lone cr is white space",
       "alpha\rbeta\r",
       ";",
       nullptr,
       {{"alpha", 1, 1}, {"beta", 1, 1}}},
      {"comment to the end of its line",
       "a ; c1 c2\n\n  b;",
       ";",
       nullptr,
       {{"a", 1, 1}, {";", 1, 1}, {"c1", 1, 1}, {"c2", 2, 1}, {"b", 3, 3}, {";", 3, 3}}},
      {"in both sets a character is a delimiter",
       "a;b ;",
       ";",
       " ;",
       {{"a", 1, 1}, {";", 1, 1}, {"b", 1, 1}, {";", 1, 1}}},
      {"own white space keeps line ends in a token",
       "ab\ncd ef",
       nullptr,
       " ",
       {{"ab\ncd", 2, 1}, {"ef", 2, 2}}},
      {"several delimiters",
       "f(a,b)",
       "(,)",
       nullptr,
       {{"f", 1, 1}, {"(", 1, 1}, {"a", 1, 1}, {",", 1, 1}, {"b", 1, 1}, {")", 1, 1}}},
      {"bytes from 128 up in tokens and sets",
       "\xe9t\xe9 a\xa7z\xa0q",
       "\xa7",
       " \xa0",
       {{"\xe9t\xe9", 1, 1}, {"a", 1, 1}, {"\xa7", 1, 1}, {"z", 1, 1}, {"q", 1, 1}}},
      {"no byte from 128 up is default white space",
       "a\xa0"
       "b\x85"
       "c",
       nullptr,
       nullptr,
       {{"a\xa0"
         "b\x85"
         "c",
         1, 1}}},
      {"511 characters fit", x511 + " y", ";", nullptr, {{x511, 1, 1}, {"y", 1, 1}}},
      {"a longer run is cut and consumed to its end",
       run(600, 'x') + "\ny",
       ";",
       nullptr,
       {{x511, 2, 1}, {"y", 2, 2}}},
      {"a cut run still gives back its delimiter",
       run(512, 'x') + ";y",
       ";",
       nullptr,
       {{x511, 1, 1}, {";", 1, 1}, {"y", 1, 1}}},
  };
  for (const ReadCase& c : cases) {
    TempDir dir;
    OLexWToken reader(dir.write("f.SCH", c.input).c_str());
    reader.use_delim(c.delim);
    reader.use_ws(c.ws);
    expect_tokens(reader, c.tokens, c.name);
  }
}

// Under the default white space the reader takes a shorter way for the
// bytes that are neither white space, delimiter nor line end. Spelled out as
// an installed set, the same six white-space characters take the general
// way. Over texts of every kind of byte, with several delimiters and line
// ends, and tokens handed back now and then, both readers give the same
// tokens, lines and token lines, and reread_is_plain the same answers.
TEST(OLexWTokenTest, DefaultWhiteSpaceReadsAsTheSameSetInstalled) {
  const char kBytes[] = {'a',  'b',  'x',    ';',    ' ',  ' ',    '\t',   '\n',   '\n',
                         '\r', '\v', '\x01', '\x1f', '\0', '\x7f', '\x85', '\xa0', '\xff'};
  const char* const kDelims[] = {";", nullptr, "", "x", "\t", "\xff"};
  const std::int16_t kLineEnds[] = {'\n', 'x', ';', ' ', '\r', 0, 300};
  std::uint32_t seed = 12345;
  const auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  TempDir dir;
  for (int round = 0; round < 120; ++round) {
    std::string text;
    const std::size_t length = 1 + next() % 300;
    while (text.size() < length) {
      const char c = kBytes[next() % sizeof kBytes];
      // Now and then a long run, to pass the 511 characters a token holds.
      text.append(next() % 40 == 0 ? 520 + next() % 30 : 1 + next() % 6, c);
    }
    const std::string path = dir.write("f" + std::to_string(round), text);
    const char* delim = kDelims[round % std::size(kDelims)];
    const std::int16_t line_end = kLineEnds[(round / std::size(kDelims)) % std::size(kLineEnds)];
    OLexWToken fast(path.c_str());
    OLexWToken general(path.c_str());
    fast.use_delim(delim);
    general.use_delim(delim);
    general.use_ws(" \t\n\v\f\r");
    fast.set_new_line(line_end);
    general.set_new_line(line_end);
    for (int i = 0;; ++i) {
      const std::string where = "round " + std::to_string(round) + " token " + std::to_string(i);
      char* ft = nullptr;
      char* gt = nullptr;
      const std::int16_t fr = fast.readt(&ft);
      ASSERT_EQ(fr, general.readt(&gt)) << where;
      if (fr != 0) break;
      ASSERT_EQ(std::string(ft), std::string(gt)) << where;
      ASSERT_EQ(fast.line(), general.line()) << where;
      ASSERT_EQ(fast.token_line(), general.token_line()) << where;
      // The installed set is not the default, so reread_is_plain of the
      // general reader tests each character against the sets as they stand.
      ASSERT_EQ(fast.reread_is_plain(ft), general.reread_is_plain(gt)) << where;
      if (next() % 4 == 0) {
        ASSERT_EQ(fast.unreadt(ft), general.unreadt(gt)) << where;
      }
    }
  }
}

// The delimiter string belongs to the caller, who may write over it while
// it is installed, and the line end may be set at any time: each token is
// cut by the sets as they stand when it is read. The reader whose string is
// edited in place is compared with one given each set afresh and made to
// test every character against the sets (the white space installed).
TEST(OLexWTokenTest, SetsEditedInPlaceBetweenTokensCutTheNextToken) {
  struct Step {
    const char* delim;  // the string's contents before the next token
    std::int16_t line_end;
  };
  const Step steps[] = {
      {";", '\n'}, {";", '\n'}, {"b", '\n'}, {";", '\n'}, {";b", '\n'}, {"", '\n'},
      {";", '\n'}, {";", 'c'},  {";", '\n'}, {"b", 'b'},  {"", 'c'},    {";", '\n'},
  };
  TempDir dir;
  std::string text;
  for (int i = 0; i < 12; ++i) text += "ab cb abc b\nabc bb;cb ab\ncab ";
  const std::string path = dir.write("f", text);
  OLexWToken edited(path.c_str());
  OLexWToken general(path.c_str());
  char in_place[3] = ";";
  edited.use_delim(in_place);
  general.use_ws(" \t\n\v\f\r");
  for (int i = 0;; ++i) {
    // Each for three tokens, so that words that end in a blank (the
    // reader's shortest way) are read under each.
    const Step& step = steps[(i / 3) % std::size(steps)];
    std::strcpy(in_place, step.delim);
    general.use_delim(step.delim);
    edited.set_new_line(step.line_end);
    general.set_new_line(step.line_end);
    const std::string where = "token " + std::to_string(i);
    char* et = nullptr;
    char* gt = nullptr;
    const std::int16_t er = edited.readt(&et);
    ASSERT_EQ(er, general.readt(&gt)) << where;
    if (er != 0) break;
    ASSERT_EQ(std::string(et), std::string(gt)) << where;
    ASSERT_EQ(edited.line(), general.line()) << where;
    ASSERT_EQ(edited.token_line(), general.token_line()) << where;
    ASSERT_EQ(edited.reread_is_plain(et), general.reread_is_plain(gt)) << where;
  }
}

TEST(OLexWTokenTest, NoFileAndFailedOpen) {
  TempDir dir;
  OLexWToken never;
  char sentinel[] = "s";
  char* tok = sentinel;
  EXPECT_EQ(never.readt(&tok), -2);
  EXPECT_EQ(tok, sentinel);
  std::int32_t line = -100;
  std::int32_t token_line = -100;
  EXPECT_EQ(never.readt(&tok, &line, &token_line), -2);
  EXPECT_EQ(tok, sentinel);
  EXPECT_EQ(line, -100);
  EXPECT_EQ(token_line, -100);
  EXPECT_EQ(never.unreadt("a"), -2);
  EXPECT_EQ(never.token_line(), -2);
  EXPECT_EQ(never.open(nullptr), -1);

  OLexWToken missing(dir.file("none.SCH").c_str());
  EXPECT_EQ(missing.readt(&tok), -2);
  EXPECT_EQ(missing.token_line(), -2);
  EXPECT_EQ(missing.open(dir.file("none.SCH").c_str()), -3);
}

TEST(OLexWTokenTest, OpenRestoresDefaultSets) {
  TempDir dir;
  const std::string p = dir.write("f", "a;b");
  OLexWToken reader;
  reader.use_delim(";");
  reader.use_ws(";");
  ASSERT_EQ(reader.open(p.c_str()), 0);
  EXPECT_EQ(reader.t_del, nullptr);
  EXPECT_EQ(reader.t_ws, nullptr);
  expect_tokens(reader, {{"a;b", 1, 1}}, "after open");
}

TEST(OLexWTokenTest, SetMembership) {
  OLexWToken reader;
  for (int c : {9, 10, 11, 12, 13, 32}) EXPECT_EQ(reader.is_ws(c), 1) << c;
  for (int c : {0, 8, 14, 31, 33, 97, 133, 160, 255, 256}) EXPECT_EQ(reader.is_ws(c), 0) << c;
  EXPECT_EQ(reader.delim_char(';'), 0);  // no delimiters by default
  reader.use_delim(";\xff");
  EXPECT_EQ(reader.delim_char(';'), 1);
  EXPECT_EQ(reader.delim_char(255), 1);
  EXPECT_EQ(reader.delim_char(0), 0);  // the set's NUL is not a member
  EXPECT_EQ(reader.delim_char(256), 0);
  EXPECT_EQ(reader.delim_char(-1), 0);
  reader.use_ws("");
  EXPECT_EQ(reader.is_ws(' '), 0);
}

TEST(OLexWTokenTest, PushedBackTokenComesBackAndReadingContinues) {
  TempDir dir;
  OLexWToken reader(dir.write("f", "abc def\nghi;jkl\n").c_str());
  reader.use_delim(";");
  char* tok = nullptr;
  ASSERT_EQ(reader.readt(&tok), 0);
  ASSERT_STREQ(tok, "abc");
  const std::int32_t line = reader.line();
  ASSERT_EQ(reader.unreadt(tok), 0);  // unreadt of t_buf itself
  ASSERT_EQ(reader.readt(&tok), 0);
  EXPECT_STREQ(tok, "abc");
  EXPECT_EQ(reader.line(), line);
  expect_tokens(reader, {{"def", 2, 1}, {"ghi", 2, 2}, {";", 2, 2}, {"jkl", 3, 2}}, "rest");
}

TEST(OLexWTokenTest, PushBackBeforeAPushedBackDelimiter) {
  TempDir dir;
  OLexWToken reader(dir.write("f", "abc;").c_str());
  reader.use_delim(";");
  char* tok = nullptr;
  ASSERT_EQ(reader.readt(&tok), 0);
  ASSERT_STREQ(tok, "abc");  // ';' is now pushed back
  ASSERT_EQ(reader.unreadt("abc"), 0);
  expect_tokens(reader, {{"abc", 1, 1}, {";", 1, 1}}, "abc;");
}

TEST(OLexWTokenTest, PushedBackDelimiterLeavesAnEmptyTokenBehind) {
  TempDir dir;
  OLexWToken reader(dir.write("f", "a\n\n  ;c\n").c_str());
  reader.use_delim(";");
  char* tok = nullptr;
  ASSERT_EQ(reader.readt(&tok), 0);
  ASSERT_EQ(reader.readt(&tok), 0);
  ASSERT_STREQ(tok, ";");
  ASSERT_EQ(reader.token_line(), 3);
  ASSERT_EQ(reader.unreadt(";"), 0);
  expect_tokens(reader, {{";", 3, 3}, {"", 3, 3}, {"c", 4, 3}}, "after ;");
}

TEST(OLexWTokenTest, EmptyTokenPushBack) {
  TempDir dir;
  OLexWToken reader(dir.write("f", "x\ny").c_str());
  char* tok = nullptr;
  ASSERT_EQ(reader.readt(&tok), 0);
  ASSERT_EQ(reader.unreadt(""), 0);
  // An empty token is credited to the line it is delivered on.
  expect_tokens(reader, {{"", 2, 2}, {"y", 2, 2}}, "empty");
}

TEST(OLexWTokenTest, FirstTokenTestedBeforeTheDelimiterIsInstalled) {
  // The parser's opening sequence: read, push back, install ";", read on.
  TempDir dir;
  OLexWToken reader(dir.write("f", ";comment here\n#SCHEMA x\n").c_str());
  char* tok = nullptr;
  ASSERT_EQ(reader.readt(&tok), 0);
  ASSERT_STREQ(tok, ";comment");
  ASSERT_EQ(reader.unreadt(tok), 0);
  reader.use_delim(";");
  expect_tokens(reader,
                {{";", 1, 1}, {"comment", 1, 1}, {"here", 2, 1}, {"#SCHEMA", 2, 2}, {"x", 3, 2}},
                "opening");
}

TEST(OLexWTokenTest, TokenLineSurvivesPushBackAcrossALineEnd) {
  TempDir dir;
  OLexWToken reader(dir.write("f", "first\nsecond\n").c_str());
  char* tok = nullptr;
  ASSERT_EQ(reader.readt(&tok), 0);
  ASSERT_EQ(reader.line(), 2);
  ASSERT_EQ(reader.token_line(), 1);
  ASSERT_EQ(reader.unreadt(tok), 0);
  expect_tokens(reader, {{"first", 2, 1}, {"second", 3, 2}}, "first/second");
}

TEST(OLexWTokenTest, PushBackCapacity) {
  struct Case {
    std::size_t length;
    std::int16_t expected;
  };
  for (const Case& c : {Case{254, 0}, Case{255, -3}}) {
    TempDir dir;
    OLexWToken reader(dir.write("f", "tail").c_str());
    const std::string token = run(c.length, 'k');
    ASSERT_EQ(reader.unreadt(token.c_str()), c.expected) << c.length;
    if (c.expected == 0) {
      expect_tokens(reader, {{token, 1, 1}, {"tail", 1, 1}}, "254");
    } else {
      // What was pushed before the push-back stack filled stays there.
      EXPECT_EQ(reader.stack->total(), 256);
    }
  }
}

// reread_is_plain against the real thing. Two readers over the same file
// read to the token tested; one hands it back with unreadt and reads it
// again, the other does neither. Where reread_is_plain answers true both
// then give the same tokens, lines and token lines to the end; where it
// answers false the hand-back fails or gives something else (an empty token
// left behind, another line, a token split by white space installed since).
// Between the reading and the question the sets, the line end and the text
// in t_buf may change: the answer is for the reader as it is then.
TEST(OLexWTokenTest, RereadIsPlainOnlyWhenReadingAgainChangesNothing) {
  struct Case {
    const char* name;
    std::string input;
    int skip;        // tokens read before the one tested
    const char* ws;  // installed after they are read (null: the default)
    bool plain;
    // (The first token comes by the reader's general steps, the others
    // mostly by its steps for a word in the block.)
    // Also after they are read: the delimiter set, the line end, a text
    // copied over t_buf with its NUL (null: none), and a byte of t_buf
    // made a 'Z' (-1: none).
    const char* delim = ";";
    std::int16_t line_end = '\n';
    const char* text = nullptr;
    int poke = -1;
  };
  const std::vector<Case> cases = {
      {"Word", "ab cd\nef", 0, nullptr, true},
      {"WordBeforeNextLine", "ab\ncd", 0, nullptr, true},
      {"WordWithItsDelimiterWaiting", "ab;cd", 0, nullptr, true},
      {"WordAfterADelimiter", "ab;cd e", 2, nullptr, true},
      {"HighBytes", "\xe9\xff x", 0, nullptr, true},
      {"LongestThatFits", run(254, 'k') + "\nz", 0, nullptr, true},
      {"LongestBehindADelimiter", run(253, 'k') + ";z", 0, nullptr, true},
      {"Delimiter", "a ;b", 1, nullptr, false},
      {"EmptyAfterNul", std::string("\0ab\ncd", 6), 0, nullptr, false},
      {"TooLong", run(255, 'k') + "\nz", 0, nullptr, false},
      {"TooLongBehindADelimiter", run(254, 'k') + ";z", 0, nullptr, false},
      {"WhiteSpaceChangedSince", "abc d", 0, "b", false},
      {"FifteenCharacters", "x " + run(15, 'k') + " z", 1, nullptr, true},
      {"SixteenCharacters", "x " + run(16, 'k') + " z", 1, nullptr, true},
      {"DelimiterChangedSince", "x abc d", 1, nullptr, false, "b"},
      {"DelimiterTakenAwaySince", "x ab;cd", 1, nullptr, true, nullptr},
      {"LineEndChangedToABlankSince", "x abc d", 1, nullptr, true, ";", ' '},
      {"TextChangedToAnotherWord", "x ab cd", 1, nullptr, true, ";", '\n', "xyz"},
      {"TextChangedToTwoWords", "x ab cd", 1, nullptr, false, ";", '\n', "x y"},
      {"TextChangedToHoldTheDelimiter", "x abc d", 1, nullptr, false, ";", '\n', "a;c"},
      {"TextChangedToALineEnd", "x abc d", 1, nullptr, false, ";", '\n', "a\nc"},
      {"TextChangedToEmpty", "x ab\ncd", 1, nullptr, false, ";", '\n', ""},
      {"TextChangedPastItsNul", "x ab cd", 1, nullptr, true, ";", '\n', nullptr, 5},
      {"TextChangedAtItsNul", "x ab cd", 1, nullptr, true, ";", '\n', nullptr, 2},
  };
  // The token the reader holds, then every token after it.
  const auto rest = [](OLexWToken& reader, char* tok) {
    std::vector<Tok> seen;
    do {
      seen.push_back({tok, reader.line(), reader.token_line()});
    } while (reader.readt(&tok) == 0);
    return seen;
  };
  const auto same = [](const std::vector<Tok>& a, const std::vector<Tok>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Tok& x, const Tok& y) {
      return x.text == y.text && x.line == y.line && x.token_line == y.token_line;
    });
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.write("f", c.input);
    OLexWToken untouched(path.c_str());
    OLexWToken handed(path.c_str());
    char* tok = nullptr;
    for (OLexWToken* reader : {&untouched, &handed}) {
      reader->use_delim(";");
      for (int i = 0; i <= c.skip; ++i) ASSERT_EQ(reader->readt(&tok), 0) << c.name;
      reader->use_ws(c.ws);
      reader->use_delim(c.delim);
      reader->set_new_line(c.line_end);
      if (c.text != nullptr) std::strcpy(reader->t_buf, c.text);
      if (c.poke >= 0) reader->t_buf[c.poke] = 'Z';
    }
    EXPECT_EQ(untouched.reread_is_plain(untouched.t_buf), c.plain) << c.name;
    const std::vector<Tok> want = rest(untouched, untouched.t_buf);
    bool equal = false;
    if (handed.unreadt(handed.t_buf) == 0 && handed.readt(&tok) == 0) {
      equal = same(rest(handed, tok), want);
    }
    EXPECT_EQ(equal, c.plain) << c.name;
  }
  // Not the token the reader holds, or no file.
  TempDir dir;
  OLexWToken reader(dir.write("f", "x ab").c_str());
  char* tok = nullptr;
  ASSERT_EQ(reader.readt(&tok), 0);
  ASSERT_EQ(reader.readt(&tok), 0);
  const std::string copy = tok;
  EXPECT_FALSE(reader.reread_is_plain(copy.c_str()));
  EXPECT_TRUE(reader.reread_is_plain(tok));
  // A character that has become the line end since is not plain (read
  // again it would count a line and take it away, which the answer does
  // not weigh), and is plain again when the line end is back.
  reader.set_new_line('b');
  EXPECT_FALSE(reader.reread_is_plain(tok));
  reader.set_new_line('\n');
  EXPECT_TRUE(reader.reread_is_plain(tok));
  OLexWToken never;
  EXPECT_FALSE(never.reread_is_plain(never.t_buf));
}

// A short token is plain while the push-back stack has room for it, the
// space before it and its mark, and no longer once it has not: with room
// for exactly that many values, unreadt and readt give it back; with one
// fewer, unreadt fails.
TEST(OLexWTokenTest, RereadIsPlainWeighsTheRoomLeft) {
  for (const int room : {17, 16, 5, 4, 3, 0}) {
    TempDir dir;
    OLexWToken reader(dir.write("f", "x ab cd").c_str());
    char* tok = nullptr;
    ASSERT_EQ(reader.readt(&tok), 0);
    ASSERT_EQ(reader.readt(&tok), 0);
    ASSERT_STREQ(tok, "ab");
    // Blanks pushed back in front of " cd" change no token.
    while (reader.stack->space() > room) ASSERT_EQ(reader.unreadc(' '), 0);
    const bool plain = room >= 4;
    EXPECT_EQ(reader.reread_is_plain(tok), plain) << "room " << room;
    if (plain) {
      ASSERT_EQ(reader.unreadt(tok), 0) << "room " << room;
      ASSERT_EQ(reader.readt(&tok), 0);
      EXPECT_STREQ(tok, "ab") << "room " << room;
      ASSERT_EQ(reader.readt(&tok), 0);
      EXPECT_STREQ(tok, "cd") << "room " << room;
    } else {
      EXPECT_NE(reader.unreadt(tok), 0) << "room " << room;
    }
  }
}

TEST(OLexWTokenTest, UnreadtResultsInCheckingOrder) {
  TempDir dir;
  OLexWToken reader(dir.write("f", "").c_str());
  EXPECT_EQ(reader.unreadt(nullptr), -1);
  EXPECT_EQ(reader.stack->total(), 0);
  // Bytes from 128 up go back as themselves.
  ASSERT_EQ(reader.unreadt("\xe9\xff\x80"), 0);
  char* tok = nullptr;
  ASSERT_EQ(reader.readt(&tok), 0);
  EXPECT_STREQ(tok, "\xe9\xff\x80");
  // Only the first 512 characters are pushed back, so a longer token fails
  // on the full stack with the push-back stack filled.
  const std::string huge = run(700, 'h');
  EXPECT_EQ(reader.unreadt(huge.c_str()), -3);
  EXPECT_EQ(reader.stack->total(), 256);
}

TEST(OLexWTokenTest, MarkTakenByHandIsForgotten) {
  // A pushed-back token whose mark is read with readc no longer lends its
  // line to what is later pushed into its slots.
  TempDir dir;
  OLexWToken reader(dir.write("f", "q\nr").c_str());
  char* tok = nullptr;
  ASSERT_EQ(reader.readt(&tok), 0);  // q, line 1; line() is now 2
  ASSERT_EQ(reader.unreadc('x'), 0);
  ASSERT_EQ(reader.unreadt("zz"), 0);
  for (int i = 0; i < 4; ++i) reader.readc();  // space, z, z, mark
  ASSERT_EQ(reader.unreadc('k'), 0);
  ASSERT_EQ(reader.unreadc('j'), 0);
  expect_tokens(reader, {{"jkxr", 2, 2}}, "by hand");
}

TEST(OLexWTokenTest, ReopenForgetsPushBack) {
  TempDir dir;
  const std::string a = dir.write("a", "one two\n");
  const std::string b = dir.write("b", "three\n");
  OLexWToken reader(a.c_str());
  char* tok = nullptr;
  ASSERT_EQ(reader.readt(&tok), 0);
  ASSERT_EQ(reader.unreadt("one"), 0);
  ASSERT_EQ(reader.open(b.c_str()), 0);
  EXPECT_EQ(reader.token_line(), 1);
  expect_tokens(reader, {{"three", 2, 1}}, "reopened");
}

namespace {

// A token as the reading rules give it: its text, line() and token_line()
// after it, and the file position after it.
struct ModelTok {
  std::string text;
  std::int32_t line;
  std::int32_t token_line;
  std::int32_t pos;
};

// Cuts `raw` by the rules, written out plainly: a CR LF is one line feed,
// ";" a token of its own, the default white space separates, runs are cut
// to 511 characters. A delimiter that ends a run is taken from the file and
// pushed back, so the position is past it already when its own token
// comes; a lone CR is looked past and the byte after it put back.
std::vector<ModelTok> model_tokens(const std::string& raw) {
  struct Ch {
    unsigned char c;
    std::int32_t end;  // the file position after it
  };
  std::vector<Ch> chars;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
      chars.push_back({'\n', static_cast<std::int32_t>(i + 2)});
      ++i;
    } else {
      chars.push_back({static_cast<unsigned char>(raw[i]), static_cast<std::int32_t>(i + 1)});
    }
  }
  auto ws = [](unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); };
  std::vector<ModelTok> out;
  std::int32_t line = 1;
  std::int32_t pos = 0;
  std::size_t k = 0;
  for (;;) {
    while (k < chars.size() && chars[k].c != ';' && ws(chars[k].c)) {
      if (chars[k].c == '\n') ++line;
      pos = chars[k++].end;
    }
    if (k == chars.size()) break;
    ModelTok t{"", 0, line, 0};
    if (chars[k].c == ';') {
      t.text = ";";
      pos = std::max(pos, chars[k++].end);  // already read if it ended a run
    } else {
      while (k < chars.size() && chars[k].c != ';' && !ws(chars[k].c)) {
        if (t.text.size() < 511) t.text.push_back(static_cast<char>(chars[k].c));
        pos = chars[k++].end;
      }
      if (k < chars.size()) {
        pos = chars[k].end;  // the white space or delimiter that ends it is read
        if (chars[k].c != ';') {
          if (chars[k].c == '\n') ++line;
          ++k;
        }
      }
    }
    // After a lone CR the reader has looked at the next byte and put it
    // back: the position is still right after the CR.
    t.line = line;
    t.pos = pos;
    out.push_back(t);
  }
  return out;
}

// About 70 KiB of tokens, white space, CR LF and lone CR line ends and
// delimiters from a fixed seed, with CR LF pairs and long runs placed
// across every 1 KiB boundary, so that the stream's buffer is refilled in
// the middle of each kind of thing.
std::string long_schema_text() {
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  const char* const separators[] = {" ", "\n", "\r\n", "\r", "\t", ";", " ; ", "\r\r\n", "  \n"};
  std::string text;
  while (text.size() < 70 * 1024) {
    const std::size_t length = next(50) == 0 ? 600 : 1 + next(12);
    for (std::size_t i = 0; i < length; ++i) {
      const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_#\xe9";
      text.push_back(alphabet[next(sizeof alphabet - 1)]);
    }
    text += separators[next(sizeof separators / sizeof *separators)];
  }
  for (std::size_t b = 1024; b + 600 < text.size(); b += 1024) {
    if ((b / 1024) % 3 == 0) {
      text.replace(b - 1, 2, "\r\n");
    } else if ((b / 1024) % 3 == 1) {
      text.replace(b - 300, 600, std::string(600, 'L'));
    } else {
      text.replace(b - 1, 2, "\r;");
    }
  }
  return text;
}

}  // namespace

TEST(OLexWTokenTest, LongInputAgreesWithTheRulesAcrossBufferRefills) {
  TempDir dir;
  const std::string text = long_schema_text();
  const std::vector<ModelTok> want = model_tokens(text);
  ASSERT_GT(want.size(), 3000u);
  const std::string path = dir.write("long.SCH", text);

  OLexWToken reader(path.c_str());
  reader.use_delim(";");
  char* tok = nullptr;
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(reader.readt(&tok), 0) << "token " << i;
    ASSERT_EQ(std::string(tok), want[i].text) << "token " << i;
    ASSERT_EQ(reader.line(), want[i].line) << "token " << i;
    ASSERT_EQ(reader.token_line(), want[i].token_line) << "token " << i;
    ASSERT_EQ(reader.pos(), want[i].pos) << "token " << i;
  }
  EXPECT_EQ(reader.readt(&tok), -4);

  // Again, each third token pushed back and read a second time: the same
  // text and start line, and neither the line count nor the position move.
  // (A pushed-back ";" would leave an empty token behind its mark.)
  ASSERT_EQ(reader.open(path.c_str()), 0);
  reader.use_delim(";");
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(reader.readt(&tok), 0) << "token " << i;
    if (i % 3 == 0 && want[i].text.size() < 250 && want[i].text != ";") {
      ASSERT_EQ(reader.unreadt(tok), 0) << "token " << i;
      ASSERT_EQ(reader.readt(&tok), 0) << "token " << i;
    }
    ASSERT_EQ(std::string(tok), want[i].text) << "token " << i;
    ASSERT_EQ(reader.line(), want[i].line) << "token " << i;
    ASSERT_EQ(reader.token_line(), want[i].token_line) << "token " << i;
    ASSERT_EQ(reader.pos(), want[i].pos) << "token " << i;
  }
  EXPECT_EQ(reader.readt(&tok), -4);
}

// readt_steady between the calls its caller may make: tokens pushed back
// and read again, the sets installed anew (another string with the same
// delimiter, no delimiter and back, a white-space set and back), and the
// plain readt and reread_is_plain asked in between. Each token, its lines
// and place are the rules' ones, and reread_is_plain_steady answers as
// reread_is_plain does.
TEST(OLexWTokenTest, SteadyReadingAgreesWithTheRulesBetweenTheCallsItAllows) {
  TempDir dir;
  const std::string text = long_schema_text();
  const std::vector<ModelTok> want = model_tokens(text);
  const std::string path = dir.write("long.SCH", text);

  static const char kOtherSemicolon[] = ";";
  OLexWToken reader(path.c_str());
  reader.use_delim(";");
  char* tok = nullptr;
  std::size_t plain = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::int32_t line = -100;
    std::int32_t token_line = -100;
    if (i % 11 == 5) {
      ASSERT_EQ(reader.readt(&tok), 0) << "token " << i;
      line = reader.line();
      token_line = reader.token_line();
    } else {
      ASSERT_EQ(reader.readt_steady(&tok, &line, &token_line), 0) << "token " << i;
    }
    const bool again = reader.reread_is_plain(tok);
    ASSERT_EQ(reader.reread_is_plain_steady(tok), again) << "token " << i;
    if (again) ++plain;
    if (i % 3 == 0 && want[i].text.size() < 250 && want[i].text != ";") {
      ASSERT_EQ(reader.unreadt(tok), 0) << "token " << i;
      ASSERT_EQ(reader.readt_steady(&tok, &line, &token_line), 0) << "token " << i;
      ASSERT_EQ(reader.reread_is_plain_steady(tok), reader.reread_is_plain(tok)) << "token " << i;
    }
    ASSERT_EQ(std::string(tok), want[i].text) << "token " << i;
    ASSERT_EQ(line, want[i].line) << "token " << i;
    ASSERT_EQ(token_line, want[i].token_line) << "token " << i;
    ASSERT_EQ(reader.pos(), want[i].pos) << "token " << i;
    // Sets installed anew, the same as before for the next token. A
    // white-space set of the default's bytes makes the reader test each
    // value against it; so does, briefly, no delimiter.
    switch (i % 17) {
      case 4:
        reader.use_delim(kOtherSemicolon);
        break;
      case 8:
        reader.use_delim(nullptr);
        reader.use_delim(";");
        break;
      case 12:
        reader.use_ws("\t\n\v\f\r ");
        break;
      case 13:
        reader.use_ws(nullptr);
        break;
      default:
        break;
    }
  }
  std::int32_t line = -100;
  std::int32_t token_line = -100;
  EXPECT_EQ(reader.readt_steady(&tok, &line, &token_line), -4);
  EXPECT_EQ(line, -100);
  // A failed open leaves no file, whatever the state found before it.
  ASSERT_EQ(reader.open(path.c_str()), 0);
  ASSERT_EQ(reader.readt_steady(&tok, &line, &token_line), 0);
  EXPECT_EQ(reader.open((path + ".none").c_str()), -3);
  EXPECT_EQ(reader.readt_steady(&tok, &line, &token_line), -2);
  // The common case is the plain one: the check above compared both answers.
  EXPECT_GT(plain, want.size() / 2);
}

// Sets installed between two steady reads cut the next token, as they do
// for readt: each step installs its set (when it names one), then reads.
// (The first token of a file fills the block by the reader's general
// steps, so a change is tested from the second on.)
TEST(OLexWTokenTest, SteadyReadingTakesSetsInstalledBetweenTokens) {
  enum Install { kNone, kDelim, kWs };
  struct Step {
    Install install;
    const char* set;
    const char* want;
  };
  struct Case {
    const char* name;
    std::string input;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"NoDelimiterThenBack",
       "ab cd;ef gh;ij kl",
       {{kNone, nullptr, "ab"},
        {kDelim, nullptr, "cd;ef"},
        {kDelim, ";", "gh"},
        {kNone, nullptr, ";"},
        {kNone, nullptr, "ij"}}},
      {"AnotherDelimiter",
       "ab c,d;e f",
       {{kNone, nullptr, "ab"},
        {kDelim, ",", "c"},
        {kNone, nullptr, ","},
        {kNone, nullptr, "d;e"},
        {kDelim, ";", "f"}}},
      {"OtherWhiteSpaceThenTheDefault",
       "ab cd exf g",
       {{kNone, nullptr, "ab"},
        {kNone, nullptr, "cd"},
        {kWs, "x", "e"},
        {kWs, nullptr, "f"},
        {kNone, nullptr, "g"}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.write("steady.SCH", c.input);
    OLexWToken reader(path.c_str());
    reader.use_delim(";");
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.install == kDelim) reader.use_delim(step.set);
      if (step.install == kWs) reader.use_ws(step.set);
      char* tok = nullptr;
      std::int32_t line = 0;
      std::int32_t token_line = 0;
      ASSERT_EQ(reader.readt_steady(&tok, &line, &token_line), 0) << c.name << " step " << i;
      EXPECT_EQ(std::string(tok), step.want) << c.name << " step " << i;
      EXPECT_EQ(reader.reread_is_plain_steady(tok), reader.reread_is_plain(tok))
          << c.name << " step " << i;
    }
  }
}

// The steady reader takes a short common token as plain without looking at
// it again; a longer one, after short ones, is tested as reread_is_plain
// tests it (a token of 255 characters or more does not fit the push-back
// stack with its space and mark). Each token is read by readt_steady, or by
// readt between steady reads, and followed by a short one.
TEST(OLexWTokenTest, SteadyReadingProvesOnlyShortTokensPlainByTheirReading) {
  struct Case {
    std::size_t length;
    bool plain;  // what handing the token back and reading it again allows
  };
  const Case cases[] = {{1, true},   {15, true},   {16, true},   {17, true},   {253, true},
                        {254, true}, {255, false}, {300, false}, {511, false}, {600, false}};
  TempDir dir;
  for (const Case& c : cases) {
    for (const bool plain_readt : {false, true}) {
      std::string word;
      for (std::size_t i = 0; i < c.length; ++i) word += static_cast<char>('a' + i % 26);
      const std::string path = dir.write("short.SCH", "ab cd " + word + " ef\ngh");
      OLexWToken reader(path.c_str());
      reader.use_delim(";");
      const std::string shown =
          std::to_string(c.length) + (plain_readt ? " by readt" : " by readt_steady");
      const std::vector<std::string> want = {"ab", "cd", word.substr(0, 511), "ef", "gh"};
      for (std::size_t i = 0; i < want.size(); ++i) {
        char* tok = nullptr;
        std::int32_t line = 0;
        std::int32_t token_line = 0;
        if (plain_readt && i == 2) {
          ASSERT_EQ(reader.readt(&tok), 0) << shown;
        } else {
          ASSERT_EQ(reader.readt_steady(&tok, &line, &token_line), 0) << shown << " token " << i;
        }
        ASSERT_EQ(std::string(tok), want[i]) << shown << " token " << i;
        const bool steady = reader.reread_is_plain_steady(tok);
        EXPECT_EQ(steady, reader.reread_is_plain(tok)) << shown << " token " << i;
        if (i == 2) {
          EXPECT_EQ(steady, c.plain) << shown;
        }
      }
    }
  }
}

// Tokens pushed back whole that hold what would end a run from the file:
// a delimiter, white space, a line end (also when it is the line-end
// value), followed by more of the file.
TEST(OLexWTokenTest, PushedBackTextIsCutAsTheFileWouldBe) {
  struct Case {
    const char* name;
    const char* pushed;
    std::int16_t new_line;  // the line-end value
    std::vector<Tok> tokens;
  };
  // Pushed back, each value that is the line-end value takes its line off
  // the count, and reading it again puts it back.
  const Case cases[] = {
      {"a delimiter inside",
       "ab;cd",
       '\n',
       {{"ab", 1, 1}, {";", 1, 1}, {"cd", 1, 1}, {"tail", 2, 1}}},
      {"white space inside", "ab cd", '\n', {{"ab", 1, 1}, {"cd", 1, 1}, {"tail", 2, 1}}},
      {"a line end inside", "ab\ncd", '\n', {{"ab", 1, 1}, {"cd", 1, 1}, {"tail", 2, 1}}},
      {"the delimiter is the line end",
       "ab;cd",
       ';',
       {{"ab", 0, 1}, {";", 1, 1}, {"cd", 1, 1}, {"tail", 1, 1}}},
      {"the blank is the line end", "ab cd", ' ', {{"ab", 1, 1}, {"cd", 1, 1}, {"tail", 1, 1}}},
      {"a long pushed run",
       "abcdefghijklmnopqrstuvwxyz0123456789",
       '\n',
       {{"abcdefghijklmnopqrstuvwxyz0123456789", 1, 1}, {"tail", 2, 1}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    OLexWToken reader(dir.write("f", "tail\n").c_str());
    reader.use_delim(";");
    reader.set_new_line(c.new_line);
    ASSERT_EQ(reader.unreadt(c.pushed), 0) << c.name;
    expect_tokens(reader, c.tokens, c.name);
  }
}

namespace {

// The reader takes the file in blocks of this many bytes.
constexpr std::size_t kBlock = 64 * 1024;

// Blank-separated filler tokens of exactly `size` bytes, ending in a blank.
std::string filler(std::size_t size) {
  std::string text;
  while (text.size() + 8 <= size) text += "fill12 \n";
  text.append(size - text.size(), ' ');
  return text;
}

}  // namespace

// Each piece is placed so that the reader's first block ends inside it, at
// the "|": every token, line count, start line and position must be what
// the rules give, as if the file were read a byte at a time.
TEST(OLexWTokenTest, PiecesAcrossTheBlockEdgeReadAsTheRulesSay) {
  struct Case {
    const char* name;
    std::string before;  // the end of the first block
    std::string after;   // the start of the next, to the end of the file
  };
  const std::string long_run(700, 'q');
  const Case cases[] = {
      {"a token split", "abc", "def ghi\n"},
      {"a CR LF split", "abc\r", "\ndef\n"},
      {"a lone CR before the edge", "abc\r", "def"},
      {"CR CR LF split after the first CR", "abc\r", "\r\ndef"},
      {"a delimiter after the edge", "abc", ";def;"},
      {"a delimiter before the edge", "abc;", "def"},
      {"a line feed after the edge", "abc", "\ndef"},
      {"a blank before the edge", "abc ", "def"},
      {"the file ends at the edge without a line end", "abc", ""},
      {"the last token after the edge without a line end", "ab", "cd"},
      {"a run past 511 characters split", "x" + long_run, long_run + " tail\n"},
      {"a run cut at 511 ending at the edge", std::string(511, 'r'), "s t"},
      {"a Ctrl-Z split", "ab\x1a",
       "\x1a"
       "cd\n"},
      {"control and high bytes split", "a\x01\xff", "\x7f\x1f b"},
      {"a NUL before the edge", std::string("ab\0", 3), "cd ef"},
      {"a NUL after the edge", "ab", std::string("\0cd ef", 6)},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string text = filler(kBlock - c.before.size()) + c.before + c.after;
    ASSERT_EQ(text.size(), kBlock + c.after.size()) << c.name;
    const std::vector<ModelTok> want = model_tokens(text);
    const std::string path = dir.write("edge.SCH", text);
    OLexWToken reader(path.c_str());
    reader.use_delim(";");
    char* tok = nullptr;
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(reader.readt(&tok), 0) << c.name << " token " << i;
      // The token is a C string: a NUL in it ends what a caller sees.
      ASSERT_EQ(std::string(tok), std::string(want[i].text.c_str())) << c.name << " token " << i;
      ASSERT_EQ(reader.line(), want[i].line) << c.name << " token " << i;
      ASSERT_EQ(reader.token_line(), want[i].token_line) << c.name << " token " << i;
      ASSERT_EQ(reader.pos(), want[i].pos) << c.name << " token " << i;
    }
    EXPECT_EQ(reader.readt(&tok), -4) << c.name;
    EXPECT_EQ(reader.readt(&tok), -4) << c.name;
  }
}

// A NUL byte in the file is a character of its token like any control
// byte, also where the reader's block holds its own 0 after its end.
TEST(OLexWTokenTest, NulBytesStayInTheirToken) {
  TempDir dir;
  const std::string text = filler(kBlock - 2) + std::string("a\0\0b c", 6);
  OLexWToken reader(dir.write("nul.SCH", text).c_str());
  char* tok = nullptr;
  std::int16_t rc;
  while ((rc = reader.readt(&tok)) == 0 && std::string(tok) != "a") {
  }
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(std::memcmp(tok, "a\0\0b", 5), 0);
  ASSERT_EQ(reader.readt(&tok), 0);
  EXPECT_STREQ(tok, "c");
  EXPECT_EQ(reader.readt(&tok), -4);
}

// A file whose reading fails reads as one that has ended.
TEST(OLexWTokenTest, AReadErrorReadsAsTheEndOfTheFile) {
  TempDir dir;
  // A directory opens for reading here, and every read of it fails.
  OLexWToken reader(dir.path().c_str());
  ASSERT_NE(reader.fp, nullptr);
  char* tok = nullptr;
  EXPECT_EQ(reader.readt(&tok), -4);
  EXPECT_EQ(reader.readt(&tok), -4);
  EXPECT_EQ(reader.readc(), -4);
  EXPECT_EQ(reader.line(), 1);
}

// Once the end of the file has been reached, text added to the file later
// is not read: the end stays the end until the file is opened again.
TEST(OLexWTokenTest, TheEndOfTheFileStaysTheEnd) {
  TempDir dir;
  const std::string path = dir.write("grow.SCH", "one");
  OLexWToken reader(path.c_str());
  char* tok = nullptr;
  ASSERT_EQ(reader.readt(&tok), 0);
  EXPECT_STREQ(tok, "one");
  EXPECT_EQ(reader.readt(&tok), -4);
  std::FILE* more = std::fopen(path.c_str(), "ab");
  ASSERT_NE(more, nullptr);
  std::fputs(" two\n", more);
  std::fclose(more);
  EXPECT_EQ(reader.readt(&tok), -4);
  EXPECT_EQ(reader.readc(), -4);
  ASSERT_EQ(reader.open(path.c_str()), 0);
  ASSERT_EQ(reader.readt(&tok), 0);
  ASSERT_EQ(reader.readt(&tok), 0);
  EXPECT_STREQ(tok, "two");
}
