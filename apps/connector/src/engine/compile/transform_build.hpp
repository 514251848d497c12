// Preparing a transform node once per deploy: its script text, the backend
// it runs on, the compiled DSL program or the JavaScript pool, and what it
// does with a record its script fails on.
#pragma once

#include <string>

#include "core/error.hpp"
#include "engine/compile/node_builders.hpp"

namespace kelm::pipeline::compile {

// A non-empty `script_inline` (not trimmed), else the UTF-8 file named by
// `script`; fails with "transform node has no script (set `script` or
// `script_inline`)" when neither is given, or "read script {path}: {reason}".
Result<std::string> transform_script(const nodes::TransformNodeSpec& spec);

// The parts of a transform node, or the failure text: the script's, the DSL
// compiler's message, or the JavaScript load's. A limit of 0 counts as the
// smallest one (1 ms, 1 MB).
Result<TransformParts> prepare_transform(const nodes::TransformNodeSpec& spec, ScriptLimits limits,
                                         const JsPoolLoader& js_pool);

}  // namespace kelm::pipeline::compile
