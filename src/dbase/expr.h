// The dBASE key-expression evaluator. An index's key expression ("DNAME",
// "DNAME+STR(PRIOR,5,0)", "UPPER(NAME)+DTOS(BORN)") is compiled once against
// the fields of its table into a small tree whose type and greatest length
// are known before any record is read; evaluate() then turns each record
// into the index key bytes without allocating. docs/expr.md describes the
// language as implemented here. Inside: expr_value.h (values and their
// operations), expr_tree.h (the compiled tree), expr_parse.cc (compile:
// parsing with type checks and constant folding), expr_eval.cc (evaluate).
#ifndef TRELLIS_DBASE_EXPR_H_
#define TRELLIS_DBASE_EXPR_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbase/byte_order.h"
#include "dbase/short_copy.h"

namespace dbase {

namespace expr_detail {
struct ExprEval;
class ExprParser;

// Whether the `width` bytes at `s` (4 to 8, the top bit of each set in
// `tops`) are blanks and then digits, the first digit not a '0' unless it
// is the last byte: the text that STR(n, width, 0) makes of the number
// they spell, byte for byte. The bytes are read as one word, the first the
// lowest; in `digit` a byte's top bit tells whether it is a digit (exactly:
// no carry crosses a byte).
inline bool plain_number_text(const char* s, int width, std::uint64_t tops) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kLows = 0x7f * kOnes;
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  // Two reads that overlap below a width of 8; the bytes beyond it are 0.
  const std::uint64_t x = get_u32(u) | std::uint64_t{get_u32(u + width - 4)} << (8 * (width - 4));
  const std::uint64_t y = x ^ ('0' * kOnes);  // 0 to 9 at a digit
  const std::uint64_t digit = ~(((y & kLows) + 0x76 * kOnes) | y) & tops;
  if (digit == 0) return false;
  // The digits run from the first one to the end, the bytes before it
  // (`before`) are blanks, and the first is a '0' only as the last byte.
  const std::uint64_t first = digit & (0 - digit);
  if (digit != (tops & ~(first - 1))) return false;
  const std::uint64_t before = (first >> 7) - 1;
  if (((x ^ ' ' * kOnes) & before) != 0) return false;
  return (y & (first >> 7) * 0xff) != 0 || (tops & first << 8) == 0;
}

}  // namespace expr_detail

// One field of the table the expression is compiled against.
struct ExprField {
  std::string name;  // compared without regard to letter case
  char type;         // C, N, F, L, D or M
  int width;
  int decimals;
  int offset;  // byte offset of the field in the record; byte 0 is the deletion flag
};

// The index key's type: numeric covers N and F numbers and D dates.
enum class KeyType { kCharacter, kNumeric };

class KeyExpr {
 public:
  // Longest expression text accepted: what the index header can hold.
  static constexpr std::size_t kMaxTextLength = 487;
  // Longest character key.
  static constexpr int kMaxKeyLength = 100;
  // Length of a numeric (or date) key: one IEEE double.
  static constexpr int kNumericKeyLength = 8;
  // Longest character value anywhere inside an expression (dBASE's limit
  // on a character string).
  static constexpr int kMaxValueLength = 254;

  // Compiles `text` (trailing blanks ignored) against the table's fields.
  // On failure returns null and sets `*error` to one line naming the cause,
  // such as "syntax error at position 3 in \"A+\"", "unknown field XYZ",
  // "type mismatch in +", "key longer than 100 characters" or "logical key".
  // `fields` is only read during the call.
  static std::unique_ptr<KeyExpr> compile(const std::string& text,
                                          const std::vector<ExprField>& fields, std::string* error);

  KeyType key_type() const { return key_type_; }
  // Character key: 1..100; numeric key: 8.
  int key_length() const { return key_length_; }
  // The expression as compiled, without trailing blanks.
  const std::string& text() const { return text_; }

  // Writes key_length() bytes to `key` for `record`, whose record number is
  // `recno`: a character value blank-padded (or cut) to key_length(), or a
  // number as an 8-byte little-endian IEEE double; a date as its Julian day
  // number (2000-01-01 is 2451545), a blank date as 0.
  // REQUIRES: `record` holds every field given to compile() (offset + width
  // bytes at least). Any bytes are accepted there.
  // Uses buffers owned by this object: one KeyExpr must not be evaluated by
  // two threads at once.
  // In line for a key that is one piece of the record, the most common
  // kind: it is a copy, made without a call; the rest is evaluate_rest().
  void evaluate(const char* record, std::int32_t recno, char* key) const {
    const char* const made = key_of(record, recno, key);
    if (made != key) copy_short(key, made, static_cast<std::size_t>(key_length_));
  }

