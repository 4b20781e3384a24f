// OLex and OLexWToken: the character reader and the token reader.
//
// OLex reads a text file one character at a time, with a push-back stack of
// 256 two-byte values in front of the file and a line counter. The file is
// read into a block the reader owns, 64 KiB at a time; pos, move and read
// answer for the reader's place in the file, not for the block read ahead.
// OLexWToken cuts that character stream into tokens: runs of characters
// separated by white space, plus single-character delimiters that are
// tokens of their own. A token can be pushed back whole; the value 256,
// which no file byte can have, marks where a pushed-back token ends.
//
// Result codes: 0 (or a value) for success; -1 a bad argument; -2 no file
// is open; -3 the push-back stack is full, or open failed; -4 end of file.
// Nothing is printed.
#ifndef TRELLIS_TOOLKIT_OLEX_H_
#define TRELLIS_TOOLKIT_OLEX_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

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

  // OFile's operations, for the place up to which the reader has taken
  // bytes: the bytes of the block not yet taken are not counted as read.
  // pos: that place (-2, -3 as OFile::pos). move: drops the block, then
  // OFile::move. read: the block's bytes first, then OFile::read for the
  // rest; the count delivered (-2, -1 as OFile::read). The push-back stack
  // is not touched by any of them.
  std::int32_t pos();
  std::int16_t move(std::int32_t offset);
  std::int16_t read(void* buf, std::int16_t bytes);

 protected:
  // Bytes read from the file ahead of the reader: the next at in_cur_, the
  // block's end at in_end_. The byte at in_end_ is always 0, so that a scan
  // for bytes of some kind that 0 is not stops there without a bound test.
  // After a fill the kBlockPad bytes from in_end_ on are all 0, so that
  // kBlockPad bytes may be taken in one piece from any byte of the block.
  static constexpr std::size_t kBlockSize = 64 * 1024;
  static constexpr std::size_t kBlockPad = 16;
  unsigned char* in_cur_;
  unsigned char* in_end_;
  unsigned char in_[kBlockSize + kBlockPad];

  // Reads the next block of the file, all that is left of it at most;
  // false when nothing came (end of file, a read error, no file). After an
  // end of file nothing more is read, as with the stream's own reading; a
  // read error is tried again at the next fill.
  bool fill();
  // The next byte of the file (0..255), or -1 (end of file or error).
  int next_byte() {
    if (in_cur_ != in_end_) return *in_cur_++;
    return fill() ? *in_cur_++ : -1;
  }
  // Forgets the block (the file is opened again or moved).
  void drop_block() {
    in_cur_ = in_;
    in_end_ = in_;
    in_[0] = 0;
  }
  // The next byte of the file (0..255), a CR LF read as one line feed, or
  // -1 at end of file.
  std::int16_t file_char();
  // file_char after a CR.
  std::int16_t after_cr();
};

// readc and unreadc are defined here so that they inline into the token
// reader, which calls them once per character.

