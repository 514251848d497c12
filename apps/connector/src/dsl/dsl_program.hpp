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
#include "core/machine_record.hpp"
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

    // Runs the program over `record`, which is only read: the condition
    // first (its error ends the run, false drops the record), then the drop
    // flag, then the assignments on a copy, each evaluated on the input
    // record. Gives the kept record, none when it is dropped, or the first
    // error (the copy is then discarded).
    Result<std::optional<core::CanonicalMachineData>> run(const core::CanonicalMachineData& record) const;
    // Whether `run` keeps the record, with the same errors; for conditions,
    // whose kept copy nobody reads, so it is made only when assignments need
    // checking.
    Result<bool> keeps(const core::CanonicalMachineData& record) const;
};

// The program of `text`, or the first error, which names its line.
// A condition of a filter, branch or approval node compiles as the program
// "when " followed by the condition's text.
Result<DslProgram> dsl_compile(std::string_view text);

}  // namespace kelm::dsl
