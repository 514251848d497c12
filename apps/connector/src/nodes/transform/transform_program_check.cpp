// Checking a transform program by its backend.
#include "nodes/transform/transform_program_check.hpp"

#include <utility>

#include "dsl/dsl_program.hpp"
#include "sandbox/js_oneshot.hpp"

namespace kelm::pipeline::nodes::transform {

Result<void> check_transform_program(TransformBackend backend, std::string_view program, ScriptLimits limits,
                                     std::shared_ptr<const void> held_until_done) {
    if (backend == TransformBackend::js) {
        // Loaded once in a throw-away sandbox; `transform` is never called.
        const auto timeout = std::min(limits.timeout, sandbox::kLongestScriptTimeout);
        // The request owns a copy of the text, since a string_view does not keep its characters
        // alive, and takes over `held_until_done`. The DSL branch starts no run and lets the
        // handle go on return.
        auto reply = sandbox::js_oneshot(sandbox::OneShotRequest{std::string(program),
                                                                 {limits.memory_limit_mb, timeout},
                                                                 std::nullopt,
                                                                 {},
                                                                 std::move(held_until_done)});
        // Only a ScriptFailure rejects the program; another kind of reply, NoRecord included,
        // counts as loaded.
        if (const auto* failure = std::get_if<sandbox::ScriptFailure>(&reply)) return fail(failure->message);
        return {};
    }
    // Compiling is the whole check here, so an error that needs a record, such as an invalid
    // machine state, still shows up only when the node runs the program.
    auto compiled = dsl::dsl_compile(program);
    if (!compiled) return fail(std::move(compiled.error()));
    return {};
}

}  // namespace kelm::pipeline::nodes::transform