inline std::int16_t OLex::file_char() {
  const int c = next_byte();  // 0..255, or -1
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
  // readt, then on success line() and token_line() as they stand after it
  // into *line and *token_line (both left alone otherwise), for a caller
  // that asks for them after every token. No argument may be null.
  std::int16_t readt(char** token_str, std::int32_t* line, std::int32_t* token_line);
  // readt for a caller that, since its last call of readt_steady, has
  // written none of the reader's public members (the sets, the line end,
  // the file, the push-back stack, the counters, the token's text in
  // t_buf) and called none of its members that change them but unreadt,
  // use_delim, use_ws and open (not unreadc, set_new_line, move, read or
  // close). The same tokens, results and lines as readt; the state that
  // the last call found fit for the common token is not tested again until
  // one of those four, a token that is not the common one, or a common one
  // of 16 characters or more is met.
  std::int16_t readt_steady(char** token_str, std::int32_t* line, std::int32_t* token_line);
  // reread_is_plain for the same caller, with nothing asked of the reader
  // since its last readt_steady but what changes none of its state, and
  // the token's text left as it was delivered. While the state found fit
  // for the common token stands, the token just delivered is one of fewer
  // than 16 characters, all ordinary: plain without a look at it.
  [[gnu::always_inline]] bool reread_is_plain_steady(const char* token_str);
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
  // equal to neither the delimiter a nor the line end; a table answers that
  // with one look-up instead of a walk over the sets. Under other sets no
  // value is ordinary, and each is tested against the sets as they stand.
  //
  // The table for the sets and line end installed now, indexed by the
  // value from -1 (end of file) to 255: 1 for an ordinary value, else 0.
  // Builds the tables again when a or the line end has changed since they
  // were last built.
  const unsigned char* ordinary_values();
  // ordinary_values for all other sets (no delimiter, other white space, a
  // line end or delimiter changed since the tables were built).
  const unsigned char* ordinary_values_other();
  void build_ordinary_table(int a, int line_end);
  // The table of the last a and line end (-3 for both before the first
  // build).
  unsigned char ordinary_table_[257];
  // With it, for the bytes 0 to 255: 1 for a byte that ends a run of
  // ordinary bytes in the block as a token, consumed with it (white space
  // other than the CR, since a CR LF is one line end, and not the
  // delimiter), 2 for such a byte that is the line end as well, else 0 (the
  // 0 after the block's end among them, and every byte above the space, as
  // made and never written). Kept apart from the first table so that the
  // scan of a run tests each byte against 0 in memory.
  unsigned char run_end_table_[256];
  int table_a_;
  int table_line_end_;

  // The first 16 bytes of t_buf as the inline readt left them when it last
  // delivered a token of fewer than 16 characters, with the token's NUL;
  // copy_len_ is that token's length, or 0 when no such copy stands for
  // the table as it is now (none yet, or the table was built again since).
  // Every character of that token was ordinary by the table, so t_buf holds
  // a plain token again whenever its first 16 bytes are these: a cheaper
  // proof for reread_is_plain than a test of each character. readt_steady
  // makes no copy: its caller leaves the token's text alone.
  unsigned char plain_copy_[16];
  std::size_t copy_len_;
  // For readt_steady: 0 when the state has not been found fit for the
  // common token since the last unreadt, use_delim, use_ws, open, token
  // read by read_other_token or common token of 16 characters or more; 1
  // when it has (nothing pushed back, a file open, the parser's sets, their
  // table built); 2 when besides the push-back stack had room then for a
  // token of 15 characters, its space and its mark, as reread_is_plain
  // asks. So while it is 2 the last token delivered is a common one of
  // fewer than 16 characters.
  std::uint8_t steady_;
  // The table readt_steady's common read looks the token's bytes up in:
  // the ordinary table while steady_ stands, else kNoOrdinary, by which no
  // byte is ordinary, so that its first look-up sends the read to the
  // steps that find the state (read_steady_other). One look-up stands for
  // the test of steady_.
  const unsigned char* steady_ordinary_;
  // 257 zeros: no value from -1 to 255 is ordinary.
  static const unsigned char kNoOrdinary[257];
  // steady_ 0: the state is to be found again.
  void unsteady() {
    steady_ = 0;
    steady_ordinary_ = kNoOrdinary + 1;
  }
  // Tests the state as the inline readt does; when it is fit, sets steady_
  // and steady_ordinary_ and true.
  bool find_steady();
  // readt_steady when its common read did not take the token: the state
  // is found first if it does not stand.
  std::int16_t read_steady_other(char** token_str, std::int32_t* line, std::int32_t* token_line);
  // The state the common token is read in: nothing pushed back, a file
  // open, the parser's sets with their table built.
  [[gnu::always_inline]] bool common_state();
  // The push-back stack has room for 17 values: a token of up to 15
  // characters, its space and its mark.
  bool stack_has_room() const {
    return stack != nullptr && stack->s_ptr != nullptr && stack->e_size == 2 &&
           stack->s_size - stack->s_top - 1 >= 17;
  }
  // The token at `token_str` is the one just delivered in t_buf, and its
  // first 16 bytes are still plain_copy_.
  bool copy_proves_plain(const char* token_str) const;
  // read_other_token, and the lines of a token it delivers.
  std::int16_t read_other_with_lines(char** token_str, std::int32_t* line,
                                     std::int32_t* token_line);
  // The common token of the inline readt, with the tables the parser's
  // sets: false, with nothing taken, when the token is another. kSteady:
  // for readt_steady, by steady_ordinary_ (false while the state does not
  // stand), making no copy of the token; else for readt, by the ordinary
  // table, with the copy of a short token's first 16 bytes.
  template <bool kSteady>
  [[gnu::always_inline]] bool read_common(char** token_str, std::int32_t* line,
                                          std::int32_t* token_line);
  // reread_is_plain when the copy above does not prove the token plain.
  bool reread_is_plain_by_scan(const char* token_str);
  // reread_is_plain out of line, for reread_is_plain_steady when the state
  // or the copy does not stand.
  bool reread_is_plain_out_of_line(const char* token_str);

  void drop_stale_pending();
  bool mark_at(std::int16_t index);
  // Reads the rest of a started token straight from the file; the value
  // that ended it (-4 at end of file). `ordinary` is ordinary_values().
  std::int16_t read_run(std::size_t* len, const unsigned char* ordinary);
  // The same while values are pushed back (two-byte push-back elements).
  std::int16_t read_pushed_run(std::size_t* len);
  // The rest of a token that readt began from the block, with `n`
  // characters in t_buf, on line `start_line`, while nothing is pushed
  // back; `ordinary` is ordinary_values().
  void read_plain_token(const unsigned char* ordinary, std::size_t n, std::int32_t start_line);
  // readt for every token but the common one the inline part ends.
  std::int16_t read_other_token(char** token_str);
  // The length of the run of ordinary bytes that begins with the ordinary
  // byte at `run`, in the block (the 0 after its end ends every run). A run
  // is mostly a few bytes: the first eight are looked at by their offsets.
  [[gnu::always_inline]] static std::size_t run_length(const unsigned char* ordinary,
                                                       const unsigned char* run) {
    if (ordinary[run[1]] == 0) return 1;
    if (ordinary[run[2]] == 0) return 2;
    if (ordinary[run[3]] == 0) return 3;
    if (ordinary[run[4]] == 0) return 4;
    if (ordinary[run[5]] == 0) return 5;
    if (ordinary[run[6]] == 0) return 6;
    if (ordinary[run[7]] == 0) return 7;
    const unsigned char* p = run + 8;
    while (ordinary[*p] != 0) ++p;
    return static_cast<std::size_t>(p - run);
  }
  // Copies `len` bytes, 1 to 511, from `in` to `out` and nothing more: a
  // token is mostly a few bytes, which fixed-size copies (overlapping where
  // the length is not their size) move without a call.
  static void copy_run(char* out, const unsigned char* in, std::size_t len) {
    if (len >= 8) {
      if (len > 16) {
        std::memcpy(out, in, len);
        return;
      }
      std::memcpy(out, in, 8);
      std::memcpy(out + len - 8, in + len - 8, 8);
    } else if (len >= 4) {
      std::memcpy(out, in, 4);
      std::memcpy(out + len - 4, in + len - 4, 4);
    } else {
      out[0] = static_cast<char>(in[0]);
      if (len > 1) out[1] = static_cast<char>(in[1]);
      if (len > 2) out[2] = static_cast<char>(in[2]);
    }
  }
  // readt's general steps, for any source of values; `ahead` is -1 when
  // the file has just been found at its end, or -2.
  std::int16_t read_token(char** token_str, const unsigned char* ordinary, int ahead);
};

