// Evaluating a DSL expression against one machine record. The record is
// only read; the first error ends the evaluation and is returned as it is.
#pragma once

#include "core/error.hpp"
#include "core/machine_record.hpp"
#include "dsl/dsl_expr.hpp"
#include "dsl/dsl_value.hpp"

namespace kelm::dsl {

Result<DslValue> dsl_eval(const DslExpr& expr, const core::CanonicalMachineData& record);

// The value a path reads in the record. The root decides which segments
// count; the rest are ignored (`status.state.x` reads the state).
Result<DslValue> dsl_eval_path(const DslPath& path, const core::CanonicalMachineData& record);

}  // namespace kelm::dsl
