// The evaluator of a compiled key expression: a walk of its tree that
// computes one record's value. Each node that produces new text owns a
// slice of the expression's scratch buffer, sized from its greatest length
// when it was compiled, and text that is only a part of another value (a
// field, SUBSTR, TRIM, an IIF branch) is passed on as a pointer into it, so
// an evaluation allocates nothing.
#ifndef TRELLIS_DBASE_EXPR_EVAL_H_
#define TRELLIS_DBASE_EXPR_EVAL_H_

#include <cstdint>

#include "dbase/expr.h"
#include "dbase/expr_value.h"

namespace dbase {
namespace expr_detail {

struct ExprEval {
  // The value of node `i` of `e` for `rec`, whose record number is `recno`.
  // Texts point into `rec`, the expression's constants or its scratch
  // buffer, and stay valid until the next evaluation.
  static Val eval(const KeyExpr& e, int i, const char* rec, std::int32_t recno);
};

}  // namespace expr_detail
}  // namespace dbase

#endif  // TRELLIS_DBASE_EXPR_EVAL_H_