// Asked for every token: the sets the tables were last built for are
// tested first, as they stand. table_a_ is a byte other than NUL only when
// the tables were built for one delimiter, so a first character of t_del
// equal to it is no NUL, and the byte after it is there to be read.
inline const unsigned char* OLexWToken::ordinary_values() {
  const char* const d = t_del;
  if (t_ws == nullptr && d != nullptr && static_cast<unsigned char>(d[0]) == table_a_ &&
      d[1] == '\0' && new_ln == table_line_end_) {
    return ordinary_table_ + 1;
  }
  return ordinary_values_other();
}

[[gnu::always_inline]] inline bool OLexWToken::common_state() {
  return pending_cnt_ == 0 && fp != nullptr &&
         (stack == nullptr || stack->s_top < 0 || stack->s_ptr == nullptr) &&
         ordinary_values() == ordinary_table_ + 1;
}

inline bool OLexWToken::copy_proves_plain(const char* token_str) const {
  if (token_str != t_buf || copy_len_ == 0) return false;
  std::uint64_t now[2];
  std::uint64_t copy[2];
  std::memcpy(now, t_buf, sizeof now);
  std::memcpy(copy, plain_copy_, sizeof copy);
  return ((now[0] ^ copy[0]) | (now[1] ^ copy[1])) == 0;
}

inline std::int16_t OLexWToken::read_other_with_lines(char** token_str, std::int32_t* line,
                                                      std::int32_t* token_line) {
  const std::int16_t rc = read_other_token(token_str);
  if (rc == 0) {
    // A token delivered: a file is open.
    *line = line_cnt;
    *token_line = t_line_;
  }
  return rc;
}

