/*
 * Turns a transform node's settings into runnable parts. The script text comes from the node
 * itself or from a file, and the chosen backend then decides whether it is compiled as DSL or
 * handed to the JavaScript pool loader. Each failing step ends the build with its error.
 */
#include "pipeline/compile/transform_build.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelm::pipeline::compile {

namespace {

Result<std::string> read_text_file(const std::string& path) {
    auto read_failed = [&](std::string reason) { return fail(fmt::format("read script {}: {}", path, reason)); };
    // The deleter closes the file on every return path below.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return read_failed(std::strerror(errno));
    std::string text;
    char chunk[8192];
    while (const auto n = std::fread(chunk, 1, sizeof chunk, file.get())) text.append(chunk, n);
    // fread returns 0 both at the end and on an error, so only this check keeps a partly read
    // script from passing as complete.
    if (std::ferror(file.get())) return read_failed(std::strerror(errno));
    if (!core::is_valid_utf8(text)) return read_failed("the file is not valid UTF-8 text");
    return text;
}

}  // namespace

Result<std::string> transform_script(const nodes::TransformNodeSpec& spec) {
    // Inline text wins when both are set; an empty inline script counts as not set and falls
    // through to the file.
    if (spec.script_inline && !spec.script_inline->empty()) return *spec.script_inline;
    if (!spec.script || spec.script->empty())
        return fail("transform node has no script (set `script` or `script_inline`)");
    return read_text_file(*spec.script);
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
    // Reached only for JavaScript, so DSL transforms work without a loader.
    if (!js_pool) return fail("JavaScript transforms are not available in this build");
    // Raises a zero limit to the smallest usable one: a timeout of 0 becomes 1 ms, while 250 ms
    // stays.
    limits.timeout = std::max(limits.timeout, std::chrono::milliseconds(1));
    limits.memory_limit_mb = std::max<std::uint64_t>(limits.memory_limit_mb, 1);
    auto pool = js_pool(*script, limits);
    if (!pool) return fail(std::move(pool.error()));
    parts.code = std::move(*pool);
    return parts;
}

}  // namespace kelm::pipeline::compile
