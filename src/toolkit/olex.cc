// OLex and OLexWToken: character reader with push-back and line counting,
// and the token reader built on it.
#include "toolkit/olex.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

namespace {

// Ends a pushed-back token in the push-back stack; no file byte has it.
constexpr std::int16_t kEndOfToken = 256;
// Capacity of the push-back stack, and its element: one 16-bit value.
constexpr std::int16_t kPushBackSize = 256;
constexpr std::int16_t kPushBackElement = 2;
// t_buf holds this many characters and the terminating NUL.
constexpr std::size_t kTokenMax = 511;
// unreadt pushes back at most this many characters of its token.
constexpr std::size_t kUnreadMax = 512;

// Compares with each character of a set as a byte 0..255, so that a byte
// from 128 up in the set matches the same byte from the file. The set's
// terminating NUL is not a member.
std::int16_t in_set(const char* set, std::int16_t c) {
  for (const char* p = set; *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) == c) return 1;
  }
  return 0;
}

}  // namespace

// ---- OLex ----

OLex::OLex() : OFile(), line_cnt(0), new_ln(10), stack(nullptr), in_cur_(in_), in_end_(in_) {
  in_[0] = 0;
}

OLex::OLex(const char* path) : OLex() { open(path); }

OLex::~OLex() {
  delete stack;
  stack = nullptr;
}

std::int16_t OLex::open(const char* path) {
  if (path == nullptr) return -1;
  if (stack == nullptr) {
    stack = new (std::nothrow) OStack();
    if (stack == nullptr) return -3;
  }
  // A successful setup empties the stack: a reopen discards what was
  // pushed back. A failed one leaves the old file and its push-back intact.
  if (stack->setup(kPushBackElement, kPushBackSize) != 0) return -3;
  const std::int16_t rc = OFile::open(path, "rt");
  // The old file's block goes with it, whether or not the new one opened.
  drop_block();
  if (rc != 0) return -3;
  line_cnt = 1;
  new_ln = 10;
  return 0;
}

// The file is read in text mode, which on this system leaves a CR LF line
// end as two bytes. Turn it into the single line feed that MS-DOS text mode
// delivers, so that a schema written there counts its lines the same way
// here. A CR alone stays a CR.
std::int16_t OLex::after_cr() {
  if (in_cur_ == in_end_ && !fill()) return '\r';
  // The byte after a lone CR stays where it is, to be read next.
  if (*in_cur_ != '\n') return '\r';
  ++in_cur_;
  return '\n';
}

bool OLex::fill() {
  drop_block();
  // The stream's own reading stops for good at the end of the file; a
  // block read straight into this buffer would try the file again, so the
  // end of file seen once is kept here too.
  if (fp == nullptr || std::feof(fp) != 0) return false;
  const std::size_t n = std::fread(in_, 1, kBlockSize, fp);
  in_end_ = in_ + n;
  std::memset(in_end_, 0, kBlockPad);
  return n != 0;
}

std::int32_t OLex::pos() {
  if (fp == nullptr) return -2;
  const long where = std::ftell(fp);
  if (where < 0) return -3;
  // The stream stands at the end of the block.
  const long at = where - static_cast<long>(in_end_ - in_cur_);
  if (at < 0 || at > INT32_MAX) return -3;
  return static_cast<std::int32_t>(at);
}

std::int16_t OLex::move(std::int32_t offset) {
  if (fp == nullptr) return -2;
  if (offset < 0) return -1;
  drop_block();
  return OFile::move(offset);
}

std::int16_t OLex::read(void* buf, std::int16_t bytes) {
  if (fp == nullptr) return -2;
  if (buf == nullptr || bytes <= 0) return -1;
  const std::size_t want = static_cast<std::size_t>(bytes);
  const std::size_t held = std::min(want, static_cast<std::size_t>(in_end_ - in_cur_));
  std::memcpy(buf, in_cur_, held);
  in_cur_ += held;
  if (held == want) return bytes;
  const std::int16_t rest =
      OFile::read(static_cast<unsigned char*>(buf) + held, static_cast<std::int16_t>(want - held));
  return static_cast<std::int16_t>(held + static_cast<std::size_t>(rest));
}

void OLex::set_new_line(std::int16_t c) { new_ln = c; }

// ---- OLexWToken ----