// The common token of the inline readt: the tables are the parser's, and a
// run of ordinary bytes in the block begins the token and a blank ends it.
template <bool kSteady>
[[gnu::always_inline]] inline bool OLexWToken::read_common(char** token_str, std::int32_t* line,
                                                           std::int32_t* token_line) {
  const unsigned char* const ordinary = kSteady ? steady_ordinary_ : ordinary_table_ + 1;
  // A used-up block (or none) shows its 0 at in_cur_, which is no ordinary
  // byte: the look-up below stands for the test of the block's end.
  unsigned char* const run = in_cur_;
  if (ordinary[*run] == 0) return false;
  const std::size_t n = run_length(ordinary, run);
  unsigned char* const p = run + n;
  // The byte was ordinary, so the tables are the parser's (and for
  // readt_steady the state stands).
  const unsigned end = run_end_table_[*p];
  if (end == 0) return false;
  if (n < sizeof plain_copy_) {
    // The run and what follows it, up to 16 bytes in all, in one
    // piece: the block's padding keeps that within the block.
    unsigned char piece[sizeof plain_copy_];
    std::memcpy(piece, run, sizeof piece);
    std::memcpy(t_buf, piece, sizeof piece);
    if (!kSteady) {
      std::memcpy(plain_copy_, piece, sizeof piece);
      plain_copy_[n] = 0;
      copy_len_ = n;
    }
  } else if (n < sizeof t_buf) {
    std::memcpy(t_buf, run, n);
    // The stack's room that steady_ notes is for a token of 15 characters.
    unsteady();
  } else {
    return false;
  }
  t_buf[n] = '\0';
  const std::int32_t start_line = line_cnt;
  const std::int32_t after = start_line + static_cast<std::int32_t>(end - 1);
  t_line_ = start_line;
  line_cnt = after;
  in_cur_ = p + 1;
  *token_str = t_buf;
  *line = after;
  *token_line = start_line;
  return true;
}

// The common token is read here, inline in the pass loop that asks for
// every token: nothing is pushed back, and a run of ordinary bytes in the
// block begins it and a blank ends it. Everything else, and every test
// this one leaves out, is read_other_token's, whose steps for such a token
// these are.
[[gnu::always_inline]] inline std::int16_t OLexWToken::readt(char** token_str, std::int32_t* line,
                                                             std::int32_t* token_line) {
  if (common_state() && read_common<false>(token_str, line, token_line)) return 0;
  return read_other_with_lines(token_str, line, token_line);
}

// The state found fit stays so while the caller keeps its promise and
// every token is the common one.
[[gnu::always_inline]] inline std::int16_t OLexWToken::readt_steady(char** token_str,
                                                                    std::int32_t* line,
                                                                    std::int32_t* token_line) {
  if (read_common<true>(token_str, line, token_line)) return 0;
  return read_steady_other(token_str, line, token_line);
}

[[gnu::always_inline]] inline std::int16_t OLexWToken::readt(char** token_str) {
  char* unused_token;
  std::int32_t unused_line;
  std::int32_t unused_token_line;
  return readt(token_str != nullptr ? token_str : &unused_token, &unused_line, &unused_token_line);
}

// Asked for every token a handler gives to the next state: most are the
// token the inline readt has just delivered, which its copy proves plain.
inline bool OLexWToken::reread_is_plain(const char* token_str) {
  // The copy is of a token of at most 15 characters: room for 17 values in
  // the push-back stack is room for any of them with its space and mark.
  if (token_str == t_buf && fp != nullptr && stack_has_room() && pending_cnt_ < 256 &&
      ordinary_values() == ordinary_table_ + 1 && copy_proves_plain(token_str)) {
    return true;
  }
  return reread_is_plain_by_scan(token_str);
}

// With steady_ 2 the token just delivered is a common one of fewer than 16
// characters, read while the state stood and with room in the stack for
// it: plain, its characters all ordinary and its text as it was read. In
// line in the handlers that give a token on; every other case is
// reread_is_plain's, out of line.
[[gnu::always_inline]] inline bool OLexWToken::reread_is_plain_steady(const char* token_str) {
  if (steady_ == 2 && token_str == t_buf) return true;
  return reread_is_plain_out_of_line(token_str);
}

// line() and token_line() are asked after every token.
inline std::int32_t OLexWToken::token_line() { return fp == nullptr ? -2 : t_line_; }

#endif  // TRELLIS_TOOLKIT_OLEX_H_
