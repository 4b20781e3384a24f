// The parser of key expressions: recursive descent over the text, building
// the typed tree of expr_tree.h (KeyExpr::compile). Every operator and function checks its
// operands' types and works out its result's greatest length as the node is
// added, and a node whose operands are all constants is computed at once
// and replaced by its value, so that lengths written as expressions of
// literals (STR(X, 2+3)) count as known.
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "dbase/expr.h"
#include "dbase/expr_eval.h"
#include "dbase/expr_tree.h"
#include "dbase/expr_value.h"

namespace dbase {
namespace expr_detail {
namespace {

// Nesting of parentheses, function calls and prefix operators. Far beyond
// any real key; it bounds the parser's recursion on hostile text.
constexpr int kMaxDepth = 64;

// What a usual key takes ("NAME", "UPPER(NAME)+STR(AMOUNT,8,2)"): nodes,
// and bytes of result buffers.
constexpr std::size_t kUsualNodes = 8;
constexpr std::size_t kUsualScratch = 128;

}  // namespace

using Node = KeyExpr::Node;

// Each parse method reads from pos, leaves pos after what it read and returns the index of its
// node, or -1 once fail() has run. Operands are added before the node that uses them, and nodes
// refer to each other by index because nodes_ may move as it grows.
class ExprParser {
 public:
  // Everything is held by reference, so the KeyExpr, the field list and the error string must
  // outlive the parser, and the KeyExpr's text_ must be set before compile() runs. `error` may be
  // null.
  ExprParser(KeyExpr* out, const std::vector<ExprField>& fields, std::string* error)
      : e(*out), text(out->text_), fields(fields), error(error) {}

  KeyExpr& e;
  const std::string& text;
  const std::vector<ExprField>& fields;
  std::string* error;
  std::size_t pos = 0;
  // Shared by .NOT., sign prefixes, parentheses and calls, so any mixture of them counts towards
  // the one limit.
  int depth = 0;
  bool failed = false;

  // The first message is kept, because later failures are consequences of it. The -1 result lets a
  // parse method report and leave in one statement.
  int fail(const std::string& message) {
    if (!failed) {
      failed = true;
      if (error) *error = message;
    }
    return -1;
  }
  // The reported position counts from 1, while pos counts from 0.
  int syntax_error() {
    return fail("syntax error at position " + std::to_string(pos + 1) + " in \"" + text + "\"");
  }

  void skip_blanks() {
    while (pos < text.size() && text[pos] == ' ') ++pos;
  }
  // Skips blanks first, so pos is on the returned character afterwards. The end of the text gives
  // '\0', which a NUL inside the text would also give; compile() therefore checks pos as well.
  char peek() {
    skip_blanks();
    return pos < text.size() ? text[pos] : '\0';
  }
  // Matches a dotted word such as ".AND." in any case, and moves past it.
  bool match_dotted(const char* word) {
    // `word` must be in upper case, since just the text's side is converted. On a mismatch the
    // blanks are still skipped but the word is left for the next attempt.
    skip_blanks();
    std::size_t n = std::strlen(word);
    if (pos + n > text.size()) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (to_upper(text[pos + i]) != word[i]) return false;
    }
    pos += n;
    return true;
  }

  // Appends the node and gives it max_len bytes of scratch, so max_len at this moment decides the
  // buffer's size. Callers whose node needs no buffer pass 0 and set the real length afterwards.
  // The result may be a constant, as fold() can replace the node in place.
  int add(Node node) {
    if (node.type == Type::kChar && node.max_len > KeyExpr::kMaxValueLength) {
      return fail("character value longer than " + std::to_string(KeyExpr::kMaxValueLength) +
                  " characters");
    }
    // Kept as an offset and not a pointer, because the resize may move the buffer.
    node.buf = static_cast<int>(e.scratch_.size());
    e.scratch_.resize(e.scratch_.size() + node.max_len);
    e.nodes_.push_back(node);
    int i = static_cast<int>(e.nodes_.size()) - 1;
    return fold(i);
  }

