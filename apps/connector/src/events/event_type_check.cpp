/*
 * Turns a raw event type into a shared read-only entry, running the checks in a fixed order and
 * stopping at the first failure: text fields, schema shape and size, compilation, sensitive paths,
 * then the example. The schema compiled on the way is kept in the entry, so later payload checks
 * reuse it. Violations, the example's included, are gathered as a list that one function shortens
 * into a message.
 */
#include "events/event_type_check.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/char_cut.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "events/sensitive_fields.hpp"
#include "flow/model/setting_checks.hpp"

namespace kelm::events {
namespace {

constexpr std::size_t kShownProblems = 5;

bool longer_than_chars(std::string_view text, std::size_t max_chars) {
    // The cut drops bytes only when the text has too many characters, so comparing byte sizes
    // answers a question about characters: 2000 two-byte letters come back whole at 4000 bytes and
    // are not too long.
    return core::truncate_chars(text, max_chars).size() < text.size();
}

}  // namespace

std::string_view event_type_origin_text(EventTypeOrigin origin) {
    switch (origin) {
        case EventTypeOrigin::default_: return "default";
        case EventTypeOrigin::custom: return "custom";
        case EventTypeOrigin::override: return "override";
    }
    // Reached only by a value outside the enumeration, since every enumerator returns above.
    return "custom";
}

Result<std::shared_ptr<const CatalogueEntry>> validate_event_type(release::EventType type, EventTypeOrigin origin) {
    if (!pipeline::model::check_dotted_name(type.name))
        return fail(fmt::format(
            "'{}' is not an event type name like `payment.confirmed` (lower-case words joined by dots)", type.name));
    if (core::is_blank(type.owner)) return fail("`owner` is required: the team accountable for the event");
    if (core::is_blank(type.description)) return fail("`description` is required");
    if (longer_than_chars(type.owner, kMaxEventTextChars) || longer_than_chars(type.description, kMaxEventTextChars) ||
        longer_than_chars(type.title, kMaxEventTextChars))
        return fail("`title`, `owner` and `description` are limited to 2000 characters");
    if (type.version < 1) return fail("`version` starts at 1");
    if (!type.schema.is_object()) return fail("`schema` must be a JSON Schema object");
    if (core::to_json_text(type.schema).size() > kMaxEventSchemaBytes) return fail("`schema` is larger than 256 KiB");

    core::JsonSchemaOptions options;
    // Makes `format` a rule instead of an annotation, so a `date` member refuses "2026-13-45".
    options.format_assertion = true;
    auto compiled = core::compile_json_schema(type.schema, options);
    if (!compiled) return fail(fmt::format("`schema` is not a valid JSON Schema: {}", compiled.error().chain()));

    auto sensitive = sensitive_field_paths(type.schema);
    if (!sensitive) return fail(std::move(sensitive.error()));
    if (const auto unfollowed = unfollowed_reference(type.schema))
        return fail(
            fmt::format("`schema` has {}: personal-data fields are found through `#` references into the "
                        "root schema only, so a field it marks there could go unmasked",
                        *unfollowed));

    auto entry = std::make_shared<CatalogueEntry>();
    entry->validator = std::move(*compiled);
    entry->sensitive_fields = std::move(*sensitive);
    entry->origin = origin;
    // A JSON null counts as no example and is not checked, even where the schema would refuse
    // null.
    if (type.example && !type.example->is_null()) {
        const auto problems = validate_event_data(*entry->validator, *type.example);
        if (!problems.empty())
            return fail(fmt::format("`example` {}", format_event_type_mismatch(type.name, problems)));
    }
    // Moved last, because the checks above still read the name, schema and example.
    entry->event_type = std::move(type);
    return std::shared_ptr<const CatalogueEntry>(std::move(entry));
}

std::vector<EventDataProblem> validate_event_data(const CatalogueEntry& entry, const nlohmann::json& value) {
    return validate_event_data(*entry.validator, value);
}

std::string format_event_type_mismatch(std::string_view name, const std::vector<EventDataProblem>& problems) {
    std::string out = fmt::format("does not match event type '{}': ", name);
    // Seven problems give five shown and " (+2 more)"; the rest is counted from the list received,
    // so problems the validator did not collect are not in it.
    const std::size_t shown = std::min(problems.size(), kShownProblems);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) out += "; ";
        const auto& p = problems[i];
        out += p.path.empty() ? p.message : fmt::format("{}: {}", p.path, p.message);
    }
    if (problems.size() > kShownProblems) out += fmt::format(" (+{} more)", problems.size() - kShownProblems);
    return out;
}

}  // namespace kelm::events
