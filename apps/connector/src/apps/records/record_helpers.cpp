/*
 * Checks and shapes the JSON that record actions work on, without touching a store. For a write,
 * the input is narrowed to the schema's fields first, and the finished record is then judged whole
 * by size and by schema; updates and deletes take their id from a template. Failures come back as
 * AppError values whose kind separates a caller's mistake from a broken collection. No state is
 * kept between calls.
 */
#include "apps/records/record_helpers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/expr.hpp"
#include "core/json_schema.hpp"
#include "core/json_writer.hpp"

namespace kelm::apps::records {

std::expected<void, AppError> validate_app_record(const nlohmann::json& schema, const nlohmann::json& record) {
    // The comparison is strict, so a record of exactly 262144 bytes passes.
    if (core::to_json_text(record).size() > kMaxRecordBytes)
        return std::unexpected(AppError::of(AppErrorKind::Invalid,
                                            fmt::format("the record is larger than {} KiB", kMaxRecordBytes / 1024)));
    core::JsonSchemaOptions options;
    options.format_assertion = true;
    auto compiled = core::compile_json_schema(schema, options);
    if (!compiled)
        return std::unexpected(
            AppError::of(AppErrorKind::Internal, "the collection schema is invalid: " + compiled.error().chain()));
    auto violations = (*compiled)->violations(record, kMaxSchemaProblems);
    if (violations.empty()) return {};
    // The message stays empty here; the findings travel in `problems`, each with its path.
    AppError error{AppErrorKind::SchemaMismatch, {}, {}};
    for (auto& v : violations) error.problems.push_back({std::move(v.path), std::move(v.message)});
    return std::unexpected(std::move(error));
}

nlohmann::json schema_input_fields(const nlohmann::json& input, const nlohmann::json& schema) {
    nlohmann::json out = nlohmann::json::object();
    if (!input.is_object()) return out;
    // Null means "no filter". An absent or non-object `properties` lets names through, while an
    // empty object lets none through.
    const nlohmann::json* properties = nullptr;
    if (schema.is_object()) {
        auto it = schema.find("properties");
        if (it != schema.end() && it->is_object()) properties = &*it;
    }
    for (const auto& [name, value] : input.items()) {
        // Tested before the schema, so a schema that itself names `_id` still cannot let it in.
        if (name.starts_with('_')) continue;
        if (properties != nullptr && !properties->contains(name)) continue;
        out[name] = value;
    }
    return out;
}

std::expected<std::string, AppError> collection_record_id(const nlohmann::json& action, const nlohmann::json& context) {
    std::string tmpl = "${input.id}";
    if (auto own = object_string_member(action, "id")) tmpl = std::move(*own);
    auto id = expand_app_template(tmpl, context);
    // Expansion can give a value that is not text: with `${input.id}` and an input id of 7 the
    // result is refused, not converted.
    if (!id.is_string() || id.get_ref<const std::string&>().empty())
        return std::unexpected(AppError::of(AppErrorKind::Invalid, "the record id is missing (send `input.id`)"));
    return id.get<std::string>();
}

AppError app_error_from_reply(std::uint16_t status, nlohmann::json&& body) {
    std::string message = "the request failed";
    if (body.is_object()) {
        auto it = body.find("error");
        if (it != body.end() && it->is_string()) message = std::move(it->get_ref<std::string&>());
    }
    // The default covers every status without a branch below, such as 400 or 600. 503 must be
    // tested before the 5xx range, or it would end as Internal; 502 does reach that range.
    AppErrorKind kind = AppErrorKind::Invalid;
    if (status == 403)
        kind = AppErrorKind::Denied;
    else if (status == 404)
        kind = AppErrorKind::NotFound;
    else if (status == 409)
        kind = AppErrorKind::Conflict;
    else if (status == 503)
        kind = AppErrorKind::Unavailable;
    else if (status >= 500 && status <= 599)
        kind = AppErrorKind::Internal;
    return AppError::of(kind, std::move(message));
}

}  // namespace kelm::apps::records