  // Constant dates count too: fold() stores them as kConstN with type kDate.
  bool is_const(int i) const {
    Op op = e.nodes_[i].op;
    return op == Op::kConstC || op == Op::kConstN || op == Op::kConstL;
  }

  // A node whose operands are all constants is computed now and replaced
  // by its value, so that STR's length and SUBSTR's bounds written as
  // expressions of literals count as known lengths.
  int fold(int i) {
    Node& x = e.nodes_[i];
    switch (x.op) {
      // Leaves stop here. RECNO() and DELETED() have no operands, so the loop below would take
      // them for constants and evaluate them without a record.
      case Op::kFieldC:
      case Op::kFieldN:
      case Op::kFieldD:
      case Op::kFieldL:
      case Op::kRecno:
      case Op::kDeleted:
      case Op::kConstC:
      case Op::kConstN:
      case Op::kConstL:
        return i;
      default:
        break;
    }
    // An operand of -1 is absent and does not prevent folding. IIF(.T., NAME, "X") stays a tree,
    // because NAME depends on the record even though the condition is known.
    for (int child : {x.a, x.b, x.c}) {
      if (child >= 0 && !is_const(child)) return i;
    }
    // The null record is not read: with constant operands throughout, no field or DELETED() node
    // lies below this one.
    Val v = ExprEval::eval(e, i, nullptr, 0);
    Node& y = e.nodes_[i];
    switch (y.type) {
      case Type::kChar:
        y.op = Op::kConstC;
        y.offset = static_cast<int>(e.constants_.size());
        y.width = v.n;
        // The length shrinks to the actual one: TRIM("AB  ") becomes a constant of length 2, and
        // an enclosing node then computes its own length from 2.
        y.max_len = v.n;
        // v.s may point into constants_ itself: copy before appending.
        e.constants_ += std::string(v.s, v.n);
        break;
      case Type::kNum:
      case Type::kDate:
        y.op = Op::kConstN;
        y.num = v.d;
        break;
      case Type::kLogic:
        y.op = Op::kConstL;
        y.flag = v.b;
        break;
    }
    // The operands stay in nodes_, so the indices of other nodes remain valid, but this node no
    // longer leads to them.
    y.a = y.b = y.c = -1;
    return i;
  }

  // An operand index of -1 means absent; fold() and the evaluator test for it.
  Node make(Op op, Type type, int a = -1, int b = -1, int c = -1, int max_len = 0) {
    Node n;
    n.op = op;
    n.type = type;
    n.a = a;
    n.b = b;
    n.c = c;
    n.max_len = max_len;
    return n;
  }
  const Node& node(int i) const { return e.nodes_[i]; }
  Type type_of(int i) const { return e.nodes_[i].type; }
  // `*value` is left untouched when the result is false, so callers must test the result before
  // using it.
  bool known(int i, double* value) const {
    if (i < 0 || node(i).op != Op::kConstN) return false;
    *value = node(i).num;
    return true;
  }

  // The caller must decrement depth after its nested parse. 64 levels pass and the 65th fails;
  // depth is not restored then, as the failure ends the whole parse.
  bool enter() {
    if (++depth > kMaxDepth) {
      fail("expression nested too deeply");
      return false;
    }
    return true;
  }

  // expression := and { .OR. and }
  int parse_or() {
    // A lone operand passes through with whatever type it has, so this method also serves for
    // numbers, dates and text in parentheses and arguments. Operators of one level group from the
    // left.
    int l = parse_and();
    while (l >= 0 && match_dotted(".OR.")) {
      int r = parse_and();
      if (r < 0) return -1;
      if (type_of(l) != Type::kLogic || type_of(r) != Type::kLogic)
        return fail("type mismatch in .OR.");
      l = add(make(Op::kOr, Type::kLogic, l, r));
    }
    return l;
  }

  int parse_and() {
    int l = parse_not();
    while (l >= 0 && match_dotted(".AND.")) {
      int r = parse_not();
      if (r < 0) return -1;
      if (type_of(l) != Type::kLogic || type_of(r) != Type::kLogic)
        return fail("type mismatch in .AND.");
      l = add(make(Op::kAnd, Type::kLogic, l, r));
    }
    return l;
  }

