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

OLex::OLex() : OFile(), line_cnt(0), new_ln(10), stack(nullptr) {}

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
  if (OFile::open(path, "rt") != 0) return -3;
  line_cnt = 1;
  new_ln = 10;
  return 0;
}

// The file is read in text mode, which on this system leaves a CR LF line
// end as two bytes. Turn it into the single line feed that MS-DOS text mode
// delivers, so that a schema written there counts its lines the same way
// here. A CR alone stays a CR.
std::int16_t OLex::after_cr() {
  const int next = getc_unlocked(fp);
  if (next == '\n') return '\n';
  if (next != EOF) std::ungetc(next, fp);
  return '\r';
}

std::int32_t OLex::line() { return fp == nullptr ? -2 : line_cnt; }

void OLex::set_new_line(std::int16_t c) { new_ln = c; }

// ---- OLexWToken ----

OLexWToken::OLexWToken()
    : OLex(), t_buf{}, t_del(nullptr), t_ws(nullptr), t_line_(1), pending_{}, pending_cnt_(0) {}

OLexWToken::OLexWToken(const char* path) : OLexWToken() { open(path); }

// The OLex part releases the push-back stack and closes the file; the set
// strings belong to the caller.
OLexWToken::~OLexWToken() {}

std::int16_t OLexWToken::open(const char* path) {
  const std::int16_t rc = OLex::open(path);
  if (rc != 0) return rc;
  t_del = nullptr;
  t_ws = nullptr;
  t_line_ = 1;
  pending_cnt_ = 0;  // the push-back stack is empty now
  return 0;
}

void OLexWToken::use_delim(const char* delimiters) { t_del = delimiters; }

void OLexWToken::use_ws(const char* white_space) { t_ws = white_space; }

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
std::int16_t OLexWToken::read_run(std::size_t* len) {
  for (;;) {
    const std::int16_t c = file_char();
    if (c == -1) return -4;
    if (c == new_ln) ++line_cnt;
    if (delim_char(c) != 0) {
      unreadc(c);
      return c;
    }
    if (is_ws(c) != 0) return c;
    if (*len < kTokenMax) t_buf[(*len)++] = static_cast<char>(c);
  }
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
  return ran_out ? read_run(len) : c;
}

std::int16_t OLexWToken::readt(char** token_str) {
  drop_stale_pending();
  if (fp == nullptr) return -2;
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
      c = file_char();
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
      c = read_run(&len);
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

bool OLexWToken::reread_is_plain(const char* token_str) {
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
  const std::int16_t line_end = new_ln;
  std::size_t n = 0;
  if (t_ws == nullptr && (t_del == nullptr || (t_del[0] != '\0' && t_del[1] == '\0'))) {
    // The default white space and at most one delimiter (the parser's
    // sets), tested without a loop over the sets.
    const std::int16_t d = t_del == nullptr ? -1 : static_cast<unsigned char>(t_del[0]);
    for (; n < sizeof t_buf && text[n] != 0; ++n) {
      const std::int16_t c = text[n];
      if (c == line_end || c == d || c == ' ' || (c >= 9 && c <= 13)) return false;
    }
  } else {
    for (; n < sizeof t_buf && text[n] != 0; ++n) {
      const std::int16_t c = text[n];
      if (c == line_end || delim_char(c) != 0 || is_ws(c) != 0) return false;
    }
  }
  if (n == 0 || static_cast<std::size_t>(stack->space()) < n + 2) return false;
  return true;
}

std::int32_t OLexWToken::token_line() { return fp == nullptr ? -2 : t_line_; }
