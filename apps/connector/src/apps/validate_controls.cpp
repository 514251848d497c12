// The rules of the components a user acts with: forms, buttons, button
// groups, links and images; and the two checks every control goes through,
// the action reference and the link target.
#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "apps/access_rules.hpp"
#include "apps/expr.hpp"
#include "apps/form_schema.hpp"
#include "apps/validate_components.hpp"
#include "core/json_schema.hpp"

namespace kelm::apps {

namespace {

constexpr std::string_view kReferenceTones[] = {"default", "primary", "danger"};
// Allowed in every reference, whether or not it may open a page. `label` is optional here; the
// button tables name it again as required.
constexpr FieldSpec kReferenceAlways[] = {
    field_string("label"), field_object("input"), field_string("confirm"),   field_one_of("tone", kReferenceTones),
    field_string("icon"),  field_string("when"),  field_object("on_success")};
// No entry is marked required, since any one of the three targets will do;
// `check_action_reference` counts them. `params` is no target but goes with `page`.
constexpr FieldSpec kReferenceMayOpen[] = {field_string("action"), field_string("page"), field_object("params"),
                                           field_string("href")};
// Without the choice of a page or an address the action is the only target, so the table itself
// can require it.
constexpr FieldSpec kReferenceRuns[] = {field_string("action", true)};

constexpr std::string_view kVariants[] = {"primary", "secondary", "danger", "ghost"};
constexpr FieldSpec kButtonExtra[] = {field_string("label", true), field_one_of("variant", kVariants)};
// A button in a group has its own `visible_when`, which `check_button_group` checks after the
// reference.
constexpr FieldSpec kGroupButtonExtra[] = {field_string("label", true), field_one_of("variant", kVariants),
                                           field_string("visible_when")};

// Both are optional in the table because it can't express a choice; `check_form` asks for exactly
// one.
constexpr FieldSpec kSchemaFromFields[] = {field_string("collection"), field_string("event")};
constexpr std::string_view kWidgets[] = {"text",     "textarea", "select", "date", "datetime", "number",
                                         "checkbox", "switch",   "email",  "url",  "password"};
// `default` takes any JSON value because the property it fills may have any type. `options_from`
// gets its own check in `check_form_schema`.
constexpr FieldSpec kFieldOverrideFields[] = {
    field_string("field", true),      field_string("label"),   field_string("help"),      field_string("placeholder"),
    field_one_of("widget", kWidgets), field_boolean("hidden"), field_boolean("readonly"), field_any("default"),
    field_object("options_from")};

// The error text in `check_button_group` spells out "1 to 12", so change both together.
constexpr std::size_t kMaxGroupButtons = 12;

const std::string kHrefRule = "href must be https://…, http://…, mailto:…, tel:…, a /path or a ${…} template";
const std::string kNotBoth = "give `page` (a page of this app) or `href` (an address), not both";

// Gives an empty object when the app is no object or its `actions` are missing or of another type,
// so callers can look names up without testing first.
const nlohmann::json& app_actions(const nlohmann::json& app) {
    // Static because the function returns a reference, which has to outlive the call.
    static const nlohmann::json kNone = nlohmann::json::object();
    if (!app.is_object()) return kNone;
    auto it = app.find("actions");
    return it != app.end() && it->is_object() ? *it : kNone;
}

// Unknown actions are errors; known ones warn when they need more than the
// control's viewers hold. `noun` names the control in the warning.
void check_action_name(ValidationContext& ctx, const std::string& action, const std::string& path, iam::Role visible,
                       std::string_view noun) {
    // With no usable `actions` the lookup runs on the empty object, so any name is reported as
    // unknown.
    const auto& actions = app_actions(ctx.definition);
    if (!actions.contains(action)) {
        ctx.report.error(path, fmt::format("unknown action '{}' (declared: {})", action, declared_names(actions)));
        return;
    }
    auto needed = ctx.action_roles.of(action);
    // Equal roles are enough: an editor action on a control for editors is silent, while the same
    // action on one shown to operators warns. An action for which no role is found is not
    // compared.
    if (needed && *needed > visible)
        ctx.report.warn(path, fmt::format("action '{}' needs the {} role but this {} is visible to {}: lower roles are "
                                          "refused",
                                          action, needed->as_str(), noun, visible.as_str()));
}

// Sorted so that the message does not depend on the order in which `page_ids` yields its entries.
std::string sorted_page_ids(const ValidationContext& ctx) {
    std::vector<std::string_view> ids(ctx.page_ids.begin(), ctx.page_ids.end());
    std::sort(ids.begin(), ids.end());
    return name_list(ids);
}

// The schema the form resolves to, then its field overrides against it.
void check_form_schema(ValidationContext& ctx, const nlohmann::json& c, const std::string& path) {
    // If no schema can be resolved, that one error is reported and the overrides are skipped, as
    // there is nothing to hold them against.
    auto resolved = resolve_form_schema(ctx.definition, c, ctx.catalogue());
    if (!resolved) {
        ctx.report.error(path, std::move(resolved.error()));
    } else {
        // Leaving fields out is a warning: the form still works with the remaining ones.
        if (!resolved->dropped.empty())
            ctx.report.warn(path, fmt::format("fields left out of the form because they are not flat: {}",
                                              fmt::join(resolved->dropped, ", ")));
        // A schema that fails to compile does not end the checks; the overrides below are still
        // compared with its `properties`.
        if (auto compiled = core::compile_json_schema(resolved->schema); !compiled)
            ctx.report.error(path, "the form schema is not a valid JSON Schema: " + compiled.error().message);

        // Points into `resolved->schema`, so it must not outlive `resolved`. It stays null when
        // the schema has no `properties` object, and then each override that names a field is an
        // error.
        const nlohmann::json* properties = nullptr;
        if (auto p = resolved->schema.find("properties"); p != resolved->schema.end() && p->is_object())
            properties = &*p;
        if (auto fields = c.find("fields"); fields != c.end() && fields->is_array()) {
            for (std::size_t i = 0; i < fields->size(); ++i) {
                const auto& item = (*fields)[i];
                std::string item_path = fmt::format("{}.fields[{}]", path, i);
                check_app_required_fields(ctx, item, item_path, "a field override", {kFieldOverrideFields});
                auto field = object_string_member(item, "field");
                if (field && (properties == nullptr || !properties->contains(*field)))
                    ctx.report.error(member_path(item_path, "field"),
                                     fmt::format("the schema has no property '{}'", *field));
                if (item.is_object())
                    if (auto from = item.find("options_from"); from != item.end())
                        check_options_from(ctx, *from, member_path(item_path, "options_from"));
            }
        }
    }
}

// The action, the schema and `on_success` are checked independently, so one pass can report faults
// in all three.
void check_form(ValidationContext& ctx, const nlohmann::json& c, const std::string& path, iam::Role role) {
    if (auto action = object_string_member(c, "action"))
        check_action_name(ctx, *action, member_path(path, "action"), role, "form");

    // Stays true for a form without `schema_from`; its schema then goes through the same resolver.
    bool resolve = true;
    auto schema_from = c.find("schema_from");
    if (schema_from != c.end()) {
        std::string from_path = member_path(path, "schema_from");
        check_app_required_fields(ctx, *schema_from, from_path, "schema_from", {kSchemaFromFields});
        // Tests the number of members, so both `{}` and an object with `collection` and `event`
        // are errors.
        if (schema_from->is_object() && schema_from->size() != 1)
            ctx.report.error_str(from_path, "give exactly one of `collection` or `event`");
        if (c.contains("schema")) ctx.report.error_str(from_path, "give `schema` or `schema_from`, not both");
        // Event types may not be known here yet without the live catalogue.
        if (!ctx.env.catalogue && schema_from->is_object() && schema_from->contains("event")) resolve = false;
    }
    // For an event form without a catalogue this skips the field overrides as well, since they
    // need the resolved schema. The errors about `schema_from` itself have been reported by then.
    if (resolve) check_form_schema(ctx, c, path);
    if (auto on_success = c.find("on_success"); on_success != c.end())
        check_on_success(ctx, *on_success, member_path(path, "on_success"));
}

void check_button_group(ValidationContext& ctx, const nlohmann::json& c, const std::string& path, iam::Role role) {
    std::string list_path = member_path(path, "buttons");
    auto buttons = c.find("buttons");
    bool is_list = buttons != c.end() && buttons->is_array();
    // `!is_list` has to come first: for a missing member `buttons` is the end iterator and must
    // not be dereferenced.
    if (!is_list || buttons->empty() || buttons->size() > kMaxGroupButtons)
        ctx.report.error_str(list_path, "a button group holds 1 to 12 buttons");
    // A list that is merely too long goes on: with 13 buttons the count error is reported and all
    // 13 are still checked.
    if (!is_list) return;
    for (std::size_t i = 0; i < buttons->size(); ++i) {
        const auto& item = (*buttons)[i];
        std::string item_path = fmt::format("{}[{}]", list_path, i);
        check_action_reference(ctx, item, item_path, role, kGroupButtonExtra, true);
        if (item.is_object()) check_app_condition(ctx.report, item, "visible_when", item_path);
    }
}

void check_image(ValidationContext& ctx, const nlohmann::json& c, const std::string& path) {
    // A template is filled in the browser, which tests the address again.
    if (auto src = object_string_member(c, "src"); src && !src->starts_with("${") && !allowed_image_src(*src))
        ctx.report.error_str(member_path(path, "src"),
                             "src must be an https:// or /path URL, a data:image (png, svg+xml, jpeg, webp) URL up to "
                             "64 KB, or a ${…} template");
    // An image need not lead anywhere, so a missing target is no error, but a given `page` or
    // `href` follows the same rules as a link.
    check_app_link(ctx, c, path, false);
}

}  // namespace

// Shared by single and grouped buttons. The field tables come first, and a null result from them
// ends the check; the later steps report independently of one another. `visible` is the role the
// control is shown to and serves the action's role warning.
void check_action_reference(ValidationContext& ctx, const nlohmann::json& reference, std::string_view path_view,
                            iam::Role visible, FieldTable extra, bool may_open) {
    std::string path(path_view);
    if (check_app_required_fields(
            ctx, reference, path, "an action reference",
            {kReferenceAlways, may_open ? FieldTable(kReferenceMayOpen) : FieldTable(kReferenceRuns), extra}) ==
        nullptr)
        return;
    check_member_templates(ctx, reference, path, kBrowserTemplateRoots);
    validate_app_icon(ctx, reference, path);
    check_app_condition(ctx.report, reference, "when", path);
    if (may_open) {
        // Counts the members of `kReferenceMayOpen` that are present, whatever their type, leaving
        // out `params`. A new target added to that table is counted without further work, but
        // another companion field like `params` must be excluded here too.
        auto targets = std::count_if(kReferenceMayOpen, std::end(kReferenceMayOpen), [&](const FieldSpec& spec) {
            return spec.name != "params" && reference.contains(spec.name);
        });
        if (targets != 1)
            ctx.report.error_str(path,
                                 "give exactly one of `action` (run an action), `page` (open a page of this app) "
                                 "or `href` (open an address)");
        // The target is optional in this call because a missing one was reported just above. The
        // call still matters for a plain action: `{"action": "a", "params": {}}` has one target
        // and passes the count, yet its `params` are an error without `page`.
        check_app_link(ctx, reference, path, false);
    }
    // Runs in both modes, and also when the target count was wrong, so an unknown action name is
    // reported along with it.
    if (auto action = object_string_member(reference, "action"))
        check_action_name(ctx, *action, member_path(path, "action"), visible, "control");
    if (auto on_success = reference.find("on_success"); on_success != reference.end())
        check_on_success(ctx, *on_success, member_path(path, "on_success"));
}

// Checks the page name, the form of the address and that `params` come with a page.
// `target_required` affects just the case where neither target is given: true for a link
// component, false for images and for references, which count their targets themselves.
void check_app_link(ValidationContext& ctx, const nlohmann::json& object, std::string_view path_view,
                    bool target_required) {
    std::string path(path_view);
    auto page = object_string_member(object, "page");
    auto href = object_string_member(object, "href");
    // Dereferences `page`, so call it only where `page` is known to be set. It accepts an id or a
    // path, and on failure lists the declared ids.
    auto page_test = [&] {
        if (!page_target_exists(ctx, *page))
            ctx.report.error(
                member_path(path, "page"),
                fmt::format("unknown page '{}' (use a page id or path; declared: {})", *page, sorted_page_ids(ctx)));
    };
    if (href) {
        if (page) {
            ctx.report.error_str(path, kNotBoth);
            // The page is tested even though the pair is already an error, so both faults show up
            // in one pass.
            page_test();
        }
        if (!allowed_link_scheme(*href)) ctx.report.error_str(member_path(path, "href"), kHrefRule);
    } else if (page) {
        page_test();
    } else if (target_required) {
        ctx.report.error_str(path, "needs `page` (a page of this app) or `href` (an address)");
    }
    // With `href` alone there is no page to receive parameters, so `params` are an error there as
    // well.
    if (object.contains("params") && !page)
        ctx.report.error_str(member_path(path, "params"), "params are page parameters: they need `page`");
}

// The result tells whether the type belongs to this group, not whether the component passed;
// faults go to `ctx.report`. A new control type needs a branch here, or it falls through to false.
bool check_control_component(ValidationContext& ctx, std::string_view type, const nlohmann::json& c,
                             std::string_view path_view, iam::Role role) {
    std::string path(path_view);
    if (type == "form") {
        check_form(ctx, c, path, role);
    } else if (type == "button") {
        // The reference sits in the nested `button` object, so its findings carry the path
        // "{path}.button", unlike a link, whose target fields are on the component itself.
        if (auto button = c.find("button"); button != c.end())
            check_action_reference(ctx, *button, member_path(path, "button"), role, kButtonExtra, true);
    } else if (type == "button_group") {
        check_button_group(ctx, c, path, role);
    } else if (type == "link") {
        check_app_link(ctx, c, path, true);
    } else if (type == "image") {
        check_image(ctx, c, path);
    } else {
        return false;
    }
    return true;
}

}  // namespace kelm::apps