  int parse_not() {
    // .NOT. takes a whole comparison as its operand but binds tighter than .AND.: .NOT. A = B
    // .AND. C is (.NOT. (A = B)) .AND. C.
    if (!match_dotted(".NOT.")) return parse_compare();
    if (!enter()) return -1;
    int a = parse_not();
    --depth;
    if (a < 0) return -1;
    if (type_of(a) != Type::kLogic) return fail("type mismatch in .NOT.");
    return add(make(Op::kNot, Type::kLogic, a));
  }

  // Takes at most one comparison. In A = B = C the second = is left unread, and the caller reports
  // it as a syntax error.
  int parse_compare() {
    int l = parse_sum();
    if (l < 0) return -1;
    char c = peek();
    Cmp cmp = Cmp::kEq;
    const char* name = "";
    if (c == '=') {
      cmp = Cmp::kEq, name = "=";
      pos += 1;
    } else if (c == '#') {
      cmp = Cmp::kNe, name = "#";
      pos += 1;
    } else if (c == '<' || c == '>') {
      // The second character is read without skipping blanks, so "<>" is one operator, while "< >"
      // is a less-than followed by a syntax error.
      char next = pos + 1 < text.size() ? text[pos + 1] : '\0';
      if (c == '<' && next == '>') {
        cmp = Cmp::kNe, name = "<>";
      } else if (next == '=') {
        cmp = c == '<' ? Cmp::kLe : Cmp::kGe, name = c == '<' ? "<=" : ">=";
      } else {
        cmp = c == '<' ? Cmp::kLt : Cmp::kGt, name = c == '<' ? "<" : ">";
      }
      pos += std::strlen(name);
    } else {
      return l;
    }
    int r = parse_sum();
    if (r < 0) return -1;
    Type t = type_of(l);
    // Logical operands are refused because the evaluator compares either texts or the numeric
    // member `d`, not the logical member `b`.
    if (t != type_of(r) || t == Type::kLogic) return fail(std::string("type mismatch in ") + name);
    Node n = make(Op::kCompare, Type::kLogic, l, r);
    n.cmp = cmp;
    return add(n);
  }

  // Groups from the left, so 10-3-2 is 5. The operand types pick the operation: the same sign can
  // join texts, do arithmetic or move a date by days.
  int parse_sum() {
    int l = parse_unary();
    while (l >= 0) {
      char c = peek();
      if (c != '+' && c != '-') break;
      ++pos;
      int r = parse_unary();
      if (r < 0) return -1;
      Type lt = type_of(l), rt = type_of(r);
      if (lt == Type::kChar && rt == Type::kChar) {
        // Both operations give the sum of the two lengths. Minus moves the left side's trailing
        // blanks to the end: "AB  " - "CD" gives "ABCD  ", six characters.
        l = add(make(c == '+' ? Op::kConcat : Op::kMinusC, Type::kChar, l, r, -1,
                     node(l).max_len + node(r).max_len));
      } else if (lt == Type::kNum && rt == Type::kNum) {
        l = add(make(c == '+' ? Op::kAdd : Op::kSub, Type::kNum, l, r));
      } else if (lt == Type::kDate && rt == Type::kNum) {
        l = add(make(c == '+' ? Op::kAddDays : Op::kSubDays, Type::kDate, l, r));
      } else if (c == '+' && lt == Type::kNum && rt == Type::kDate) {
        // The operands are swapped, since kAddDays expects the date first and the number of days
        // second.
        l = add(make(Op::kAddDays, Type::kDate, r, l));
      } else if (c == '-' && lt == Type::kDate && rt == Type::kDate) {
        l = add(make(Op::kDiffDates, Type::kNum, l, r));
      } else {
        return fail(std::string("type mismatch in ") + c);
      }
    }
    return l;
  }