OLexWToken::OLexWToken()
    : OLex(),
      t_buf{},
      t_del(nullptr),
      t_ws(nullptr),
      t_line_(1),
      pending_{},
      pending_cnt_(0),
      ordinary_table_{},
      run_end_table_{},
      table_a_(-3),
      table_line_end_(-3),
      plain_copy_{},
      copy_len_(0),
      steady_(0),
      steady_ordinary_(kNoOrdinary + 1) {}

const unsigned char OLexWToken::kNoOrdinary[257] = {};

OLexWToken::OLexWToken(const char* path) : OLexWToken() { open(path); }

// The OLex part releases the push-back stack and closes the file; the set
// strings belong to the caller.
OLexWToken::~OLexWToken() {}

std::int16_t OLexWToken::open(const char* path) {
  unsteady();  // a failed open may leave no file
  const std::int16_t rc = OLex::open(path);
  if (rc != 0) return rc;
  t_del = nullptr;
  t_ws = nullptr;
  t_line_ = 1;
  pending_cnt_ = 0;  // the push-back stack is empty now
  return 0;
}

void OLexWToken::use_delim(const char* delimiters) {
  t_del = delimiters;
  unsteady();
}

void OLexWToken::use_ws(const char* white_space) {
  t_ws = white_space;
  unsteady();
}

bool OLexWToken::find_steady() {
  if (!common_state()) return false;
  // The stack is empty: room for 17 values is what reread_is_plain asks
  // for a token of up to 15 characters.
  steady_ = stack_has_room() ? 2 : 1;
  steady_ordinary_ = ordinary_table_ + 1;
  return true;
}

std::int16_t OLexWToken::read_steady_other(char** token_str, std::int32_t* line,
                                           std::int32_t* token_line) {
  if (steady_ == 0 && find_steady() && read_common<true>(token_str, line, token_line)) return 0;
  return read_other_with_lines(token_str, line, token_line);
}

std::int16_t OLexWToken::delim_char(std::int16_t c) {
  if (t_del == nullptr) return 0;
  return in_set(t_del, c);
}

std::int16_t OLexWToken::is_ws(std::int16_t c) {
  if (t_ws == nullptr) {
    // The six characters of the C locale's white-space class, spelled out
    // so that no locale can add bytes from 128 up.
    return (c == ' ' || (c >= 9 && c <= 13)) ? 1 : 0;
  }
  return in_set(t_ws, c);
}

const unsigned char* OLexWToken::ordinary_values_other() {
  // No value is ordinary under other sets.
  if (t_ws != nullptr) return kNoOrdinary + 1;
  int a = -1;
  const char* const d = t_del;
  if (d != nullptr && d[0] != '\0') {
    if (d[1] != '\0') return kNoOrdinary + 1;
    a = static_cast<unsigned char>(d[0]);
  }
  const int line_end = new_ln;
  if (a != table_a_ || line_end != table_line_end_) build_ordinary_table(a, line_end);
  return ordinary_table_ + 1;
}

void OLexWToken::build_ordinary_table(int a, int line_end) {
  // Ordinary: every value above the space but a and the line end. The
  // bytes that end a run are all at or below the space; the entries above
  // it stay the 0 they were made with.
  std::memset(ordinary_table_, 0, ' ' + 2);
  std::memset(&ordinary_table_[' ' + 2], 1, sizeof ordinary_table_ - (' ' + 2));
  if (a > ' ') ordinary_table_[a + 1] = 0;
  if (line_end > ' ' && line_end < 256) ordinary_table_[line_end + 1] = 0;
  for (int c = 0; c <= ' '; ++c) {
    const bool blank = c == ' ' || (c >= 9 && c <= 13 && c != '\r');
    run_end_table_[c] = (blank && c != a) ? (c == line_end ? 2 : 1) : 0;
  }
  table_a_ = a;
  table_line_end_ = line_end;
  // The copy of the last plain token was proved by the old table.
  copy_len_ = 0;
}

bool OLexWToken::mark_at(std::int16_t index) {
  if (stack == nullptr || stack->s_ptr == nullptr || stack->e_size != kPushBackElement) {
    return false;
  }
  std::int16_t v;
  std::memcpy(&v,
              static_cast<const unsigned char*>(stack->s_ptr) +
                  static_cast<std::size_t>(index) * kPushBackElement,
              sizeof v);
  return v == kEndOfToken;
}

