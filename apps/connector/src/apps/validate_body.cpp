// The driver of the definition walk and the checks of the document itself:
// shape, size, identity, title, icon, theme and collections, and the closing
// check of flow references against the deployed flow.
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/expr.hpp"
#include "apps/form_schema.hpp"
#include "apps/validate.hpp"
#include "apps/validate_body_steps.hpp"
#include "core/json_schema.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace kelm::apps {

namespace {

// Measured on the compact JSON text that the walk writes for itself, not on the layout of whatever
// text was parsed. Exactly 524,288 bytes still pass.
constexpr std::size_t kMaxDefinitionBytes = 524'288;

// Only `id`, `title` and `pages` are required, and when several are missing their findings follow
// the order of this table. A member that is not listed here is reported as unknown, so a new
// top-level member has to be added here as well as to its own check.
constexpr FieldSpec kAppFields[] = {
    field_string("id", true),    field_string("slug"),    field_string("title", true), field_string("description"),
    field_string("icon"),        field_object("theme"),   field_roles("roles"),        field_object("navigation"),
    field_object("collections"), field_object("sources"), field_object("actions"),     field_list("pages", true),
};

constexpr std::string_view kDensities[] = {"comfortable", "compact"};
constexpr std::string_view kModes[] = {"auto", "light", "dark"};
constexpr std::string_view kRadii[] = {"none", "sm", "md", "lg"};
constexpr std::string_view kFonts[] = {"sans", "serif", "mono"};
constexpr std::string_view kHeaders[] = {"default", "primary"};
constexpr FieldSpec kThemeFields[] = {
    field_string("primary"),
    field_string("accent"),
    field_string("logo"),
    field_string("logo_dark"),
    field_one_of("density", kDensities),
    field_one_of("mode", kModes),
    field_one_of("radius", kRadii),
    field_one_of("font", kFonts),
    field_one_of("header", kHeaders),
};

// `schema` and `schema_from_event` are both optional in the table because a table cannot say
// "exactly one of the two"; check_collection keeps that rule.
constexpr FieldSpec kCollectionFields[] = {
    field_string("title"),     field_object("schema"),     field_string("schema_from_event"),
    field_roles("read_roles"), field_roles("write_roles"), field_integer("max_records", 1, 1'000'000),
};

// Either case of hex digit passes, so `#1D4ED8` is fine, while `#1d4ed` has six bytes and `#1d4ed8
// ` with its trailing blank has eight. The size test comes first, so `front()` never meets an
// empty view.
bool is_hex_colour(std::string_view s) {
    if (s.size() != 7 || s.front() != '#') return false;
    for (char c : s.substr(1))
        if (core::hex_digit_value(c) < 0) return false;
    return true;
}

void check_identity_and_title(ValidationContext& ctx, const nlohmann::json& app) {
    if (auto id = app.find("id"); id != app.end()) {
        // An id that is not a string becomes empty text here and so fails the slug rule too: `5`
        // gives the kind finding and this one. An absent id gets only the missing-field finding.
        std::string text = id->is_string() ? id->get<std::string>() : std::string();
        if (!is_app_slug(text))
            ctx.report.error_str("id",
                                 "id must be 1-48 characters: lower-case letters, digits and '-' (it is part of "
                                 "the flow source `app:{id}/{flow}`)");
    }
    if (auto slug = object_string_member(app, "slug"); slug && !is_app_slug(*slug))
        ctx.report.error_str("slug",
                             "slug must be 1-48 characters: lower-case letters, digits and '-' (it is the URL "
                             "`/apps/{slug}`)");
    // The limit counts bytes, not letters: 27 characters of three bytes each make 81 and are
    // refused.
    if (auto title = object_string_member(app, "title"); title && (title->size() > 80 || core::is_blank(*title)))
        ctx.report.error_str("title", "title must be 1-80 characters");
    // With the empty prefix the finding's path comes out as `.icon`.
    validate_app_icon(ctx, app, "");
}

void check_theme(ValidationContext& ctx, const nlohmann::json& app) {
    auto theme = app.find("theme");
    if (theme == app.end()) return;
    // Null means the theme is not an object and has been reported, so the member lookups below
    // need not test for it.
    if (check_app_required_fields(ctx, *theme, "theme", "theme", {kThemeFields}) == nullptr) return;
    for (std::string_view key : {"primary", "accent"}) {
        // A colour or logo that is not a string yields no value here, so it keeps the single
        // finding that the field table gave it.
        auto colour = object_string_member(*theme, key);
        if (colour && !is_hex_colour(*colour))
            ctx.report.error(member_path("theme", key),
                             fmt::format("{} must be a #rrggbb colour such as #1d4ed8", key));
    }
    for (std::string_view key : {"logo", "logo_dark"}) {
        auto logo = object_string_member(*theme, key);
        if (logo && !allowed_image_src(*logo))
            ctx.report.error(member_path("theme", key),
                             fmt::format("{} must be an https:// or /path URL, or a data:image (png, svg+xml, jpeg, "
                                         "webp) URL up to 64 KB",
                                         key));
    }
}

void check_collection(ValidationContext& ctx, const std::string& name, const nlohmann::json& value) {
    std::string path = "collections." + name;
    if (!is_collection_name(name))
        ctx.report.error_str(path, "collection names are lower-case letters, digits and '_' and start with a letter");
    // A bad name does not end the check, so a collection can get findings for both its name and
    // its shape. Past this line `value` is an object, which the two `contains` calls rely on.
    if (check_app_required_fields(ctx, value, path, "the collection", {kCollectionFields}) == nullptr) return;
    bool has_schema = value.contains("schema");
    bool has_event = value.contains("schema_from_event");
    if (!has_schema && !has_event) {
        ctx.report.error_str(path, "a collection needs `schema` (inline JSON Schema) or `schema_from_event`");
        return;
    }
    if (has_schema && has_event) {
        ctx.report.error_str(path, "give `schema` or `schema_from_event`, not both");
        return;
    }
    auto schema = collection_schema(value, ctx.catalogue());
    if (!schema) {
        // Without the live catalogue an event type may simply not be known here yet.
        if (ctx.env.catalogue) ctx.report.error(path, std::move(schema.error()));
        return;
    }
    core::JsonSchemaOptions options;
    options.format_assertion = true;
    // The compiled schema is dropped; this step only asks whether it compiles.
    if (auto compiled = core::compile_json_schema(*schema, options); !compiled) {
        ctx.report.error(path + ".schema", "not a valid JSON Schema: " + compiled.error().message);
        return;
    }
    // Only a `type` that is a single word is judged. `{"type": "array"}` is refused, while a
    // schema without `type` or with a list such as `["object", "null"]` passes.
    if (auto type = object_string_member(*schema, "type"); type && *type != "object")
        ctx.report.error_str(path + ".schema", "a collection record is an object: use `type: object`");
}

void check_collections(ValidationContext& ctx, const nlohmann::json& app) {
    auto collections = app.find("collections");
    // A `collections` member of another kind already has its finding from the top-level table, so
    // it is passed over quietly.
    if (collections == app.end() || !collections->is_object()) return;
    for (const auto& [name, value] : collections->items()) check_collection(ctx, name, value);
}

void warn_undeployed_flows(ValidationContext& ctx, const nlohmann::json& app) {
    // Not knowing the deployed flows differs from knowing that there are none: without the set
    // nothing is said, with an empty set every flow reference gets a warning.
    if (!ctx.env.deployed_matches) return;
    const auto& deployed = *ctx.env.deployed_matches;
    std::string app_id = object_string_member(app, "id").value_or("");
    std::vector<std::pair<std::string, std::string>> refs;
    if (auto sources = app.find("sources"); sources != app.end() && sources->is_object()) {
        for (const auto& [name, source] : sources->items()) {
            auto flow = object_string_member(source, "flow");
            if (object_string_member(source, "type") == "flow" && flow)
                refs.emplace_back("sources." + name + ".flow", "app:" + app_id + "/" + *flow);
        }
    }
    if (auto actions = app.find("actions"); actions != app.end() && actions->is_object()) {
        for (const auto& [name, action] : actions->items()) {
            if (object_string_member(action, "type") != "flow") continue;
            // An action without `flow` calls the flow of its own name: `approve` in the app `demo`
            // looks for `app:demo/approve`. A source has no such fallback, since its `flow` is
            // required.
            refs.emplace_back("actions." + name,
                              "app:" + app_id + "/" + object_string_member(action, "flow").value_or(name));
        }
    }
    for (auto& [path, match] : refs) {
        if (deployed.contains(match)) continue;
        ctx.report.warn(std::move(path), fmt::format("no deployed flow has a source node with `match: {}`: deploy one "
                                                     "before users call it",
                                                     match));
    }
}

}  // namespace

// Only a definition that is not an object ends the walk early. Each later step looks its section
// up again and skips one of the wrong kind, because the field table reports problems but does not
// remove them.
void validate_app_definition_body(ValidationContext& ctx, const nlohmann::json& app) {
    if (check_app_required_fields(ctx, app, "", "the app", {kAppFields}) == nullptr) return;
    // Too large a definition is one more finding, not a stop, so its other problems are still
    // listed. The KiB figure in the message is rounded down.
    if (auto size = core::to_json_text(app).size(); size > kMaxDefinitionBytes)
        ctx.report.error("", fmt::format("the definition is {} KiB; the limit is 512 KiB", size / 1024));
    check_identity_and_title(ctx, app);
    check_theme(ctx, app);
    check_collections(ctx, app);
    if (auto sources = app.find("sources"); sources != app.end() && sources->is_object())
        check_app_sources(ctx, *sources);
    if (auto actions = app.find("actions"); actions != app.end() && actions->is_object())
        check_app_actions(ctx, *actions);
    validate_app_pages(ctx, app);
    warn_undeployed_flows(ctx, app);
}

}  // namespace kelm::apps