  // A sign applies to the next primary alone, so -A+B is (-A)+B. A plus adds no node, but its
  // operand must still be a number.
  int parse_unary() {
    char c = peek();
    if (c != '-' && c != '+') return parse_primary();
    ++pos;
    if (!enter()) return -1;
    int a = parse_unary();
    --depth;
    if (a < 0) return -1;
    if (type_of(a) != Type::kNum) return fail(std::string("type mismatch in ") + c);
    return c == '-' ? add(make(Op::kNeg, Type::kNum, a)) : a;
  }

  int parse_primary() {
    char c = peek();
    std::size_t start = pos;
    if (c == '"' || c == '\'' || c == '[') {
      // The literal runs to the first closing character, with no escapes; a text containing one
      // kind of quote has to be written with another delimiter.
      char close = c == '[' ? ']' : c;
      std::size_t end = text.find(close, pos + 1);
      if (end == std::string::npos) return syntax_error();
      int len = static_cast<int>(end - pos - 1);
      if (len > KeyExpr::kMaxValueLength) {
        return fail("character value longer than " + std::to_string(KeyExpr::kMaxValueLength) +
                    " characters");
      }
      Node n = make(Op::kConstC, Type::kChar, -1, -1, -1, len);
      n.offset = static_cast<int>(e.constants_.size());
      n.width = len;
      e.constants_.append(text, pos + 1, len);
      pos = end + 1;
      return add(n);
    }
    // Must precede the test for a lone dot below, so that .5 is read as a number and .T. as a
    // logical constant. Signs belong to parse_unary.
    if (is_digit(c) || (c == '.' && pos + 1 < text.size() && is_digit(text[pos + 1]))) {
      std::size_t end = pos;
      while (end < text.size() && is_digit(text[end])) ++end;
      // "5.AND." is 5 followed by .AND., not 5. followed by AND.
      if (end < text.size() && text[end] == '.' &&
          !(end + 1 < text.size() && is_letter(text[end + 1]))) {
        ++end;
        while (end < text.size() && is_digit(text[end])) ++end;
      }
      Node n = make(Op::kConstN, Type::kNum);
      auto r =
          std::from_chars(text.data() + pos, text.data() + end, n.num, std::chars_format::fixed);
      if (r.ec == std::errc::result_out_of_range) {
        // Too small reads as 0; too large needs a whole part of some 309
        // digits, which the expression's length allows.
        bool whole = false;
        // from_chars leaves n.num unset for both kinds of range error, so they are told apart by
        // the digits: a nonzero digit before the point means too large.
        for (std::size_t k = pos; k < end && text[k] != '.'; ++k) whole = whole || text[k] != '0';
        if (whole) return fail("number too large at position " + std::to_string(pos + 1));
        n.num = 0;
      }
      pos = end;
      return add(n);
    }
    if (c == '.') {
      bool value;
      if (match_dotted(".T.") || match_dotted(".Y.")) {
        value = true;
      } else if (match_dotted(".F.") || match_dotted(".N.")) {
        value = false;
      } else {
        return syntax_error();
      }
      Node n = make(Op::kConstL, Type::kLogic);
      n.flag = value;
      return add(n);
    }
    // Parentheses add no node, they just shape the tree. A+(B+C) is therefore still split into
    // three operands by add_pieces().
    if (c == '(') {
      ++pos;
      if (!enter()) return -1;
      int a = parse_or();
      --depth;
      if (a < 0) return -1;
      if (peek() != ')') return syntax_error();
      ++pos;
      return a;
    }
    if (!is_letter(c)) return syntax_error();
    std::size_t end = pos;
    while (end < text.size() && (is_letter(text[end]) || is_digit(text[end]))) ++end;
    std::string name;
    for (std::size_t k = pos; k < end; ++k) name += to_upper(text[k]);
    pos = end;
    // What follows the name decides: LEFT followed by "(" is a call, while LEFT alone is looked up
    // as a field.
    if (peek() == '(') {
      ++pos;
      if (!enter()) return -1;
      int r = parse_call(name);
      --depth;
      return r;
    }
    // peek() may have moved past blanks. Going back to the name lets field() advance over it and
    // makes its position right.
    pos = start;
    return field(name);
  }

