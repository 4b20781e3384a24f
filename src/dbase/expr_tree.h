// The compiled form of a key expression: a flat array of typed nodes
// (KeyExpr::nodes_), each naming its operands by index. Built by the parser
// (expr_parse.cc), walked by the evaluator (expr_eval.cc).
#ifndef TRELLIS_DBASE_EXPR_TREE_H_
#define TRELLIS_DBASE_EXPR_TREE_H_

#include "dbase/expr.h"
#include "dbase/expr_value.h"

namespace dbase {
namespace expr_detail {

enum class Op : unsigned char {
  kFieldC,
  kFieldN,
  kFieldD,
  kFieldL,
  kConstC,
  kConstN,  // also a constant date
  kConstL,
  kRecno,
  kDeleted,
  kConcat,
  kMinusC,
  kAdd,
  kSub,
  kNeg,
  kAddDays,  // a: date, b: number
  kSubDays,
  kDiffDates,
  kStr,
  kUpper,
  kLower,
  kSubstr,
  kLeft,
  kRight,
  kRtrim,
  kLtrim,
  kDtos,
  kDtoc,
  kVal,
  kCtod,
  kIif,
  kCompare,
  kAnd,
  kOr,
  kNot,
};

enum class Cmp : unsigned char { kEq, kNe, kLt, kGt, kLe, kGe };

}  // namespace expr_detail

struct KeyExpr::Node {
  expr_detail::Op op;
  expr_detail::Type type;
  expr_detail::Cmp cmp = expr_detail::Cmp::kEq;
  int a = -1, b = -1, c = -1;  // operands
  int max_len = 0;             // character results: the greatest length
  int buf = 0;                 // offset of this node's result buffer in scratch_
  int offset = 0;              // field: offset in the record; kConstC: offset in constants_
  int width = 0;               // field width; kConstC: length
  double num = 0;              // kConstN
  bool flag = false;           // kConstL
};

}  // namespace dbase

#endif  // TRELLIS_DBASE_EXPR_TREE_H_