// Forgets pushed-back tokens whose mark has left the push-back stack by a
// way other than readt (readc by hand, a reopen).
void OLexWToken::drop_stale_pending() {
  const std::int16_t depth = (stack != nullptr && stack->s_ptr != nullptr) ? stack->total() : 0;
  while (pending_cnt_ > 0) {
    const std::int16_t m = pending_[pending_cnt_ - 1].mark_index;
    if (m < depth && mark_at(m)) break;
    --pending_cnt_;
  }
}

// The rest of a started token when nothing is pushed back: the same steps
// as readt's loop for values from the file, without asking the push-back
// stack for each one (nothing can be pushed back while the run is read).
// An ordinary byte is stored at once; any other value takes every step.
std::int16_t OLexWToken::read_run(std::size_t* len, const unsigned char* ordinary) {
  std::size_t n = *len;
  for (;;) {
    const int byte = next_byte();
    if (ordinary[byte] != 0) {
      if (n < kTokenMax) t_buf[n++] = static_cast<char>(byte);
      continue;
    }
    const std::int16_t c = byte == '\r' ? after_cr() : static_cast<std::int16_t>(byte);
    if (c == -1) {
      *len = n;
      return -4;
    }
    if (c == new_ln) ++line_cnt;
    if (delim_char(c) != 0) {
      unreadc(c);
      *len = n;
      return c;
    }
    if (is_ws(c) != 0) {
      *len = n;
      return c;
    }
    if (n < kTokenMax) t_buf[n++] = static_cast<char>(c);
  }
}

// The rest of a token that readt began from the block: `n` characters
// are in t_buf, and the byte at in_cur_ is not an ordinary one, or the
// token has its 511 characters. The steps of readt's loop and read_run,
// with the ordinary bytes found by a scan of the block (which stops at the
// 0 after the block's end) and copied in one piece, and the delimiter and
// white-space tests as single comparisons; `ordinary` is ordinary_values()
// (a table of the parser's sets, since the token began with an ordinary
// byte).
void OLexWToken::read_plain_token(const unsigned char* ordinary, std::size_t n,
                                  std::int32_t start_line) {
  const int a = table_a_;  // the delimiter, or -1 for none
  unsigned char* p = in_cur_;
  for (;;) {
    unsigned char* const run = p;
    while (ordinary[*p] != 0) ++p;
    // Past 511 characters the run is still consumed, so that the cut token
    // ends where the text says it ends.
    const std::size_t k = std::min(static_cast<std::size_t>(p - run), kTokenMax - n);
    std::memcpy(t_buf + n, run, k);
    n += k;
    in_cur_ = p;
    // The value after the ordinary bytes. At the block's end it is the
    // first of the next block, an ordinary byte when the token goes on
    // there, which the last step below stores like any other.
    const int byte = next_byte();
    if (byte == -1) break;
    const std::int16_t c = byte == '\r' ? after_cr() : static_cast<std::int16_t>(byte);
    if (c == new_ln) ++line_cnt;
    if (c == a) {  // the delimiter
      unreadc(c);
      break;
    }
    if (c == ' ' || (c >= 9 && c <= 13)) break;  // the white space that ends it
    // Neither: part of the token, like the ordinary bytes.
    if (n < kTokenMax) t_buf[n++] = static_cast<char>(c);
    p = in_cur_;
  }
  t_line_ = start_line;
  t_buf[n] = '\0';
}

// The rest of a started token while values are pushed back: the same steps
// as readt's loop for values from the push-back stack, kept in locals (the
// token's bytes are stored as chars, which the compiler must assume may
// change any member). When the stack runs out, read_run goes on in the
// file.
std::int16_t OLexWToken::read_pushed_run(std::size_t* len) {
  unsigned char* const slots = static_cast<unsigned char*>(stack->s_ptr);
  const std::int16_t line_end = new_ln;
  std::int16_t top = stack->s_top;
  std::int32_t lines = line_cnt;
  std::size_t n = *len;
  std::int16_t c = 0;
  bool ran_out = false;
  for (;;) {
    if (top < 0) {
      ran_out = true;
      break;
    }
    const std::int16_t slot = top--;
    std::memcpy(&c, slots + static_cast<std::size_t>(slot) * kPushBackElement, sizeof c);
    if (c == -1) {
      c = -4;
    } else if (c == line_end) {
      ++lines;
    }
    if (c < 0) break;
    if (c == kEndOfToken) {
      if (pending_cnt_ > 0 && pending_[pending_cnt_ - 1].mark_index == slot) --pending_cnt_;
      break;
    }
    if (delim_char(c) != 0) {
      // Back into the slot it has just left, as unreadc would put it.
      ++top;
      if (c == line_end) --lines;
      break;
    }
    if (is_ws(c) != 0) break;
    if (n < kTokenMax) t_buf[n++] = static_cast<char>(c);
  }
  stack->s_top = top;
  line_cnt = lines;
  *len = n;
  return ran_out ? read_run(len, ordinary_values()) : c;
}