  // `name` is already in upper case. Trailing blanks and NULs of the stored field name are
  // ignored, and the first field that matches is used.
  int field(const std::string& name) {
    for (const ExprField& f : fields) {
      std::size_t n = f.name.size();
      while (n > 0 && (f.name[n - 1] == ' ' || f.name[n - 1] == '\0')) --n;
      if (n != name.size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < n && same; ++k) same = to_upper(f.name[k]) == name[k];
      if (!same) continue;
      Op op;
      Type type;
      switch (f.type) {
        case 'C':
          op = Op::kFieldC, type = Type::kChar;
          break;
        case 'N':
        case 'F':
          op = Op::kFieldN, type = Type::kNum;
          break;
        case 'D':
          op = Op::kFieldD, type = Type::kDate;
          break;
        case 'L':
          op = Op::kFieldL, type = Type::kLogic;
          break;
        case 'M':
          return fail("memo field " + name + " cannot be used in a key");
        default:
          return fail("field " + name + " has an unknown type");
      }
      // Offset 0 is refused because byte 0 of a record holds the deletion mark, which DELETED()
      // tests.
      if (f.width < 1 || f.width > KeyExpr::kMaxValueLength || f.offset < 1) {
        return fail("field " + name + " has a bad width or offset");
      }
      pos += name.size();
      // Only a character field has a text length; the others yield a number or a logical value and
      // get no scratch.
      Node x = make(op, type, -1, -1, -1, op == Op::kFieldC ? f.width : 0);
      x.offset = f.offset;
      x.width = f.width;
      return add(x);
    }
    return fail("unknown field " + name);
  }

  // The arguments of a call, after its "(": expressions separated by
  // commas, up to ")". The first kMaxArgs go into `args`; `*count` counts
  // them all, so that a call with too many is refused after its arguments
  // were read, as with any other count.
  static constexpr int kMaxArgs = 3;
  // Expects pos just after "(" and leaves it after ")". False means the error is already recorded.
  // A comma must be followed by an expression, so STR(X,) is a syntax error.
  bool parse_args(int (&args)[kMaxArgs], int* count) {
    *count = 0;
    if (peek() == ')') {
      ++pos;
      return true;
    }
    for (;;) {
      int a = parse_or();
      if (a < 0) return false;
      if (*count < kMaxArgs) args[*count] = a;
      ++*count;
      char c = peek();
      if (c == ')') {
        ++pos;
        return true;
      }
      if (c != ',') {
        syntax_error();
        return false;
      }
      ++pos;
    }
  }

