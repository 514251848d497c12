// The check every component goes through: count, type, fields, id, role,
// templates, condition and placement, then its type's rules; and the three
// containers, through which the walk reaches nested components.
#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "apps/access_rules.hpp"
#include "apps/expr.hpp"
#include "apps/validate_components.hpp"
#include "core/text.hpp"

namespace kelm::apps {

namespace {

// The limit covers the whole app, nested components included, since the running count lives in the
// shared context. The refusal message in validate_component spells out 400 as text, so the two
// must change together.
constexpr std::size_t kMaxComponents = 400;

// The position of a name here is also its index into kTypeTables, so both lists must keep the same
// order and a new type needs an entry at the same place in each. For example "chart" is at index
// 2, where kTypeTables holds kChartFields.
constexpr std::array<std::string_view, 19> kComponentTypes = {
    "text",      "stat",      "chart",     "table",         "detail",      "form",    "button",
    "approvals", "live_grid", "live_tile", "printer_board", "line_board",  "section", "tabs",
    "filters",   "columns",   "image",     "link",          "button_group"};

// Members that a component of any type may carry, checked together with the table for its own
// type. Only `id` is required. The placement members `span`, `start` and `row_span` are further
// checked against the parent's grid by check_placement.
constexpr FieldSpec kCommonFields[] = {field_string("id", true),        field_string("title"),
                                       field_string("subtitle"),        field_roles("roles"),
                                       field_integer("span", 1, 12),    field_integer("start", 1, 12),
                                       field_integer("span_md", 1, 12), field_integer("span_sm", 1, 12),
                                       field_integer("row_span", 1, 8), field_string("visible_when")};
// By the time this table is applied, validate_component has already found `type` to be one of the
// known names, so its presence cannot fail there. The table lets `type` be declared once instead
// of in each type's own table.
constexpr FieldSpec kTypeField[] = {field_string("type", true)};

constexpr FieldSpec kTextFields[] = {field_string("markdown", true)};
constexpr FieldSpec kStatFields[] = {field_string("source", true),
                                     field_object("params"),
                                     field_string("value", true),
                                     field_string("label"),
                                     field_one_of("format", kComponentFormats),
                                     field_string("currency"),
                                     field_string("currency_path"),
                                     field_string("unit"),
                                     field_string("delta"),
                                     field_one_of("tone", kComponentTones),
                                     field_integer("refresh_s", 5, 3600)};
constexpr std::string_view kChartKinds[] = {"line", "bar", "area", "pie", "donut"};
constexpr std::string_view kAggs[] = {"count", "sum", "avg", "min", "max"};
constexpr std::string_view kBuckets[] = {"hour", "day", "week", "month"};
// `x` must be given while `y` and `agg` may be left out. This table looks at each member alone;
// rules that tie members together belong to the type's own check.
constexpr FieldSpec kChartFields[] = {field_string("source", true),
                                      field_object("params"),
                                      field_one_of("kind", kChartKinds, true),
                                      field_string("x", true),
                                      field_list("y"),
                                      field_one_of("agg", kAggs),
                                      field_integer("limit", 2, 50),
                                      field_one_of("bucket", kBuckets),
                                      field_boolean("time"),
                                      field_boolean("stacked"),
                                      field_integer("height", 120, 800),
                                      field_string("series_by"),
                                      field_integer("refresh_s", 5, 3600)};
constexpr FieldSpec kTableFields[] = {field_string("source", true), field_object("params"),
                                      field_list("columns", true),  field_integer("page_size", 5, 200),
                                      field_boolean("search"),      field_boolean("export_csv"),
                                      field_string("empty"),        field_integer("refresh_s", 5, 3600),
                                      field_list("filters"),        field_list("row_actions"),
                                      field_string("select_param"), field_string("select_field"),
                                      field_string("row_key")};
constexpr FieldSpec kDetailFields[] = {field_string("source", true), field_object("params"), field_list("fields", true),
                                       field_list("actions")};
// `schema`, `schema_from` and `fields` are each optional here, so this table alone accepts a form
// with all three or with none.
constexpr FieldSpec kFormFields[] = {
    field_string("action", true),   field_object("schema"),       field_object("schema_from"),
    field_list("fields"),           field_string("submit_label"), field_boolean("reset_on_success"),
    field_integer("columns", 1, 2), field_object("initial"),      field_object("on_success")};
constexpr FieldSpec kButtonFields[] = {{"button", FieldKind::Object, true}};
constexpr std::string_view kComments[] = {"none", "optional", "required"};
// `approve` and `reject` are written out as plain initialisers because they are required objects,
// while the members declared through field_object in these tables are optional.
constexpr FieldSpec kApprovalsFields[] = {field_string("source", true),
                                          field_object("params"),
                                          field_string("title_field", true),
                                          field_string("subtitle_field"),
                                          field_string("id_field"),
                                          field_list("fields"),
                                          {"approve", FieldKind::Object, true},
                                          {"reject", FieldKind::Object, true},
                                          field_one_of("comment", kComments),
                                          field_string("empty"),
                                          field_integer("refresh_s", 5, 3600)};
constexpr FieldSpec kLiveGridFields[] = {field_string("source", true), field_object("tile"),
                                         field_integer("columns", 1, 6)};
constexpr FieldSpec kLiveTileFields[] = {field_string("source", true), field_string("machine", true),
                                         field_object("tile")};
constexpr FieldSpec kPrinterBoardFields[] = {field_string("source", true), field_string("jobs_source"),
                                             field_integer("columns", 1, 6)};
constexpr FieldSpec kLineBoardFields[] = {field_string("source", true), field_boolean("kiosk")};
constexpr std::string_view kSectionVariants[] = {"plain", "card", "muted"};
// `components` is required but `layout` is not: without it the children are checked against a
// default GridInfo.
constexpr FieldSpec kSectionFields[] = {field_list("components", true), field_object("layout"),
                                        field_boolean("collapsible"),   field_one_of("variant", kSectionVariants),
                                        field_string("icon"),           field_one_of("tone", kComponentTones)};
constexpr FieldSpec kTabsFields[] = {field_list("tabs", true)};
constexpr FieldSpec kFiltersFields[] = {field_list("fields", true)};
constexpr FieldSpec kColumnsFields[] = {field_list("columns", true), field_one_of("gap", kGridGaps)};
constexpr std::string_view kFits[] = {"cover", "contain"};
constexpr FieldSpec kImageFields[] = {
    field_string("src", true), field_string("alt"),    field_one_of("fit", kFits), field_integer("height", 40, 800),
    field_string("page"),      field_object("params"), field_string("href")};
constexpr std::string_view kLinkVariants[] = {"link", "card"};
constexpr FieldSpec kLinkFields[] = {field_string("label", true), field_string("description"),
                                     field_string("icon"),        field_one_of("variant", kLinkVariants),
                                     field_string("page"),        field_object("params"),
                                     field_string("href")};
constexpr std::string_view kGroupAligns[] = {"start", "center", "end", "stretch"};
constexpr FieldSpec kButtonGroupFields[] = {field_list("buttons", true), field_one_of("align", kGroupAligns)};

// Looked up by the index of the type name in kComponentTypes, not by name. Swapping two entries
// would still compile, but components of those types would then be checked against each other's
// fields.
constexpr std::array<FieldTable, 19> kTypeTables = {
    kTextFields,         kStatFields,      kChartFields,     kTableFields,      kDetailFields,
    kFormFields,         kButtonFields,    kApprovalsFields, kLiveGridFields,   kLiveTileFields,
    kPrinterBoardFields, kLineBoardFields, kSectionFields,   kTabsFields,       kFiltersFields,
    kColumnsFields,      kImageFields,     kLinkFields,      kButtonGroupFields};

// A tab must have a title, while a column in kColumnFields may go without. Neither table has
// `roles`, so the role worked out for the container is passed on unchanged to what lies inside.
constexpr FieldSpec kTabFields[] = {field_string("id", true), field_string("title", true), field_string("icon"),
                                    field_string("visible_when"), field_list("components", true)};
constexpr FieldSpec kColumnFields[] = {field_string("id", true), field_string("title"), field_integer("span", 1, 12),
                                       field_string("visible_when"), field_list("components", true)};

// Members whose contents have checks of their own, or are not templates.
constexpr std::string_view kTemplateSkip[] = {"type",        "id",      "schema",     "components", "tabs",
                                              "columns",     "buttons", "button",     "approve",    "reject",
                                              "row_actions", "actions", "on_success", "roles"};
// Used for the items of `tabs` and `columns`. Their nested components get a template check of
// their own when the walk reaches them, so the check on the item leaves them out.
constexpr std::string_view kComponentsOnly[] = {"components"};

// The first character must be a letter or digit, so "a-1" passes while "-a" and "_a" do not. Upper
// case fails too, as in "Nav". The length limit counts bytes, which here equal characters because
// only ASCII passes.
bool is_component_id(std::string_view id) {
    if (id.empty() || id.size() > 48) return false;
    // Ranges are compared directly rather than with the <cctype> functions, so the result does not
    // depend on the locale and a negative char from a UTF-8 sequence simply fails.
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(id.front())) return false;
    return std::all_of(id.begin(), id.end(), [&](char c) { return lower_or_digit(c) || c == '-' || c == '_'; });
}

// Wider than is_component_id: upper case is allowed, there is no length limit and '-' or '_' may
// come first, so "_Page" is a good param name but not a good component id.
bool is_param_key(std::string_view key) {
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Ids must be unique across the whole app, not just among siblings, because component_ids is
// shared by the entire walk. A missing id is passed over here, as the required `id` in
// kCommonFields covers it.
void register_id(ValidationContext& ctx, const nlohmann::json& component, const std::string& path) {
    auto id = object_string_member(component, "id");
    if (!id) return;
    // A badly formed id is reported but still recorded below, so using it twice also gives the
    // duplicate error.
    if (!is_component_id(*id))
        ctx.report.error_str(member_path(path, "id"),
                             "component ids are lower-case letters, digits, '-' and '_' (max 48)");
    auto [it, fresh] = ctx.component_ids.try_emplace(*id, path);
    if (!fresh) {
        ctx.report.error(member_path(path, "id"),
                         fmt::format("duplicate component id '{}' (also at {})", *id, it->second));
        // Moved on only after the message has used the old path. With the same id at A, B and C,
        // the error at B points to A and the error at C points to B, so each one names the nearest
        // earlier use.
        it->second = path;
    }
}

void check_section(ValidationContext& ctx, const nlohmann::json& c, const std::string& path, iam::Role role) {
    GridInfo grid;
    // The layout has to be checked before the children, because the grid it yields is what their
    // `span` and `start` are placed on. The section's own placement was checked earlier against
    // its parent's grid.
    if (auto layout = c.find("layout"); layout != c.end())
        grid = check_layout(ctx, *layout, member_path(path, "layout"));
    validate_app_icon(ctx, c, path);
    if (auto components = c.find("components"); components != c.end())
        validate_components(ctx, *components, member_path(path, "components"), role, grid);
}

void check_columns(ValidationContext& ctx, const nlohmann::json& c, const std::string& path, iam::Role role) {
    std::string list_path = member_path(path, "columns");
    auto columns = c.find("columns");
    bool is_list = columns != c.end() && columns->is_array();
    // A wrong count is reported without ending the check: with 7 columns each one is still
    // validated, so its own errors show up in the same run. Only a value that is not a list stops
    // here.
    if (!is_list || columns->empty() || columns->size() > 6)
        ctx.report.error_str(list_path, "columns holds 1 to 6 columns");
    if (!is_list) return;
    // Lives for this one list, so column ids need to differ only from their siblings. Two separate
    // `columns` components may both have a column "left", which component ids would not allow.
    core::TextSet seen;
    // Added up in 128 bits and clamped back to 64, so a huge `span` from the input cannot
    // overflow: the maximum plus 1 stays at the maximum. std::clamp returns a reference to one of
    // its arguments, so the result has to be converted within the same expression, before the
    // temporaries are gone.
    std::int64_t span_sum = 0;
    std::int64_t without_span = 0;
    for (std::size_t i = 0; i < columns->size(); ++i) {
        const auto& item = (*columns)[i];
        std::string item_path = fmt::format("{}[{}]", list_path, i);
        // A null result means the item cannot be examined further, so it is skipped and adds
        // neither to the span sum nor to the count of columns without a span.
        if (check_app_required_fields(ctx, item, item_path, "a column", {kColumnFields}) == nullptr) continue;
        if (auto id = object_string_member(item, "id"); id && !seen.insert(*id).second)
            ctx.report.error(member_path(item_path, "id"), fmt::format("duplicate column id '{}'", *id));
        // Saturating: a sum past 12 is refused whatever its size.
        if (auto span = integer_member(item, "span"))
            span_sum = static_cast<std::int64_t>(std::clamp<__int128>(static_cast<__int128>(span_sum) + *span,
                                                                      std::numeric_limits<std::int64_t>::min(),
                                                                      std::numeric_limits<std::int64_t>::max()));
        else
            ++without_span;
        check_member_templates(ctx, item, item_path, kBrowserTemplateRoots, kComponentsOnly);
        check_app_condition(ctx.report, item, "visible_when", item_path);
        // Children of a column start from a default GridInfo, not from the grid the `columns`
        // component itself sits on.
        if (auto components = item.find("components"); components != item.end())
            validate_components(ctx, *components, member_path(item_path, "components"), role, GridInfo{});
    }
    // Each column without a span counts as 1, the least it can take. Spans 6 and 4 plus two
    // columns without one give 10 + 2 = 12 and pass; a third such column gives 13 and fails. The
    // sum is widened first because span_sum may already sit at the 64-bit maximum.
    if (static_cast<__int128>(span_sum) + without_span > 12)
        ctx.report.error(list_path, fmt::format("the column spans add up to {} and {} column(s) have none: at most 12 "
                                                "in total (a column without `span` takes 1 or more)",
                                                span_sum, without_span));
}

void check_tabs(ValidationContext& ctx, const nlohmann::json& c, const std::string& path, iam::Role role) {
    auto tabs = c.find("tabs");
    // Returns without an error of its own, since kTabsFields already declares `tabs` as a required
    // list.
    if (tabs == c.end() || !tabs->is_array()) return;
    std::string list_path = member_path(path, "tabs");
    // Tab ids are compared only within this list, and they are kept apart from component ids, so a
    // tab and a component may share one.
    core::TextSet seen;
    for (std::size_t i = 0; i < tabs->size(); ++i) {
        const auto& item = (*tabs)[i];
        std::string item_path = fmt::format("{}[{}]", list_path, i);
        if (check_app_required_fields(ctx, item, item_path, "a tab", {kTabFields}) == nullptr) continue;
        if (auto id = object_string_member(item, "id"); id && !seen.insert(*id).second)
            ctx.report.error(member_path(item_path, "id"), fmt::format("duplicate tab id '{}'", *id));
        validate_app_icon(ctx, item, item_path);
        check_member_templates(ctx, item, item_path, kBrowserTemplateRoots, kComponentsOnly);
        check_app_condition(ctx.report, item, "visible_when", item_path);
        if (auto components = item.find("components"); components != item.end())
            validate_components(ctx, *components, member_path(item_path, "components"), role, GridInfo{});
    }
}

// Runs for every known type, including those whose table has no `params`, where it finds nothing
// and returns. Only the names are looked at here, not the values.
void check_param_names(ValidationContext& ctx, const nlohmann::json& c, const std::string& path) {
    auto params = c.find("params");
    if (params == c.end() || !params->is_object()) return;
    std::string params_path = member_path(path, "params");
    for (const auto& [key, value] : params->items())
        if (!is_param_key(key))
            ctx.report.error_str(member_path(params_path, key), "param names are letters, digits, '-' and '_'");
}

}  // namespace

// Problems go to ctx.report and the check carries on where it can, so one run collects many
// errors. The context holds the component count and the ids seen so far, so one context must serve
// the whole walk of an app. `inherited` and `grid` come from the enclosing container.
void validate_component(ValidationContext& ctx, const nlohmann::json& component, std::string_view path_view,
                        iam::Role inherited, const GridInfo& grid) {
    std::string path(path_view);
    // Equality rather than "greater than" makes the limit fire once: the 401st component is
    // reported, the 402nd adds nothing. Counting comes before any early return, so malformed
    // components count too, and those past the limit are still checked.
    if (++ctx.component_count == kMaxComponents + 1) ctx.report.error_str(path, "at most 400 components per app");

    std::string type_path = member_path(path, "type");
    auto type_member = component.is_object() ? component.find("type") : component.end();
    if (!component.is_object() || type_member == component.end()) {
        ctx.report.error_str(type_path, "component has no `type`");
        return;
    }
    // A `type` that is not a string becomes an empty string, which matches no entry in the list
    // and is refused below as an unknown type.
    std::string type = type_member->is_string() ? type_member->get<std::string>() : std::string();
    auto known = std::find(kComponentTypes.begin(), kComponentTypes.end(), type);
    // Without a known type there is no field table to pick, so the check ends here. Components
    // nested inside such a component are not visited, counted or registered.
    if (known == kComponentTypes.end()) {
        ctx.report.error(type_path, fmt::format("unknown component type '{}' (expected one of: {})", type,
                                                fmt::join(kComponentTypes, ", ")));
        return;
    }

    check_app_required_fields(ctx, component, path, fmt::format("a {} component", type),
                              {kCommonFields, kTypeTables[known - kComponentTypes.begin()], kTypeField});
    // Done before the walk goes into the children, so a child that reuses its parent's id is
    // reported at the child, with the parent's path named as the other use.
    register_id(ctx, component, path);
    // Combines the role passed down with this component's own `roles`. The result, not
    // `inherited`, goes to the type's checks and on to nested components, so restrictions build up
    // level by level.
    iam::Role role = element_role(inherited, component);
    check_member_templates(ctx, component, path, kBrowserTemplateRoots, kTemplateSkip);
    check_app_condition(ctx.report, component, "visible_when", path);
    // `grid` belongs to the container around this component; a section's own layout matters only
    // for its children.
    check_placement(ctx, component, path, grid);

    // Filters and the three containers are handled here by name. Other types are offered to
    // check_data_component first, and when it returns false they go to check_control_component, so
    // a new type must be handled by one of these branches.
    if (type == "filters") {
        if (auto fields = component.find("fields"); fields != component.end())
            check_filter_fields(ctx, *fields, member_path(path, "fields"));
    } else if (type == "section") {
        check_section(ctx, component, path, role);
    } else if (type == "columns") {
        check_columns(ctx, component, path, role);
    } else if (type == "tabs") {
        check_tabs(ctx, component, path, role);
    } else if (!check_data_component(ctx, type, component, path, role)) {
        check_control_component(ctx, type, component, path, role);
    }
    // Placed after the branches so that it applies whichever one was taken.
    check_param_names(ctx, component, path);
}

}  // namespace kelm::apps