// What the inline readt leaves: a token pushed back, the block used up, a
// token that does not begin with an ordinary byte, or one that goes on past
// its first blank-free run.
std::int16_t OLexWToken::read_other_token(char** token_str) {
  unsteady();  // it may push back the value that ends the token
  if (pending_cnt_ > 0) drop_stale_pending();
  if (fp == nullptr) return -2;
  const unsigned char* const ordinary = ordinary_values();
  // -1 when the first test below finds the file at its end, else none.
  int ahead = -2;
  if (stack == nullptr || stack->s_ptr == nullptr || stack->s_top < 0) {
    if (in_cur_ == in_end_ && !fill()) {
      ahead = -1;
    } else if (ordinary[*in_cur_] != 0) {
      // A token that begins with an ordinary byte of the block. Most are
      // short and end with a blank or a line feed within the block: those
      // are copied and ended here, the others go on in read_plain_token.
      const std::int32_t start_line = line_cnt;
      unsigned char* const run = in_cur_;
      unsigned char* p = run + 1;
      while (ordinary[*p] != 0) ++p;
      std::size_t n = static_cast<std::size_t>(p - run);
      if (n > kTokenMax) n = kTokenMax;  // the rest of the run is passed
      copy_run(t_buf, run, n);
      const unsigned end = run_end_table_[*p];
      if (end != 0) {
        line_cnt += static_cast<std::int32_t>(end - 1);
        in_cur_ = p + 1;
        t_line_ = start_line;
        t_buf[n] = '\0';
      } else {
        in_cur_ = p;
        read_plain_token(ordinary, n, start_line);
      }
      if (token_str != nullptr) *token_str = t_buf;
      return 0;
    }
  }
  return read_token(token_str, ordinary, ahead);
}

std::int16_t OLexWToken::read_token(char** token_str, const unsigned char* ordinary, int ahead) {
  constexpr int kNone = -2;
  std::size_t len = 0;
  bool started = false;
  std::int32_t start_line = 0;
  std::int16_t c;
  for (;;) {
    // Where the value comes from decides the line a token beginning with it
    // is credited to: a character of a pushed-back token keeps the line
    // that token began on. `slot` is the push-back slot the value left, -1
    // for a value from the file. (This is readc, with the slot noted.)
    const std::int32_t line_before = line_cnt;
    std::int16_t slot = -1;
    if (stack != nullptr && stack->s_ptr != nullptr && stack->s_top >= 0) {
      slot = stack->s_top;
      stack->pop(&c);
    } else {
      const int byte = ahead != kNone ? ahead : next_byte();
      ahead = kNone;
      if (!started && ordinary[byte] != 0) {
        // A token begins with an ordinary byte from the file: the steps
        // below would store it and read the rest of the run.
        started = true;
        start_line = line_before;
        t_buf[len++] = static_cast<char>(byte);
        c = read_run(&len, ordinary);
        break;
      }
      c = byte == '\r' ? after_cr() : static_cast<std::int16_t>(byte);
    }
    // End of file is -4 and never a line end (any value left is passed on
    // as readc passes it).
    if (c == -1) {
      c = -4;
    } else if (c == new_ln) {
      ++line_cnt;
    }
    if (c < 0) break;
    if (c == kEndOfToken) {
      if (pending_cnt_ > 0 && pending_[pending_cnt_ - 1].mark_index == slot) --pending_cnt_;
      break;
    }
    const bool delim = delim_char(c) != 0;
    if (delim && started) {
      unreadc(c);  // always finds room: c has just left the stack or come from the file
      break;
    }
    if (!delim && is_ws(c)) {
      if (!started) continue;  // leading white space is skipped
      break;                   // the white space that ends a token is consumed
    }
    if (!started) {
      started = true;
      start_line = line_before;
      if (slot >= 0) {
        // The nearest pushed-back token below this character's slot owns it.
        for (std::int16_t k = pending_cnt_ - 1; k >= 0; --k) {
          if (pending_[k].mark_index < slot) {
            start_line = pending_[k].line;
            break;
          }
        }
      }
    }
    // Past 511 characters the run is still consumed, so that the cut token
    // ends where the text says it ends.
    if (len < kTokenMax) t_buf[len++] = static_cast<char>(c);
    if (delim) break;  // a delimiter is a token of its own
    if (slot <= 0) {
      // Nothing is pushed back (any more): the rest of the run comes from
      // the file.
      c = read_run(&len, ordinary);
      break;
    }
    if (stack->e_size == kPushBackElement) {
      c = read_pushed_run(&len);
      break;
    }
  }
  if (c < 0 && !started) return c;
  t_line_ = started ? start_line : line_cnt;
  t_buf[len] = '\0';
  if (token_str != nullptr) *token_str = t_buf;
  return 0;
}