  int parse_call(const std::string& name) {
    struct Function {
      const char* name;
      Op op;
      int min_args, max_args;
      Type args[3];
    };
    static const Function kFunctions[] = {
        {"STR", Op::kStr, 1, 3, {Type::kNum, Type::kNum, Type::kNum}},
        {"UPPER", Op::kUpper, 1, 1, {Type::kChar}},
        {"LOWER", Op::kLower, 1, 1, {Type::kChar}},
        {"SUBSTR", Op::kSubstr, 2, 3, {Type::kChar, Type::kNum, Type::kNum}},
        {"LEFT", Op::kLeft, 2, 2, {Type::kChar, Type::kNum}},
        {"RIGHT", Op::kRight, 2, 2, {Type::kChar, Type::kNum}},
        {"TRIM", Op::kRtrim, 1, 1, {Type::kChar}},
        {"RTRIM", Op::kRtrim, 1, 1, {Type::kChar}},
        {"LTRIM", Op::kLtrim, 1, 1, {Type::kChar}},
        {"DTOS", Op::kDtos, 1, 1, {Type::kDate}},
        {"DTOC", Op::kDtoc, 1, 1, {Type::kDate}},
        {"VAL", Op::kVal, 1, 1, {Type::kChar}},
        {"CTOD", Op::kCtod, 1, 1, {Type::kChar}},
        {"IIF", Op::kIif, 3, 3, {Type::kLogic}},  // branches checked below
        {"DELETED", Op::kDeleted, 0, 0, {}},
        {"RECNO", Op::kRecno, 0, 0, {}},
    };
    // The names differ: the first that matches is the function.
    const Function* fn = nullptr;
    for (const Function& f : kFunctions) {
      if (name == f.name) {
        fn = &f;
        break;
      }
    }
    if (!fn) return fail("unknown function " + name);
    int args[kMaxArgs];
    int count = 0;
    if (!parse_args(args, &count)) return -1;
    // This test must come before args is read: count may exceed the array's three elements, and
    // entries beyond count are not set.
    if (count < fn->min_args || count > fn->max_args) {
      return fail("wrong number of arguments to " + name);
    }
    for (int k = 0; k < count; ++k) {
      if (fn->op == Op::kIif && k > 0) break;
      if (type_of(args[k]) != fn->args[k]) {
        return fail("wrong type of argument " + std::to_string(k + 1) + " to " + name);
      }
    }
    int a = count > 0 ? args[0] : -1, b = count > 1 ? args[1] : -1, c = count > 2 ? args[2] : -1;
    int len_a = a >= 0 ? node(a).max_len : 0;
    double v;
    switch (fn->op) {
      case Op::kStr: {
        int len = 10;
        // A known length must lie from 1 to kMaxValueLength: STR(X, 2+3) reserves 5 bytes. A
        // length that depends on the record reserves the maximum, and the evaluator cuts to
        // max_len so as to stay inside the buffer.
        if (b >= 0) {
          if (known(b, &v)) {
            if (v < 1 || v > KeyExpr::kMaxValueLength) return fail("length of STR out of range");
            len = to_count(v);
          } else {
            len = KeyExpr::kMaxValueLength;
          }
        }
        return add(make(Op::kStr, Type::kChar, a, b, c, len));
      }
      case Op::kUpper:
      case Op::kLower:
      case Op::kRtrim:
      case Op::kLtrim: {
        // UPPER and LOWER write new text and need a buffer. The trims return a pointer into their
        // operand, so they are added with length 0 and get their greatest length afterwards.
        int buffer = fn->op == Op::kUpper || fn->op == Op::kLower ? len_a : 0;
        Node n = make(fn->op, Type::kChar, a, -1, -1, buffer);
        int i = add(n);
        if (i >= 0 && !is_const(i)) e.nodes_[i].max_len = len_a;
        return i;
      }
      case Op::kSubstr: {
        int len = len_a;
        // Mirrors the evaluator's clamping. For a 10-character operand, a start of 4 leaves 7, a
        // count of 3 then gives 3, and a start of 11 gives 0. A bound that is not known leaves the
        // longer estimate in place.
        if (known(b, &v)) {
          int start = to_count(v) < 1 ? 1 : to_count(v);
          len = start > len_a ? 0 : len_a - (start - 1);
        }
        if (c >= 0 && known(c, &v)) {
          int n = to_count(v) < 0 ? 0 : to_count(v);
          if (n < len) len = n;
        }
        return add_view(make(Op::kSubstr, Type::kChar, a, b, c), len);
      }
      case Op::kLeft:
      case Op::kRight: {
        int len = len_a;
        if (known(b, &v)) {
          int n = to_count(v) < 0 ? 0 : to_count(v);
          if (n < len) len = n;
        }
        return add_view(make(fn->op, Type::kChar, a, b), len);
      }
      case Op::kDtos:
      case Op::kDtoc:
        // Eight characters either way: year, month and day as digits, or MM/DD/YY.
        return add(make(fn->op, Type::kChar, a, -1, -1, 8));
      case Op::kVal:
        return add(make(Op::kVal, Type::kNum, a));
      case Op::kCtod:
        return add(make(Op::kCtod, Type::kDate, a));
      case Op::kIif: {
        // The node needs one type at compile time, whichever branch a record selects.
        if (type_of(b) != type_of(c)) return fail("branches of IIF differ in type");
        Node n = make(Op::kIif, type_of(b), a, b, c);
        int i = add(n);
        if (i >= 0 && !is_const(i)) {
          // Set after add() because the value is the chosen branch's own text. With branches of 2
          // and 5 characters the length is 5, and a key made from the shorter one is padded with
          // blanks.
          e.nodes_[i].max_len = std::max(node(b).max_len, node(c).max_len);
        }
        return i;
      }
      case Op::kDeleted:
        return add(make(Op::kDeleted, Type::kLogic));
      case Op::kRecno:
        return add(make(Op::kRecno, Type::kNum));
      default:
        return fail("unknown function " + name);
    }
  }

