// The checks an app definition passes before it is stored, published,
// seeded or installed. One run walks the whole definition and collects every
// finding with its JSON path; it never stops at the first problem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "apps/access_rules.hpp"
#include "apps/validation_report.hpp"
#include "core/text.hpp"
#include "iam/role.hpp"

namespace kelm::events {
class EventCatalogue;
}

namespace kelm::apps {

// What the caller knows besides the definition; an absent part switches
// its checks off without a word.
struct AppValidationEnv {
    // The `match` keys of the deployed flow's source nodes.
    std::optional<std::set<std::string>> deployed_matches;
    // The names of the lookup tables that exist.
    std::optional<std::set<std::string>> lookup_tables;
    // The live event catalogue.
    std::shared_ptr<const events::EventCatalogue> catalogue;
};

// The state of one validation run, passed to every check.
struct ValidationContext {
    ValidationContext(const nlohmann::json& definition, const AppValidationEnv& env);
    ~ValidationContext();

    ValidationReport report;
    const nlohmann::json& definition;
    const AppValidationEnv& env;
    // Component id -> the path where it was last registered.
    std::map<std::string, std::string> component_ids;
    core::TextSet page_ids;
    core::TextSet page_paths;
    std::size_t component_count = 0;
    ActionRoles action_roles{definition};

    // The live catalogue, or the shipped event types for this run.
    const events::EventCatalogue& catalogue();

private:
    std::shared_ptr<const events::EventCatalogue> builtin_catalogue_;
};

ValidationReport validate_app(const nlohmann::json& definition, const AppValidationEnv& env);

// Field tables: the members an object may have, their kinds and whether
// they are required.
enum class FieldKind { String, Integer, Boolean, Object, List, Roles, OneOf, Any };

struct FieldSpec {
    std::string_view name;
    FieldKind kind = FieldKind::Any;
    bool required = false;
    std::int64_t lowest = 0;  // integers only
    std::int64_t highest = 0;
    std::span<const std::string_view> allowed = {};  // one-of only
};

constexpr FieldSpec field_string(std::string_view name, bool required = false) {
    return {name, FieldKind::String, required};
}
constexpr FieldSpec field_integer(std::string_view name, std::int64_t lowest, std::int64_t highest) {
    return {name, FieldKind::Integer, false, lowest, highest};
}
constexpr FieldSpec field_boolean(std::string_view name) {
    return {name, FieldKind::Boolean};
}
constexpr FieldSpec field_object(std::string_view name) {
    return {name, FieldKind::Object};
}
constexpr FieldSpec field_list(std::string_view name, bool required = false) {
    return {name, FieldKind::List, required};
}
constexpr FieldSpec field_roles(std::string_view name) {
    return {name, FieldKind::Roles};
}
constexpr FieldSpec field_one_of(std::string_view name, std::span<const std::string_view> allowed,
                                 bool required = false) {
    return {name, FieldKind::OneOf, required, 0, 0, allowed};
}
constexpr FieldSpec field_any(std::string_view name) {
    return {name, FieldKind::Any};
}

using FieldTable = std::span<const FieldSpec>;

// The path of member `name` of the object at `path`; a top-level member's
// path is its bare name.
std::string member_path(std::string_view path, std::string_view name);

// Kinds, unknown and missing members of `value` against the tables; the
// object when `value` is one (the caller then checks its members), else null.
const nlohmann::json* check_app_required_fields(ValidationContext& ctx, const nlohmann::json& value,
                                                std::string_view path, std::string_view label,
                                                std::initializer_list<FieldTable> tables);
// An error for every template problem in the members of `value` but `skip`.
void check_member_templates(ValidationContext& ctx, const nlohmann::json& value, std::string_view path,
                            std::span<const std::string_view> roots, std::span<const std::string_view> skip = {});
// The first 20 names joined by ", " (no more than 512 bytes of them; a
// longer first name is cut there), then " and {n} more" for the rest.
std::string name_list(std::span<const std::string_view> names);
// The object's member names as `name_list` gives them, or "none".
std::string declared_names(const nlohmann::json& object);
// Whether `target` names a page of the app by id or path.
bool page_target_exists(const ValidationContext& ctx, std::string_view target);

void check_on_success(ValidationContext& ctx, const nlohmann::json& value, std::string_view path);
void check_source_reference(ValidationContext& ctx, std::string_view path, std::string_view source,
                            std::span<const std::string_view> accepted_types, iam::Role component_role);
void check_options_from(ValidationContext& ctx, const nlohmann::json& value, std::string_view path);
void check_filter_fields(ValidationContext& ctx, const nlohmann::json& fields, std::string_view path);

// An `href` a link may carry; a `${...}` template passes here and the
// browser tests the filled address again with the same rule.
bool allowed_link_scheme(std::string_view href);
// An image `src`: http(s), a local /path or an inline png, svg, jpeg or webp
// of at most 64 KiB.
bool allowed_image_src(std::string_view src);

// Name rules on bytes.
bool is_app_slug(std::string_view text);
bool is_app_name(std::string_view text);
bool is_collection_name(std::string_view text);

// The spelling of an icon name: at most 40 ASCII letters, digits and '-';
// the finding sits at "{prefix}.icon".
void validate_app_icon(ValidationContext& ctx, const nlohmann::json& object, std::string_view prefix);

// The whole walk: top level, theme, collections, sources, actions, pages
// and navigation, then the flow references.
void validate_app_definition_body(ValidationContext& ctx, const nlohmann::json& definition);
// The pages and navigation step of the walk; fills the page sets.
void validate_app_pages(ValidationContext& ctx, const nlohmann::json& definition);

}  // namespace kelm::apps
