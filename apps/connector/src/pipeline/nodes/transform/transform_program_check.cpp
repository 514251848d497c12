// Checking a transform program by its backend.
#include "pipeline/nodes/transform/transform_program_check.hpp"

#include <utility>

#include "dsl/dsl_program.hpp"

namespace kelm::pipeline::nodes::transform {

Result<void> check_transform_program(TransformBackend backend, std::string_view program,
                                     [[maybe_unused]] ScriptLimits limits) {
    if (backend == TransformBackend::js) {
        // No JavaScript engine is built into the service yet: a script that
        // cannot be loaded must not pass as valid.
        return fail("JavaScript transforms are not available in this build");
    }
    auto compiled = dsl::dsl_compile(program);
    if (!compiled) return fail(std::move(compiled.error()));
    return {};
}

}  // namespace kelm::pipeline::nodes::transform