  // Adds a node whose value is a part of its operand's text: it needs no
  // buffer of its own, only its greatest length.
  int add_view(Node n, int max_len) {
    // A folded node already has its exact length from fold(), which the estimate must not
    // overwrite.
    int i = add(n);
    if (i >= 0 && !is_const(i)) e.nodes_[i].max_len = max_len;
    return i;
  }

  // How evaluate() takes operand `i` of the key's concatenations.
  KeyExpr::Piece piece_of(int i) {
    const Node& x = node(i);
    KeyExpr::Piece p;
    // Needed for STR pieces too: when a record's digits cannot be used directly, evaluate_rest()
    // evaluates this node instead.
    p.node = i;
    if (x.op == Op::kFieldC || x.op == Op::kConstC) {
      p.kind = x.op == Op::kFieldC ? KeyExpr::Piece::kRecord : KeyExpr::Piece::kConstant;
      p.offset = x.offset;
      p.width = x.width;
      return p;
    }
    // STR(n, len, 0) of a numeric field with constant arguments: its text
    // is mostly made from the field's digits (evaluate).
    if (x.op != Op::kStr || node(x.a).op != Op::kFieldN) return p;
    int n = 10;
    if (x.b >= 0) {
      if (node(x.b).op != Op::kConstN) return p;
      n = to_count(node(x.b).num);
    }
    // A decimals argument must be constant and come to 0 or less; otherwise the text would need a
    // decimal point that the field's digits do not supply.
    if (x.c >= 0 && (node(x.c).op != Op::kConstN || to_count(node(x.c).num) > 0)) return p;
    if (n > x.max_len) n = x.max_len;
    if (n <= 0) return p;
    p.kind = KeyExpr::Piece::kStrOfDigits;
    p.offset = node(x.a).offset;
    p.width = node(x.a).width;
    p.length = n;
    return p;
  }

  // The operands of the concatenations at node `i`, in order, into
  // e.pieces_; false when they do not fit.
  bool add_pieces(int i) {
    // Walks left before right, which is the order of the bytes in the key. Other operations, the
    // text minus included, become one piece as a whole, because their bytes depend on the values.
    const Node& x = node(i);
    if (x.op == Op::kConcat) return add_pieces(x.a) && add_pieces(x.b);
    KeyExpr::Piece p = piece_of(i);
    if (e.piece_count_ > 0 && p.kind == KeyExpr::Piece::kRecord) {
      // Neighbouring fields merge into one run: offset 1, width 10 followed by offset 11, width 5
      // becomes offset 1, width 15. This saves pieces and can turn a whole key into a single
      // slice.
      KeyExpr::Piece& last = e.pieces_[e.piece_count_ - 1];
      if (last.kind == KeyExpr::Piece::kRecord && last.offset + last.width == p.offset) {
        last.width += p.width;
        return true;
      }
    }
    if (e.piece_count_ == KeyExpr::kMaxPieces) return false;
    e.pieces_[e.piece_count_++] = p;
    return true;
  }

