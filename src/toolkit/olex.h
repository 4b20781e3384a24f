// OLex and OLexWToken: the character reader and the token reader.
//
// OLex reads a text file one character at a time, with a push-back stack of
// 256 two-byte values in front of the file and a line counter. OLexWToken
// cuts that character stream into tokens: runs of characters separated by
// white space, plus single-character delimiters that are tokens of their
// own. A token can be pushed back whole; the value 256, which no file byte
// can have, marks where a pushed-back token ends.
//
// Result codes: 0 (or a value) for success; -1 a bad argument; -2 no file
// is open; -3 the push-back stack is full, or open failed; -4 end of file.
// Nothing is printed.
#ifndef TRELLIS_TOOLKIT_OLEX_H_
#define TRELLIS_TOOLKIT_OLEX_H_

#include <stdio.h>

#include <cstddef>
#include <cstdint>

#include "toolkit/ofile.h"
#include "toolkit/ostack.h"

class OLex : public OFile {
 public:
  // Current line: 1 after open, +1 for each line-end character read, -1 for
  // each one pushed back.
  std::int32_t line_cnt;
  // The line-end character; the line feed after open.
  std::int16_t new_ln;
  // Push-back stack of 16-bit values; null until the first open. Owned.
  OStack* stack;

  // No stream and no push-back stack.
  OLex();
  // Built as by OLex(), then performs open(path); the outcome is not
  // reported (a failure shows as -2 from the next readc, unreadc or line).
  explicit OLex(const char* path);
  // Destroys the push-back stack, then closes the stream.
  ~OLex();

  OLex(const OLex&) = delete;
  OLex& operator=(const OLex&) = delete;

  // Opens `path` for reading in text mode with an empty push-back stack,
  // line 1 and the line feed as line end. 0; -1 when path is null; -3 when
  // the push-back stack cannot be created or set up (the reader then keeps
  // its old file and state), or the file cannot be opened (no file then).
  std::int16_t open(const char* path);
  // The next value: a pushed-back value if there is one, else the next byte
  // of the file (0..255). -2 when no file is open; -4 at end of file.
  std::int16_t readc();
  // Pushes `c` back in front of the file. 0; -2 no file; -1 c < 0; -3 the
  // push-back stack is full (nothing changes).
  std::int16_t unreadc(std::int16_t c);
  // line_cnt, or -2 when no file is open.
  std::int32_t line();
  // Makes `c` the line-end character until the next open.
  void set_new_line(std::int16_t c);

 protected:
  // The next byte of the file (0..255), a CR LF read as one line feed, or
  // -1 at end of file.
  std::int16_t file_char();
  // file_char after a CR.
  std::int16_t after_cr();
};

// readc and unreadc are defined here so that they inline into the token
// reader, which calls them once per character. Bytes come from the stream's own buffer,
// which stdio fills a block at a time; the stream belongs to this object
// alone, so it is read without taking the stream's lock, and its position
// stays what OFile::pos reports.

inline std::int16_t OLex::file_char() {
  const int c = getc_unlocked(fp);  // 0..255, or EOF (-1)
  if (c == '\r') return after_cr();
  return static_cast<std::int16_t>(c);
}

inline std::int16_t OLex::readc() {
  if (fp == nullptr) return -2;
  std::int16_t c;
  if (stack == nullptr || stack->pop(&c) != 0) c = file_char();
  // End of file is not a character: it never counts as a line end, even
  // when set_new_line made -1 the line-end value.
  if (c == -1) return -4;
  if (c == new_ln) ++line_cnt;
  return c;
}

inline std::int16_t OLex::unreadc(std::int16_t c) {
  if (fp == nullptr) return -2;
  if (c < 0) return -1;
  if (stack == nullptr || stack->push(&c) != 0) return -3;
  if (c == new_ln) --line_cnt;
  return 0;
}

inline std::int32_t OLex::line() { return fp == nullptr ? -2 : line_cnt; }

class OLexWToken : public OLex {
 public:
  // The last token read, NUL-terminated; at most 511 characters.
  char t_buf[512];
  // Delimiter set, or null for none. Belongs to the caller.
  const char* t_del;
  // White-space set, or null for the default (9 to 13 and 32). Belongs to
  // the caller.
  const char* t_ws;

  // No file, default sets.
  OLexWToken();
  // Built as by OLexWToken(), then performs open(path); the outcome is not
  // reported (a failure shows as -2 from the first readt).
  explicit OLexWToken(const char* path);
  // Destroys the OLex part; the set strings are not touched.
  ~OLexWToken();

  OLexWToken(const OLexWToken&) = delete;
  OLexWToken& operator=(const OLexWToken&) = delete;

