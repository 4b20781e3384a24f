// The tree walk over one record, and the key bytes made from its result.
#include "dbase/expr_eval.h"

#include <cmath>
#include <cstring>

#include "dbase/byte_order.h"
#include "dbase/expr_tree.h"

namespace dbase {
namespace expr_detail {

using Node = KeyExpr::Node;

Val ExprEval::eval(const KeyExpr& e, int i, const char* rec, std::int32_t recno) {
  const Node& x = e.nodes_[i];
  Val v;
  char* buf = e.scratch_.data() + x.buf;
  switch (x.op) {
    case Op::kFieldC:
      v.s = rec + x.offset;
      v.n = x.width;
      break;
    case Op::kFieldN:
      v.d = read_number(rec + x.offset, x.width);
      break;
    case Op::kFieldD:
      v.d = read_date(rec + x.offset, x.width);
      break;
    case Op::kFieldL: {
      char c = rec[x.offset];
      v.b = c == 'T' || c == 't' || c == 'Y' || c == 'y';
      break;
    }
    case Op::kConstC:
      v.s = e.constants_.data() + x.offset;
      v.n = x.width;
      break;
    case Op::kConstN:
      v.d = x.num;
      break;
    case Op::kConstL:
      v.b = x.flag;
      break;
    case Op::kRecno:
      v.d = recno;
      break;
    case Op::kDeleted:
      v.b = rec[0] == '*';
      break;
    case Op::kConcat: {
      Val l = eval(e, x.a, rec, recno), r = eval(e, x.b, rec, recno);
      std::memcpy(buf, l.s, l.n);
      std::memcpy(buf + l.n, r.s, r.n);
      v.s = buf;
      v.n = l.n + r.n;
      break;
    }
    case Op::kMinusC: {
      Val l = eval(e, x.a, rec, recno), r = eval(e, x.b, rec, recno);
      int kept = l.n;
      while (kept > 0 && l.s[kept - 1] == ' ') --kept;
      std::memcpy(buf, l.s, kept);
      std::memcpy(buf + kept, r.s, r.n);
      std::memset(buf + kept + r.n, ' ', l.n - kept);
      v.s = buf;
      v.n = l.n + r.n;
      break;
    }
    case Op::kAdd:
      v.d = eval(e, x.a, rec, recno).d + eval(e, x.b, rec, recno).d;
      break;
    case Op::kSub:
      v.d = eval(e, x.a, rec, recno).d - eval(e, x.b, rec, recno).d;
      break;
    case Op::kNeg:
      v.d = -eval(e, x.a, rec, recno).d;
      break;
    case Op::kAddDays:
      v.d = add_days(eval(e, x.a, rec, recno).d, eval(e, x.b, rec, recno).d);
      break;
    case Op::kSubDays:
      v.d = add_days(eval(e, x.a, rec, recno).d, -eval(e, x.b, rec, recno).d);
      break;
    case Op::kDiffDates: {
      double l = eval(e, x.a, rec, recno).d, r = eval(e, x.b, rec, recno).d;
      v.d = (l == kEmptyDate || r == kEmptyDate) ? 0 : l - r;
      break;
    }
    case Op::kStr: {
      double n = eval(e, x.a, rec, recno).d;
      int len = x.b < 0 ? 10 : to_count(eval(e, x.b, rec, recno).d);
      int dec = x.c < 0 ? 0 : to_count(eval(e, x.c, rec, recno).d);
      if (len < 0) len = 0;
      if (len > x.max_len) len = x.max_len;
      format_str(n, len, dec, buf);
      v.s = buf;
      v.n = len;
      break;
    }
    case Op::kUpper:
    case Op::kLower: {
      Val t = eval(e, x.a, rec, recno);
      for (int k = 0; k < t.n; ++k)
        buf[k] = x.op == Op::kUpper ? to_upper(t.s[k]) : to_lower(t.s[k]);
      v.s = buf;
      v.n = t.n;
      break;
    }
    case Op::kSubstr: {
      v = eval(e, x.a, rec, recno);
      int start = to_count(eval(e, x.b, rec, recno).d);
      if (start < 1) start = 1;
      if (start > v.n) {
        v.n = 0;
        break;
      }
      v.s += start - 1;
      v.n -= start - 1;
      if (x.c >= 0) {
        int len = to_count(eval(e, x.c, rec, recno).d);
        if (len < 0) len = 0;
        if (len < v.n) v.n = len;
      }
      break;
    }
    case Op::kLeft:
    case Op::kRight: {
      v = eval(e, x.a, rec, recno);
      int len = to_count(eval(e, x.b, rec, recno).d);
      if (len < 0) len = 0;
      if (len < v.n) {
        if (x.op == Op::kRight) v.s += v.n - len;
        v.n = len;
      }
      break;
    }
    case Op::kRtrim:
      v = eval(e, x.a, rec, recno);
      while (v.n > 0 && v.s[v.n - 1] == ' ') --v.n;
      break;
    case Op::kLtrim:
      v = eval(e, x.a, rec, recno);
      while (v.n > 0 && v.s[0] == ' ') ++v.s, --v.n;
      break;
    case Op::kDtos:
    case Op::kDtoc: {
      double jd = eval(e, x.a, rec, recno).d;
      v.s = buf;
      v.n = 8;
      if (!valid_julian(jd)) {
        std::memcpy(buf, x.op == Op::kDtos ? "        " : "  /  /  ", 8);
        break;
      }
      int y, m, d;
      civil(static_cast<int>(jd), &y, &m, &d);
      if (x.op == Op::kDtos) {
        put2(buf, y / 100);
        put2(buf + 2, y % 100);
        put2(buf + 4, m);
        put2(buf + 6, d);
      } else {
        put2(buf, m);
        buf[2] = '/';
        put2(buf + 3, d);
        buf[5] = '/';
        put2(buf + 6, y % 100);
      }
      break;
    }
    case Op::kVal: {
      Val t = eval(e, x.a, rec, recno);
      v.d = read_number(t.s, t.n);
      break;
    }
    case Op::kCtod: {
      Val t = eval(e, x.a, rec, recno);
      v.d = text_to_date(t.s, t.n);
      break;
    }
    case Op::kIif:
      v = eval(e, eval(e, x.a, rec, recno).b ? x.b : x.c, rec, recno);
      break;
    case Op::kCompare: {
      Val l = eval(e, x.a, rec, recno), r = eval(e, x.b, rec, recno);
      int c;
      if (e.nodes_[x.a].type == Type::kChar) {
        c = compare_text(l.s, l.n, r.s, r.n);
      } else {
        c = l.d < r.d ? -1 : (l.d > r.d ? 1 : 0);
      }
      switch (x.cmp) {
        case Cmp::kEq:
          v.b = c == 0;
          break;
        case Cmp::kNe:
          v.b = c != 0;
          break;
        case Cmp::kLt:
          v.b = c < 0;
          break;
        case Cmp::kGt:
          v.b = c > 0;
          break;
        case Cmp::kLe:
          v.b = c <= 0;
          break;
        case Cmp::kGe:
          v.b = c >= 0;
          break;
      }
      break;
    }
    case Op::kAnd:
      v.b = eval(e, x.a, rec, recno).b && eval(e, x.b, rec, recno).b;
      break;
    case Op::kOr:
      v.b = eval(e, x.a, rec, recno).b || eval(e, x.b, rec, recno).b;
      break;
    case Op::kNot:
      v.b = !eval(e, x.a, rec, recno).b;
      break;
  }
  return v;
}

namespace {

// STR(n, len, 0) of a numeric field with a constant length, the piece of
// keys such as DNAME+STR(PRIOR,5,0) (KeyExpr::Piece::kStrOfDigits: the
// field's `width` bytes at `start`, the STR length `n`), when the field
// holds blanks and then up to 15 digits only (as every number stored by an
// f4 call of a field without decimals does): those digits are the
// number's, so its text is made from them, without the double and its
// formatting. Returns the text, `n` bytes: the field's own bytes when they
// are it already (as wide as the length, no leading zero), else made in
// `buf` (room for the node's greatest length). Null, with nothing written,
// when the field's text is not so (a sign, decimals, leading digits that
// do not fit): the tree walk then gives the value.
const char* str_of_digits(const char* start, int width, int n, char* buf) {
  const char* end = start + width;
  const char* p = start;
  while (p < end && *p == ' ') ++p;
  const char* digits = p;
  for (; p < end; ++p) {
    if (!is_digit(*p)) return nullptr;
  }
  int count = static_cast<int>(end - digits);
  if (count == 0 || count > 15) return nullptr;
  const char* const first = digits;
  while (count > 1 && *digits == '0') ++digits, --count;  // STR writes no leading zeros
  if (count > n) return nullptr;                          // asterisks
  if (width == n && digits == first) return start;
  std::memset(buf, ' ', static_cast<std::size_t>(n - count));
  std::memcpy(buf + n - count, digits, static_cast<std::size_t>(count));
  return buf;
}

}  // namespace

}  // namespace expr_detail

bool KeyExpr::copy_each_piece(const char* record, char* key) const {
  // Each piece's values are read before its bytes are stored (a store
  // through `key` could be to anything, as far as the compiler knows).
  const Piece* p = pieces_;
  const Piece* const end = p + piece_count_;
  do {
    const auto width = static_cast<std::size_t>(p->width);
    const std::uint64_t tops = p->tops;
    const char* from = record + p->offset;
    if (tops != 0 && !expr_detail::plain_number_text(from, p->width, tops)) return false;
    copy_at_most_32(key, from, width);
    key += width;
  } while (++p != end);
  return true;
}

void KeyExpr::evaluate_rest(const char* record, std::int32_t recno, char* key) const {
  if (piece_count_ > 0) {
    // The concatenation's bytes, cut to the key and blank-padded, as the
    // tree walk below makes them.
    int n = 0;
    for (int i = 0; i < piece_count_; ++i) {
      const Piece& p = pieces_[i];
      const char* s = nullptr;
      int len = 0;
      switch (p.kind) {
        case Piece::kRecord:
          s = record + p.offset;
          len = p.width;
          break;
        case Piece::kConstant:
          s = constants_.data() + p.offset;
          len = p.width;
          break;
        case Piece::kStrOfDigits:
          s = expr_detail::str_of_digits(record + p.offset, p.width, p.length,
                                         scratch_.data() + nodes_[p.node].buf);
          len = p.length;
          break;
        case Piece::kEvaluated:
          break;
      }
      if (s == nullptr) {
        expr_detail::Val v = expr_detail::ExprEval::eval(*this, p.node, record, recno);
        s = v.s;
        len = v.n;
      }
      if (len > key_length_ - n) len = key_length_ - n;
      copy_short(key + n, s, static_cast<std::size_t>(len));
      n += len;
    }
    if (n < key_length_) std::memset(key + n, ' ', key_length_ - n);
    return;
  }
  expr_detail::Val v = expr_detail::ExprEval::eval(*this, root_, record, recno);
  if (key_type_ == KeyType::kCharacter) {
    int n = v.n < key_length_ ? v.n : key_length_;
    std::memcpy(key, v.s, n);
    std::memset(key + n, ' ', key_length_ - n);
    return;
  }
  double d = v.d;
  if (d == 0 || std::isnan(d)) d = 0;  // one form of zero in the index, never a NaN
  put_double(reinterpret_cast<unsigned char*>(key), d);
}

}  // namespace dbase