  // evaluate() for a key used while `record` stays as it is: the key's
  // bytes, key_length() of them. A key that is one piece of the record is
  // the record's own bytes, not copied; any other is made in `key` and
  // that is returned.
  const char* key_of(const char* record, std::int32_t recno, char* key) const {
    if (slice_ >= 0) return record + slice_;
    if (!record_pieces_ || !copy_record_pieces(record, key)) evaluate_rest(record, recno, key);
    return key;
  }

  ~KeyExpr();
  KeyExpr(const KeyExpr&) = delete;
  KeyExpr& operator=(const KeyExpr&) = delete;

  struct Node;  // defined in expr_tree.h

 private:
  KeyExpr();
  // evaluate() of a key of record_pieces_: its pieces' bytes, one after
  // another. False, when a number field's bytes are not its STR text, with
  // the key half made: evaluate_rest() then makes all of it. In line (a
  // call of it saved five registers): d4append makes one for each key of
  // such an index.
  bool copy_record_pieces(const char* record, char* key) const;
  // copy_record_pieces of any pieces, one after another.
  [[gnu::noinline]] bool copy_each_piece(const char* record, char* key) const;
  // evaluate() of a key that is not one piece of the record.
  void evaluate_rest(const char* record, std::int32_t recno, char* key) const;
  friend struct expr_detail::ExprEval;
  friend class expr_detail::ExprParser;

  std::string text_;
  KeyType key_type_ = KeyType::kCharacter;
  int key_length_ = 0;
  std::vector<Node> nodes_;
  int root_ = -1;
  std::string constants_;              // the text of character literals and folded values
  mutable std::vector<char> scratch_;  // per-node result buffers, sized at compile time
  // A character key as the operands of its concatenations, in order (a
  // lone field or constant: one): evaluate() copies fields and constants
  // straight into the key and evaluates only the other operands, instead
  // of joining them in the nodes' buffers first. Fields that lie side by
  // side in the record, in the key's order, are one piece. 0: not so (a
  // numeric key, or more operands than room here).
  struct Piece {
    enum Kind { kRecord, kConstant, kStrOfDigits, kEvaluated };
    Kind kind = kEvaluated;
    int node = -1;   // the operand
    int offset = 0;  // kRecord, kStrOfDigits: in the record; kConstant: in constants_
    int width = 0;   // bytes there
    int length = 0;  // kStrOfDigits: the STR length
    // kStrOfDigits of record_pieces_: the top bit of each of the field's
    // bytes (the first byte's lowest), whose text it checks; else 0.
    std::uint64_t tops = 0;
  };
  static constexpr int kMaxPieces = 16;
  Piece pieces_[kMaxPieces] = {};
  int piece_count_ = 0;
  // Every piece is bytes of the record, the key's length in all: kRecord
  // (of 32 bytes at most), or kStrOfDigits as wide as its field (4 to 8 bytes), whose STR text is
  // the field's own bytes when they are blanks and then digits without a
  // leading zero (as every whole number an f4 call stores is). The key is
  // then the pieces' bytes copied (copy_record_pieces); a field not so
  // takes the general way.
  bool record_pieces_ = false;
  // The offset in the record of the key's bytes when the key is one piece
  // of the record (a field, or fields side by side); -1 when not.
  int slice_ = -1;
};

inline bool KeyExpr::copy_record_pieces(const char* record, char* key) const {
  // Two pieces, the second a number field's (the dictionary's keys of a
  // name and a priority), straight through; the rest piece by piece.
  if (piece_count_ != 2 || pieces_[0].tops != 0 || pieces_[1].tops == 0) {
    return copy_each_piece(record, key);
  }
  const auto first_width = static_cast<std::size_t>(pieces_[0].width);
  const char* const first = record + pieces_[0].offset;
  const int width = pieces_[1].width;
  const char* const number = record + pieces_[1].offset;
  if (!expr_detail::plain_number_text(number, width, pieces_[1].tops)) return false;
  copy_at_most_32(key, first, first_width);
  copy_at_most_32(key + first_width, number, static_cast<std::size_t>(width));
  return true;
}

}  // namespace dbase

#endif  // TRELLIS_DBASE_EXPR_H_