  // OLex::open; on success both sets return to their defaults. 0, or the
  // failing result of OLex::open (-1 or -3).
  std::int16_t open(const char* path);
  // Installs the delimiter set (null: no delimiters). The string must stay
  // valid while installed.
  void use_delim(const char* delimiters);
  // Installs the white-space set (null: the default white space).
  void use_ws(const char* white_space);
  // 1 when `c` is a delimiter / white space, else 0. Set characters are
  // taken as bytes 0..255, so bytes from 128 up can be set members.
  std::int16_t delim_char(std::int16_t c);
  std::int16_t is_ws(std::int16_t c);
  // Reads the next token into t_buf and points *token_str at it. 0; -2 no
  // file open; -4 end of file before any character of a token (*token_str
  // is then unchanged). A run longer than 511 characters is cut to its first
  // 511; the rest of the run is consumed.
  std::int16_t readt(char** token_str);
  // Pushes `token_str` (its first 512 characters) back so that the next
  // readt returns it. 0; otherwise the first failing unreadc result: -2 no
  // file, -1 (also for a null token_str), -3 the push-back stack is full.
  std::int16_t unreadt(const char* token_str);
  // True when unreadt(token_str) and then readt would deliver the same
  // text with the same line() and token_line() and leave the reader as it
  // is now: token_str is t_buf (the token last delivered) and not empty, none
  // of its characters is a delimiter, white space or the line end, and the
  // push-back stack has room for the token, the space before it and its
  // mark. A caller that wants the token read again may then use it as it
  // stands instead of handing it back. False when no file is open; nothing
  // changes.
  bool reread_is_plain(const char* token_str);
  // The line on which the token last delivered by readt began (for an
  // empty token, the line when it was delivered); a pushed-back token read
  // again keeps its original line. 1 before the first token after open;
  // -2 when no file is open.
  std::int32_t token_line();

 private:
  // Start line of the last delivered token.
  std::int32_t t_line_;
  // One entry per pushed-back token still waiting in the push-back stack:
  // the stack index of its end-of-token mark and the line it began on.
  struct PendingToken {
    std::int16_t mark_index;
    std::int32_t line;
  };
  PendingToken pending_[256];
  std::int16_t pending_cnt_;

  // Under the parser's sets (the default white space and at most one
  // delimiter) a byte is an ordinary token character, neither white space
  // nor delimiter nor line end, exactly when it is above the space and
  // equal to neither of two values a and b; `table` answers that with one
  // look-up instead of a walk over the sets. `on` is false for other sets,
  // which are then tested as they stand, and no value is ordinary.
  struct OrdinaryTest {
    bool on;
    int a;
    int b;
    // table[c + 1] is 1 for an ordinary c, 0 for any other value from -1
    // (end of file) to 255.
    const unsigned char* table;
    bool ordinary(int c) const { return table[c + 1] != 0; }
  };
  // The test for the sets and line end installed now; builds the table
  // again when a or b has changed since it was last built.
  OrdinaryTest ordinary_test();
  void build_ordinary_table(int a, int b);
  // The table of the last a and b (-3 for both before the first build).
  unsigned char ordinary_table_[257];
  int table_a_;
  int table_b_;

  void drop_stale_pending();
  bool mark_at(std::int16_t index);
  // Reads the rest of a started token straight from the file; the value
  // that ended it (-4 at end of file). `ordinary` is ordinary_test().
  std::int16_t read_run(std::size_t* len, const OrdinaryTest& ordinary);
  // The same while values are pushed back (two-byte push-back elements).
  std::int16_t read_pushed_run(std::size_t* len);
  // A whole token from the file that begins with the ordinary `byte`, while
  // nothing is pushed back and `test` is on.
  void read_plain_token(int byte, const OrdinaryTest& test);
  // readt's general steps, for any source of values; `ahead` is a value
  // already read from the file for the first step, or -2 for none.
  std::int16_t read_token(char** token_str, const OrdinaryTest& ordinary, int ahead);
};

inline OLexWToken::OrdinaryTest OLexWToken::ordinary_test() {
  // No value is ordinary under other sets.
  static const unsigned char kNoneOrdinary[257] = {};
  OrdinaryTest test{false, -1, -1, kNoneOrdinary};
  if (t_ws != nullptr) return test;
  if (t_del != nullptr && t_del[0] != '\0') {
    if (t_del[1] != '\0') return test;
    test.a = static_cast<unsigned char>(t_del[0]);
  }
  // The default white space, the CR and the end of file are all at or
  // below the space, and so is a line end of 10; a line end above it is
  // the second value.
  test.b = new_ln > ' ' ? new_ln : test.a;
  if (test.a != table_a_ || test.b != table_b_) build_ordinary_table(test.a, test.b);
  test.on = true;
  test.table = ordinary_table_;
  return test;
}

// line() and token_line() are asked after every token.
inline std::int32_t OLexWToken::token_line() { return fp == nullptr ? -2 : t_line_; }

#endif  // TRELLIS_TOOLKIT_OLEX_H_
