/*
 * Turns the configured spec entries into registered documents: an entry's file is read as text,
 * parsed into a JSON value and handed to the registry under the entry's name. A failed read, parse
 * or registration comes back as an error and ends as one warning, after which the loop goes on to
 * the next entry.
 */
#include "engine/bootstrap/openapi_specs.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "core/module_logger.hpp"
#include "core/text_file.hpp"
#include "core/yaml_record.hpp"

namespace kelm::pipeline::bootstrap {
namespace {

// The suffix match is case-sensitive, so "x.JSON" takes the YAML branch. Errors carry the failed
// step and the path, because the caller adds just the spec name.
Result<nlohmann::json> read_spec(const std::string& path) {
    auto text = core::read_utf8_file(path);
    if (!text) return fail(fmt::format("read spec {}: {}", path, text.error().chain()));
    if (path.ends_with(".json")) {
        auto parsed = core::parse_json_text(*text);
        if (!parsed) return fail(fmt::format("parse spec {}: {}", path, parsed.error().chain()));
        return parsed;
    }
    auto parsed = core::read_yaml_text<nlohmann::json>(*text);
    if (!parsed) return fail(fmt::format("parse yaml spec {}: {}", path, parsed.error().with_path()));
    return parsed;
}

}  // namespace

void load_openapi_specs(const std::optional<OpenApiRegistryConfig>& config, openapi::OpenApiRegistry& registry) {
    if (!config) return;
    const auto log = core::module_logger("kelm_loom::pipeline::bootstrap");
    for (const auto& spec : config->specs) {
        if (!spec.file) {
            log->warn("OpenAPI spec '{}' has no `file` (url loading is not supported)", spec.name);
            continue;
        }
        auto document = read_spec(*spec.file);
        // A failed read is carried over into a `Result<void>`, so the single check below covers
        // both kinds of failure and `*document` is touched only when it exists.
        auto registered = document ? registry.register_spec(spec.name, std::move(*document))
                                   : Result<void>(std::unexpected(std::move(document.error())));
        if (!registered) log->warn("OpenAPI spec '{}' load failed: {}", spec.name, registered.error().message);
    }
}

}  // namespace kelm::pipeline::bootstrap
