/*
 * Turns a transform node's spec into parts that are ready to run. The script text is resolved
 * first, then the backend decides whether that text becomes a compiled DSL program or goes to the
 * pool loader. A step that fails ends the preparation with its own message, so the caller gets
 * complete parts or an error.
 */
#include "engine/compile/transform_build.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/text_file.hpp"

namespace kelm::pipeline::compile {

Result<std::string> transform_script(const nodes::TransformNodeSpec& spec) {
    // Inline text wins without the file being opened, so a bad `script` path stays unnoticed
    // beside it.
    if (spec.script_inline && !spec.script_inline->empty()) return *spec.script_inline;
    if (!spec.script || spec.script->empty())
        return fail("transform node has no script (set `script` or `script_inline`)");
    auto text = core::read_utf8_file(*spec.script);
    if (!text) return fail(fmt::format("read script {}: {}", *spec.script, text.error().message));
    return text;
}

Result<TransformParts> prepare_transform(const nodes::TransformNodeSpec& spec, ScriptLimits limits,
                                         const JsPoolLoader& js_pool) {
    auto script = transform_script(spec);
    if (!script) return fail(std::move(script.error()));

    TransformParts parts{spec.id, {}, nodes::transform::transform_on_error(spec)};
    if (nodes::transform::transform_backend(spec) == nodes::transform::TransformBackend::dsl) {
        auto program = dsl::dsl_compile(*script);
        if (!program) return fail(std::move(program.error()));
        parts.code = std::move(*program);
        return parts;
    }
    if (!js_pool) return fail("JavaScript transforms are not available in this build");
    // Raised before the loader sees them: limits of 0 ms and 1 ms ask for the same pool.
    limits.timeout = std::max(limits.timeout, std::chrono::milliseconds(1));
    limits.memory_limit_mb = std::max<std::uint64_t>(limits.memory_limit_mb, 1);
    auto pool = js_pool(*script, limits);
    if (!pool) return fail(std::move(pool.error()));
    parts.code = std::move(*pool);
    return parts;
}

}  // namespace kelm::pipeline::compile