std::int16_t OLexWToken::unreadt(const char* token_str) {
  unsteady();
  if (fp == nullptr) return -2;
  if (token_str == nullptr) return -1;
  // One space, then the token's first 512 characters, reversed: popped
  // back, they give the space (skipped as white space), the token in order,
  // then the mark that ends it whatever follows.
  char work[1 + kUnreadMax];
  work[0] = ' ';
  const std::size_t n = ::strnlen(token_str, kUnreadMax);
  std::memcpy(work + 1, token_str, n);
  std::reverse(work, work + n + 1);

  drop_stale_pending();
  if (unreadc(kEndOfToken) == 0 && pending_cnt_ < kPushBackSize) {
    pending_[pending_cnt_].mark_index = static_cast<std::int16_t>(stack->total() - 1);
    pending_[pending_cnt_].line = t_line_;
    ++pending_cnt_;
  }
  if (stack != nullptr && stack->s_ptr != nullptr && stack->e_size == kPushBackElement &&
      stack->space() > static_cast<std::int16_t>(n)) {
    // Room for all: the values go into their slots in one pass, as the
    // unreadc calls below would put them, with the same line count.
    unsigned char* const slots = static_cast<unsigned char*>(stack->s_ptr);
    const std::int16_t bottom = static_cast<std::int16_t>(stack->s_top + 1);
    std::int32_t lines = line_cnt;
    for (std::size_t i = 0; i < n + 1; ++i) {
      const std::int16_t v = static_cast<unsigned char>(work[i]);
      std::memcpy(slots + (static_cast<std::size_t>(bottom) + i) * kPushBackElement, &v, sizeof v);
      if (v == new_ln) --lines;
    }
    stack->s_top = static_cast<std::int16_t>(bottom + n);
    line_cnt = lines;
    return 0;
  }
  for (std::size_t i = 0; i < n + 1; ++i) {
    // A byte is a byte: 128..255 go back as themselves, not as negatives.
    const std::int16_t rc = unreadc(static_cast<unsigned char>(work[i]));
    if (rc != 0) return rc;
  }
  return 0;
}

bool OLexWToken::reread_is_plain_out_of_line(const char* token_str) {
  return reread_is_plain(token_str);
}

bool OLexWToken::reread_is_plain_by_scan(const char* token_str) {
  if (fp == nullptr || token_str != t_buf) return false;
  if (stack == nullptr || stack->s_ptr == nullptr || stack->e_size != kPushBackElement) {
    return false;
  }
  if (pending_cnt_ >= kPushBackSize) return false;
  // unreadt would push the mark, then the space and the characters; popped
  // again they give the space (skipped), the characters (none of which ends
  // the token early or counts a line), then the mark, which ends the token
  // and takes its recorded line away with it. The characters are tested as
  // delim_char and is_ws test them.
  const unsigned char* const text = reinterpret_cast<const unsigned char*>(t_buf);
  const unsigned char* const plain = ordinary_values();
  std::size_t n = 0;
  // The ordinary characters at the start need no test but the look-up;
  // when the last byte of t_buf is not ordinary, it ends that run at the
  // latest, so the run is found without a bound test.
  if (plain[text[sizeof t_buf - 1]] == 0) {
    while (plain[text[n]] != 0) ++n;
  }
  for (; n < sizeof t_buf; ++n) {
    const std::int16_t c = text[n];
    if (plain[c] != 0) continue;
    if (c == 0) break;
    if (c == new_ln || delim_char(c) != 0 || is_ws(c) != 0) return false;
  }
  if (n == 0 || static_cast<std::size_t>(stack->space()) < n + 2) return false;
  return true;
}
