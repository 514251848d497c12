// The rules of the components that show what a data source returns: which
// kinds of source each may read, the chart rules, table columns and tones,
// field lists, tiles, and the boards' source views.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "apps/access_rules.hpp"
#include "apps/expr.hpp"
#include "apps/source_view.hpp"
#include "apps/validate_components.hpp"

namespace kelm::apps {

namespace {

// The kinds that stat, chart, table and detail may read. A kind missing from this list is refused
// by all four, so a new source kind has to be added here before they can use it. The tests expect
// the names in this order in the error text.
constexpr std::string_view kAnyButLive[] = {"flow",         "lookup",    "events",    "reconcile",
                                            "dead_letters", "printers",  "assurance", "collection",
                                            "cases",        "approvals", "posting"};
// Approvals accept fewer kinds than the list above, so a source that suits a table, such as
// events, is refused here.
constexpr std::string_view kApprovalSources[] = {"flow", "collection", "approvals"};
// Live sources are left out of kAnyButLive, so among the components handled here only live_grid
// and live_tile can read them.
constexpr std::string_view kLiveSources[] = {"live"};
constexpr std::string_view kPrinterSources[] = {"printers"};
constexpr std::string_view kAssuranceSources[] = {"assurance"};

constexpr std::string_view kCellAligns[] = {"left", "right", "center"};
// The `true` argument marks a required member, so `field` is the only one a column must have.
// `tones` is declared as an object and no more; check_table looks at its entries.
constexpr FieldSpec kTableColumnFields[] = {
    field_string("field", true),        field_string("label"),         field_one_of("format", kComponentFormats),
    field_string("currency"),           field_string("currency_path"), field_boolean("sortable"),
    field_one_of("align", kCellAligns), field_string("width"),         field_object("tones")};
// Shared by detail and approvals through check_field_list, so a change here affects both
// components.
constexpr FieldSpec kFieldItemFields[] = {field_string("field", true), field_string("label"),
                                          field_one_of("format", kComponentFormats), field_string("currency"),
                                          field_string("currency_path")};
// `fields` is declared only as a list. Its entries follow kTileFieldFields below, which check_tile
// applies one by one, and they name their value with `path` instead of `field`.
constexpr FieldSpec kTileFields[] = {field_string("title"), field_string("status"), field_list("fields")};
constexpr FieldSpec kTileFieldFields[] = {field_string("path", true), field_string("label"),
                                          field_one_of("format", kComponentFormats)};

// The entry of `sources` a name refers to, or null.
const nlohmann::json* source_entry(const ValidationContext& ctx, const std::string& name) {
    const auto& sources = app_sources(ctx.definition);
    auto it = sources.find(name);
    // Null lets callers skip their view check for an undeclared name, which check_source_reference
    // reports, so an unknown source gets one finding and not two. Otherwise the pointer leads into
    // the existing sources object; nothing is copied.
    return it == sources.end() ? nullptr : &*it;
}

// Reports on the `source` member of a component whose kinds are limited to `types`. Without a
// source name to look up it adds no finding.
void check_source(ValidationContext& ctx, const nlohmann::json& c, const std::string& path,
                  std::span<const std::string_view> types, iam::Role role) {
    if (auto source = component_source_name(c))
        check_source_reference(ctx, member_path(path, "source"), *source, types, role);
}

// Checks each entry on its own, so one bad entry does not hide the next. For fields [{"label":
// "x"}] the finding lands on fields[0] and says that the required field 'field' is missing.
void check_field_list(ValidationContext& ctx, const nlohmann::json& c, const std::string& path) {
    auto fields = c.find("fields");
    // Indexing by position needs an array: the JSON library throws for any other kind of value, so
    // this test must come before the loop.
    if (fields == c.end() || !fields->is_array()) return;
    std::string list_path = member_path(path, "fields");
    for (std::size_t i = 0; i < fields->size(); ++i)
        check_app_required_fields(ctx, (*fields)[i], fmt::format("{}[{}]", list_path, i), "field", {kFieldItemFields});
}

void check_tile(ValidationContext& ctx, const nlohmann::json& tile, const std::string& path) {
    // A null result means the tile cannot be examined further. A tile given as the number 1 ends
    // here, with no findings about its fields.
    if (check_app_required_fields(ctx, tile, path, "tile", {kTileFields}) == nullptr) return;
    auto fields = tile.find("fields");
    if (fields == tile.end() || !fields->is_array()) return;
    for (std::size_t i = 0; i < fields->size(); ++i)
        check_app_required_fields(ctx, (*fields)[i], fmt::format("{}.fields[{}]", path, i), "tile field",
                                  {kTileFieldFields});
}

// Serves `row_actions` of a table and `actions` of a detail. `role` is handed on so that an action
// needing a higher role than the component's can be warned about.
void check_action_list(ValidationContext& ctx, const nlohmann::json& c, const std::string& path,
                       std::string_view member, iam::Role role) {
    auto list = c.find(member);
    if (list == c.end() || !list->is_array()) return;
    std::string list_path = member_path(path, member);
    // The final `true` lets these references open a page as well as run an action; check_approvals
    // passes false, where `page` is an unknown field.
    for (std::size_t i = 0; i < list->size(); ++i)
        check_action_reference(ctx, (*list)[i], fmt::format("{}[{}]", list_path, i), role, {}, true);
}

// Findings are independent and add up. A pie with two y fields, series_by and stacked set to true
// gets four: the series_by split, stacked, series_by on a pie, and the single-y rule.
void check_chart(ValidationContext& ctx, const nlohmann::json& c, const std::string& path, iam::Role role) {
    check_source(ctx, c, path, kAnyButLive, role);
    auto y_member = c.find("y");
    // A `y` that is missing or not a list becomes null, and both are then treated as having no y
    // at all. An empty list stays non-null, because it gets a different message.
    const nlohmann::json* y = (y_member != c.end() && y_member->is_array()) ? &*y_member : nullptr;
    bool count = object_string_member(c, "agg") == "count";
    std::string y_path = member_path(path, "y");
    // Names that are not strings are an error even under `count`, so this test comes before the
    // one for an empty list, which `count` excuses. any_of is false for an empty list, so the two
    // branches do not overlap.
    if (y != nullptr && std::any_of(y->begin(), y->end(), [](const nlohmann::json& v) { return !v.is_string(); }))
        ctx.report.error_str(y_path, "y is a non-empty list of field names");
    else if (y != nullptr && y->empty() && !count)
        ctx.report.error_str(y_path, "y is a non-empty list of field names");
    else if (y == nullptr && !count)
        ctx.report.error_str(path,
                             "a chart needs `y` (the number fields to plot) unless `agg` is `count` (rows per x "
                             "value)");
    // Stands apart from the chain above, so y ["n", 1] with `count` gets both the error about
    // names and this warning.
    if (count && y != nullptr && !y->empty()) ctx.report.warn_agg_count(y_path);

    bool several_y = y != nullptr && y->size() >= 2;
    if (c.contains("series_by") && several_y)
        ctx.report.error_str(member_path(path, "series_by"), "series_by splits ONE y field; list a single y");
    auto kind = object_string_member(c, "kind");
    if (kind == "pie" || kind == "donut") {
        for (std::string_view key : {"stacked", "time", "series_by"}) {
            auto it = c.find(key);
            // Only a literal false counts as switched off. `stacked: false` on a pie passes, while
            // any other value, a series_by name included, is reported.
            if (it != c.end() && *it != false)
                ctx.report.error(member_path(path, key),
                                 fmt::format("{} does not apply to a pie or donut chart (one slice per x value)", key));
        }
        if (several_y) ctx.report.error_str(y_path, "a pie or donut shows one number per slice: list a single y");
    } else if (c.contains("limit")) {
        // Also reached when `kind` is missing, so a limit without a kind is reported as well.
        ctx.report.error_str(member_path(path, "limit"),
                             "limit (largest slices kept, the rest grouped as Other) applies to pie and donut charts");
    }
    // `time` must be the boolean true. Absent, false and the text "true" all leave the bucket
    // without a time axis.
    if (auto time = c.find("time"); c.contains("bucket") && (time == c.end() || *time != true))
        ctx.report.error_str(member_path(path, "bucket"),
                             "bucket groups a time axis: set `time: true` and make x a date field");
}

void check_table(ValidationContext& ctx, const nlohmann::json& c, const std::string& path, iam::Role role) {
    check_source(ctx, c, path, kAnyButLive, role);
    std::string columns_path = member_path(path, "columns");
    if (auto columns = c.find("columns"); columns != c.end() && columns->is_array()) {
        // Only an empty list is reported here; a table with no `columns` member never enters this
        // block.
        if (columns->empty()) ctx.report.error_str(columns_path, "a table needs at least one column");
        for (std::size_t i = 0; i < columns->size(); ++i) {
            const auto& item = (*columns)[i];
            std::string item_path = fmt::format("{}[{}]", columns_path, i);
            // Skips just this column's tones when the entry is unusable; the loop goes on, so
            // later columns still get their findings.
            if (check_app_required_fields(ctx, item, item_path, "a column", {kTableColumnFields}) == nullptr) continue;
            auto tones = item.find("tones");
            if (tones == item.end() || !tones->is_object()) continue;
            for (const auto& [key, tone] : tones->items()) {
                // is_string must come first, because get_ref throws on a value of another kind. A
                // tone of 5 is therefore reported as unknown, just like "green".
                bool known =
                    tone.is_string() && std::find(std::begin(kComponentTones), std::end(kComponentTones),
                                                  tone.get_ref<const std::string&>()) != std::end(kComponentTones);
                if (!known)
                    ctx.report.error(member_path(item_path + ".tones", key),
                                     fmt::format("tone must be one of {}", fmt::join(kComponentTones, ", ")));
            }
        }
    }
    if (auto filters = c.find("filters"); filters != c.end())
        check_filter_fields(ctx, *filters, member_path(path, "filters"));
    check_action_list(ctx, c, path, "row_actions", role);
    // The rule runs one way: select_param without select_field is accepted.
    if (c.contains("select_field") && !c.contains("select_param"))
        ctx.report.error_str(member_path(path, "select_field"),
                             "select_field needs select_param (the page param that receives the value)");
}

void check_approvals(ValidationContext& ctx, const nlohmann::json& c, const std::string& path, iam::Role role) {
    check_source(ctx, c, path, kApprovalSources, role);
    check_field_list(ctx, c, path);
    // The final `false` asks for references that run an action: a missing `action` is an error,
    // and `page` is refused as an unknown field.
    for (std::string_view member : {"approve", "reject"})
        if (auto it = c.find(member); it != c.end())
            check_action_reference(ctx, *it, member_path(path, member), role, {}, false);
}

// The two sources treat a missing view differently. As `source`, a printers source without a view
// passes, since only a jobs view is refused; as `jobs_source` the same entry fails, because the
// jobs view must be stated.
void check_printer_board(ValidationContext& ctx, const nlohmann::json& c, const std::string& path, iam::Role role) {
    check_source(ctx, c, path, kPrinterSources, role);
    if (auto source = component_source_name(c)) {
        if (const auto* entry = source_entry(ctx, *source); entry && view_is_jobs(*entry))
            ctx.report.error(
                member_path(path, "source"),
                fmt::format("source '{}' lists jobs; the board needs a printers source with view `status`", *source));
    }
    if (auto jobs = object_string_member(c, "jobs_source")) {
        std::string jobs_path = member_path(path, "jobs_source");
        // The kind check and the view check both run, so an events source used as jobs_source gets
        // two findings on the same path.
        check_source_reference(ctx, jobs_path, *jobs, kPrinterSources, role);
        if (const auto* entry = source_entry(ctx, *jobs); entry && view_is_not_jobs(*entry))
            ctx.report.error(jobs_path, fmt::format("source '{}' must be a printers source with view `jobs`", *jobs));
    }
}

void check_line_board(ValidationContext& ctx, const nlohmann::json& c, const std::string& path, iam::Role role) {
    check_source(ctx, c, path, kAssuranceSources, role);
    if (auto source = component_source_name(c)) {
        // A source without a view passes here; one with another view, such as `lots`, is refused.
        if (const auto* entry = source_entry(ctx, *source); entry && view_is_not_board(*entry))
            ctx.report.error(member_path(path, "source"),
                             fmt::format("source '{}' must be an assurance source with view `board`", *source));
    }
}

}  // namespace

// Chooses the rules by component type. The result says only whether the type belongs to this
// function, not whether the component is valid: findings go to ctx.report, and true comes back
// even when errors were added.
bool check_data_component(ValidationContext& ctx, std::string_view type, const nlohmann::json& c,
                          std::string_view path_view, iam::Role role) {
    // The helpers take a std::string, so the view is copied once here for all branches.
    std::string path(path_view);
    if (type == "stat") {
        check_source(ctx, c, path, kAnyButLive, role);
    } else if (type == "chart") {
        check_chart(ctx, c, path, role);
    } else if (type == "table") {
        check_table(ctx, c, path, role);
    } else if (type == "detail") {
        check_source(ctx, c, path, kAnyButLive, role);
        check_field_list(ctx, c, path);
        check_action_list(ctx, c, path, "actions", role);
    } else if (type == "approvals") {
        check_approvals(ctx, c, path, role);
    } else if (type == "live_grid" || type == "live_tile") {
        check_source(ctx, c, path, kLiveSources, role);
        // A tile is optional for both live components, so its absence brings no finding.
        if (auto tile = c.find("tile"); tile != c.end()) check_tile(ctx, *tile, member_path(path, "tile"));
    } else if (type == "printer_board") {
        check_printer_board(ctx, c, path, role);
    } else if (type == "line_board") {
        check_line_board(ctx, c, path, role);
    } else {
        // An unknown type is left to the caller without a finding, so a new branch in this chain
        // is needed before its type counts as handled.
        return false;
    }
    return true;
}

}  // namespace kelm::apps