  // Whether the pieces are bytes of the record that fill the key's
  // `length` exactly (KeyExpr::record_pieces_), none longer than 32 bytes
  // (so that each is copied without a call); sets the `tops` of the number
  // fields among them when so.
  bool record_pieces_fill(int length) {
    int total = 0;
    for (int i = 0; i < e.piece_count_; ++i) {
      const KeyExpr::Piece& p = e.pieces_[i];
      // STR over a numeric field qualifies when its length equals the field's width, since the
      // field's own bytes can then be the result.
      const bool digits = p.kind == KeyExpr::Piece::kStrOfDigits && p.width == p.length &&
                          p.width >= 4 && p.width <= 8;
      if ((p.kind != KeyExpr::Piece::kRecord || p.width > 32) && !digits) return false;
      total += p.width;
    }
    if (total != length) return false;
    for (int i = 0; i < e.piece_count_; ++i) {
      KeyExpr::Piece& p = e.pieces_[i];
      if (p.kind == KeyExpr::Piece::kStrOfDigits) {
        // Leaves one high bit for each byte of the field: width 5 shifts by 24 and gives
        // 0x8080808080. The width limits above keep the shift between 0 and 32. A nonzero value
        // also tells copy_each_piece() to check the digits.
        p.tops = 0x8080808080808080u >> (64 - 8 * p.width);
      }
    }
    return true;
  }

  // Returns true once the root, key type and key length are set. On false the KeyExpr is half
  // built and must be dropped.
  bool compile() {
    // Room for the nodes and result buffers of a usual key at once, rather
    // than growing them node by node; more is added as needed.
    e.nodes_.reserve(kUsualNodes);
    e.scratch_.reserve(kUsualScratch);
    // One byte at least, so that every result buffer has an address.
    e.scratch_.resize(1);
    skip_blanks();
    if (pos == text.size()) {
      fail("empty key expression");
      return false;
    }
    int root = parse_or();
    if (root < 0) return false;
    // Catches text left over after a complete expression, such as a second comparison or an
    // unmatched ")".
    if (peek() != '\0' || pos < text.size()) {
      syntax_error();
      return false;
    }
    e.root_ = root;
    switch (type_of(root)) {
      case Type::kLogic:
        fail("logical key");
        return false;
      case Type::kNum:
      case Type::kDate:
        e.key_type_ = KeyType::kNumeric;
        e.key_length_ = KeyExpr::kNumericKeyLength;
        return true;
      case Type::kChar: {
        // The greatest possible length becomes the fixed key length; shorter values are padded
        // with blanks when the key is made.
        int len = node(root).max_len;
        if (len == 0) {
          fail("key of length 0");
          return false;
        }
        if (len > KeyExpr::kMaxKeyLength) {
          fail("key longer than " + std::to_string(KeyExpr::kMaxKeyLength) + " characters");
          return false;
        }
        e.key_type_ = KeyType::kCharacter;
        e.key_length_ = len;
        // Too many pieces is not an error: with a count of 0, evaluate_rest() walks the whole tree
        // instead.
        if (!add_pieces(root)) e.piece_count_ = 0;
        if (e.piece_count_ == 1 && e.pieces_[0].kind == KeyExpr::Piece::kRecord &&
            e.pieces_[0].width == len) {
          e.slice_ = e.pieces_[0].offset;
        }
        e.record_pieces_ = e.piece_count_ > 0 && record_pieces_fill(len);
        return true;
      }
    }
    return false;
  }
};

}  // namespace expr_detail

KeyExpr::KeyExpr() = default;
KeyExpr::~KeyExpr() = default;

// Returns null on failure, with the reason in `*error` when `error` is not null.
std::unique_ptr<KeyExpr> KeyExpr::compile(const std::string& text,
                                          const std::vector<ExprField>& fields,
                                          std::string* error) {
  std::unique_ptr<KeyExpr> e(new KeyExpr());
  // Trailing blanks go before the length check, so they do not count towards kMaxTextLength.
  std::size_t n = text.size();
  while (n > 0 && text[n - 1] == ' ') --n;
  e->text_.assign(text, 0, n);
  if (n > kMaxTextLength) {
    if (error)
      *error = "key expression longer than " + std::to_string(kMaxTextLength) + " characters";
    return nullptr;
  }
  // The parser reads e's own trimmed copy of the text, so text_ has to be assigned first. If
  // parsing fails, the partly built expression is destroyed with `e`.
  expr_detail::ExprParser impl(e.get(), fields, error);
  if (!impl.compile()) return nullptr;
  return e;
}

}  // namespace dbase
