// The transform DSL: a small line-based language that filters one machine
// record and edits a few of its fields without a script engine. A program is
// compiled once, when a flow is compiled or checked, and then only read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "dsl/dsl_expr.hpp"

namespace kelm::dsl {

// The largest program text compiled, in bytes.
inline constexpr std::size_t kDslMaxProgramBytes = 65536;

// One `set` line: a field of the record and the expression it receives.
struct DslSet {
    // Two or more segments, the first "status", "machine" or "metadata".
    std::vector<std::string> target;
    DslExpr value;
};

struct DslProgram {
    std::vector<DslSet> assignments;  // in source order
    // The `when` lines joined left to right: And(And(w1, w2), w3).
    std::optional<DslExpr> condition;
    bool drop = false;
};

// The program of `text`, or the first error, which names its line.
// A condition of a filter, branch or approval node compiles as the program
// "when " followed by the condition's text.
Result<DslProgram> dsl_compile(std::string_view text);

}  // namespace kelm::dsl
