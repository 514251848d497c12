// The parser of one DSL expression: the text of a condition or of the right
// side of a `set` line into an expression tree.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "dsl/dsl_expr.hpp"

namespace kelm::dsl {

// How many parentheses and prefix operators may be open at once; it bounds
// the recursion of the parser and of whatever walks the tree.
inline constexpr int kDslMaxNesting = 64;

// The tree of `text`, or the first error of the tokenizer or the parser.
Result<DslExpr> dsl_parse_expr(std::string_view text);

}  // namespace kelm::dsl
