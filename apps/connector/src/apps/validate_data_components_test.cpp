/*
 * Checks the rules for components that show source data: which source kinds each accepts, chart
 * options, table columns, detail fields, approvals and the two boards. data_app puts one component
 * on a page of a shared app, and chart narrows that to charts with a fixed source and x.
 * expect_cases then receives a list of cases, each with the expected errors followed by the
 * expected warnings. Cases without either list filled are as important as the rest, since they
 * show where a rule must stay quiet.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "apps/validate_test_support.hpp"

namespace kelm::apps {
namespace {

using nlohmann::json;
using testing::component_path;
using testing::J;

// The sources come in variants that differ only in their view. `pr`, `prjobs` and `prstatus` are
// printers sources with no view, jobs and status; `line`, `lots` and `board` are assurance sources
// with no view, lots and board. That lets the board tests tell a missing view from a wrong one.
// The single action needs the editor role, so a page open to a lower role draws a warning when it
// refers to `approve`.
const json kDataSources = J(R"({
    "collections": {"orders": {"schema": {"type": "object", "properties": {"n": {"type": "string"}}}}},
    "sources": {
        "ev": {"type": "events"}, "live": {"type": "live"}, "col": {"type": "collection", "collection": "orders"},
        "pr": {"type": "printers"}, "prjobs": {"type": "printers", "view": "jobs"},
        "prstatus": {"type": "printers", "view": "status"}, "line": {"type": "assurance"},
        "lots": {"type": "assurance", "view": "lots"}, "board": {"type": "assurance", "view": "board"}},
    "actions": {"approve": {"type": "flow", "roles": ["editor"]}}})");

// One component of `type` with `members`, on a page of the data app.
json data_app(std::string_view type, std::string_view members, const json& page_patch = json::object()) {
    // The members are pasted in as raw JSON after the type and a comma, so an empty string would
    // leave a trailing comma and break the parse. The doubled braces are fmt escapes for literal
    // ones.
    json c = J(fmt::format(R"({{"id": "c", "type": "{}", {}}})", type, members));
    // page_patch mostly carries `roles`, which sets the role that the component's actions are
    // compared with.
    return testing::one_page(json::array({c}), kDataSources, page_patch);
}

// Source and x are always valid here, so the findings come from the members under test. `kind` is
// not filled in, which lets one case leave it out on purpose.
json chart(std::string_view members) {
    return data_app("chart", fmt::format(R"("source": "ev", "x": "t", {})", members));
}

// The article is fixed text, so wrong_type("ev", "events", "live") gives "source 'ev' is a events
// source; this component needs live". The argument `needs` is the accepted kinds joined with " or
// ".
std::string wrong_type(std::string_view source, std::string_view kind, std::string_view needs) {
    return fmt::format("source '{}' is a {} source; this component needs {}", source, kind, needs);
}

// Must name the same kinds in the same order as the validator's list of the same name; a kind
// added there has to be added here too.
const std::string kAnyButLive =
    "flow or lookup or events or reconcile or dead_letters or printers or assurance or collection or cases or "
    "approvals or posting";
// Alphabetical, unlike the order in kDataSources, because the JSON library keeps object keys
// sorted. A new source must be inserted at its sorted place.
const std::string kDeclaredSources = "board, col, ev, line, live, lots, pr, prjobs, prstatus";

// Each component type tried here is pointed at a kind it must refuse, and the stat also at one it
// accepts and one that does not exist.
TEST(AppDataComponentChecks, SourceKinds) {
    // The approvals case raises the page to editor, so that its two `approve` references add no
    // role warning to the one error about the source. A tile given as 1 expects two errors on the
    // same path, one naming it as a member of the component and one from the check of the tile
    // itself, but none about its fields.
    testing::expect_cases({
        {"a stat over a live source",
         data_app("stat", R"("source": "live", "value": "v")"),
         {{component_path(0, "source"), wrong_type("live", "live", kAnyButLive)}}},
        {"a stat over a collection", data_app("stat", R"("source": "col", "value": "v")"), {}},
        {"a stat over an unknown source",
         data_app("stat", R"("source": "zz", "value": "v")"),
         {{component_path(0, "source"), "unknown source 'zz' (declared: " + kDeclaredSources + ")"}}},
        {"approvals over events",
         data_app("approvals", R"("source": "ev", "title_field": "t", "approve": {"action": "approve"},
             "reject": {"action": "approve"})",
                  {{"roles", {"editor"}}}),
         {{component_path(0, "source"), wrong_type("ev", "events", "flow or collection or approvals")}}},
        {"a live grid over events",
         data_app("live_grid", R"("source": "ev")"),
         {{component_path(0, "source"), wrong_type("ev", "events", "live")}}},
        {"a live tile and its tile fields",
         data_app("live_tile", R"("source": "live", "machine": "m", "tile": {"fields": [{"label": "x"}, 4]})"),
         {{component_path(0, "tile.fields[0]"), "tile field is missing the required field 'path'"},
          {component_path(0, "tile.fields[1]"), "tile field must be an object"}}},
        {"a tile that is not an object",
         data_app("live_grid", R"("source": "live", "tile": 1)"),
         {{component_path(0, "tile"), "'tile' must be an object"},
          {component_path(0, "tile"), "tile must be an object"}}},
    });
}

// Pins how `y`, `agg`, `kind`, `time` and their dependent options interact, including the
// combinations that yield several findings at once.
TEST(AppDataComponentChecks, Charts) {
    // Expected on the component's own path, because there is no usable `y` to point at; y_rule
    // below is expected on `y` itself.
    const std::string needs_y =
        "a chart needs `y` (the number fields to plot) unless `agg` is `count` (rows per x value)";
    const std::string y_rule = "y is a non-empty list of field names";
    const std::string series_rule = "series_by splits ONE y field; list a single y";
    // Builds the finding for one option that a pie or donut refuses, so the path and the name in
    // the message cannot drift apart.
    auto not_pie = [](std::string_view key) {
        return Finding{component_path(0, key),
                       fmt::format("{} does not apply to a pie or donut chart (one slice per x value)", key)};
    };
    const Finding one_y{component_path(0, "y"), "a pie or donut shows one number per slice: list a single y"};
    // Expected for a bar and also for a chart with no kind: the limit is accepted only when the
    // kind is known to be pie or donut.
    const Finding limit{component_path(0, "limit"),
                        "limit (largest slices kept, the rest grouped as Other) applies to pie and donut charts"};
    const Finding bucket{component_path(0, "bucket"),
                         "bucket groups a time axis: set `time: true` and make x a date field"};
    // A `y` given as the text "n" is reported for its kind and then treated as absent, which adds
    // needs_y. Under `count` an empty or missing y is quiet, ["n"] only warns, and ["n", 1] gives
    // the y error together with the warning. `stacked` and `time` set to false on a pie are quiet,
    // while `time: true` on a donut is an error. For `bucket`, the text "true" does not count as
    // true, so that case expects the kind error and the bucket error.
    testing::expect_cases({
        {"count without y", chart(R"("kind": "bar", "agg": "count")"), {}},
        {"count with y",
         chart(R"("kind": "bar", "agg": "count", "y": ["n"])"),
         {},
         {{component_path(0, "y"), "agg `count` counts rows: y is not used"}}},
        {"count with an empty y", chart(R"("kind": "bar", "agg": "count", "y": [])"), {}},
        {"an empty y without count", chart(R"("kind": "bar", "y": [])"), {{component_path(0, "y"), y_rule}}},
        {"a y that is not names, counted",
         chart(R"("kind": "bar", "agg": "count", "y": ["n", 1])"),
         {{component_path(0, "y"), y_rule}},
         {{component_path(0, "y"), "agg `count` counts rows: y is not used"}}},
        {"neither y nor agg", chart(R"("kind": "bar")"), {{component_path(0), needs_y}}},
        {"a y that is not a list",
         chart(R"("kind": "bar", "y": "n")"),
         {{component_path(0, "y"), "'y' must be a list"}, {component_path(0), needs_y}}},
        {"a line split by series with two y",
         chart(R"("kind": "line", "y": ["a", "b"], "series_by": "s")"),
         {{component_path(0, "series_by"), series_rule}}},
        {"a pie with series_by, two y and stacked",
         chart(R"("kind": "pie", "y": ["a", "b"], "series_by": "s", "stacked": true)"),
         {{component_path(0, "series_by"), series_rule}, not_pie("stacked"), not_pie("series_by"), one_y}},
        {"a pie with stacked and time false",
         chart(R"("kind": "pie", "y": ["a"], "stacked": false, "time": false)"),
         {}},
        {"a donut with time true", chart(R"("kind": "donut", "y": ["a"], "time": true)"), {not_pie("time")}},
        {"a bar with limit", chart(R"("kind": "bar", "y": ["a"], "limit": 5)"), {limit}},
        {"a donut with limit", chart(R"("kind": "donut", "y": ["a"], "limit": 5)"), {}},
        {"no kind with limit",
         chart(R"("y": ["a"], "limit": 5)"),
         {{component_path(0), "a chart component is missing the required field 'kind'"}, limit}},
        {"bucket on a time axis", chart(R"("kind": "line", "y": ["a"], "bucket": "day", "time": true)"), {}},
        {"bucket with time false", chart(R"("kind": "line", "y": ["a"], "bucket": "day", "time": false)"), {bucket}},
        {"bucket without time", chart(R"("kind": "line", "y": ["a"], "bucket": "day")"), {bucket}},
        {"bucket with time as text",
         chart(R"("kind": "line", "y": ["a"], "bucket": "day", "time": "true")"),
         {{component_path(0, "time"), "'time' must be true or false"}, bucket}},
    });
}

// Covers columns and their tones, row selection, filters, and the role comparison for actions
// inside a table or detail.
TEST(AppDataComponentChecks, TablesAndDetails) {
    // The page is opened to operator and the action needs editor, so the reference is allowed with
    // a warning. The same table on an editors' page must produce nothing.
    const std::string role_warning =
        "action 'approve' needs the editor role but this control is visible to operator: lower roles are refused";
    // A missing `columns` and an empty one give different messages on different paths. In the
    // tones case "late": "error" is valid and stays out of the list, "early" has an unknown name
    // and "odd" is not text, and the second column is still checked after them. The detail's page
    // is open to admin only, which is enough for an editor action, so the sole finding on
    // actions[0] is the one about giving both `action` and `page`.
    testing::expect_cases({
        {"a table without columns",
         data_app("table", R"("source": "ev")"),
         {{component_path(0), "a table component is missing the required field 'columns'"}}},
        {"a table with no column",
         data_app("table", R"("source": "ev", "columns": [])"),
         {{component_path(0, "columns"), "a table needs at least one column"}}},
        {"column tones",
         data_app("table", R"("source": "ev", "columns": [{"field": "a", "tones": {"late": "error", "early": "green",
             "odd": 5}}, {"label": "b"}])"),
         {{component_path(0, "columns[0].tones.early"), "tone must be one of ok, warn, error, info, muted"},
          {component_path(0, "columns[0].tones.odd"), "tone must be one of ok, warn, error, info, muted"},
          {component_path(0, "columns[1]"), "a column is missing the required field 'field'"}}},
        {"select_field without select_param",
         data_app("table", R"("source": "ev", "columns": [{"field": "a"}], "select_field": "id")"),
         {{component_path(0, "select_field"),
           "select_field needs select_param (the page param that receives the value)"}}},
        {"select_param alone",
         data_app("table", R"("source": "ev", "columns": [{"field": "a"}], "select_param": "p")"),
         {}},
        {"table filters",
         data_app("table", R"("source": "ev", "columns": [{"field": "a"}], "filters": [{"param": "Bad"}])"),
         {{component_path(0, "filters[0].param"), "param names are lower-case letters, digits, '-' and '_'"}}},
        {"a row action above the page's role",
         data_app("table", R"("source": "ev", "columns": [{"field": "a"}], "row_actions": [{"action": "approve"}])",
                  {{"roles", {"operator"}}}),
         {},
         {{component_path(0, "row_actions[0].action"), role_warning}}},
        {"the same row action on an editors' page",
         data_app("table", R"("source": "ev", "columns": [{"field": "a"}], "row_actions": [{"action": "approve"}])",
                  {{"roles", {"editor"}}}),
         {}},
        {"detail fields and actions",
         data_app("detail", R"("source": "ev", "fields": [{"label": "x"}], "actions": [{"action": "approve",
             "page": "home"}])",
                  {{"roles", {"admin"}}}),
         {{component_path(0, "fields[0]"), "field is missing the required field 'field'"},
          {component_path(0, "actions[0]"),
           "give exactly one of `action` (run an action), `page` (open a page of this app) or `href` (open an "
           "address)"}}},
    });
}

// Approvals must run an action and may not open a page, and the boards depend on the view of their
// source as well as on its kind.
TEST(AppDataComponentChecks, ApprovalsAndBoards) {
    // Holds a valid `reject`, so the findings can only concern `approve`. The cases append that
    // member themselves, starting with a comma, and use an editors' page to keep role warnings
    // away.
    const std::string approvals_members = R"("source": "col", "title_field": "t", "reject": {"action": "approve"})";
    // The same source `pr` is accepted as the board's source and refused as its jobs_source,
    // because only the latter must state its view. A jobs_source of kind events gets both the kind
    // error and the view error, whereas the unknown `zz` gets just one, since there is no entry
    // whose view could be read. A line board accepts `line`, which has no view, and `board`, but
    // not `lots`.
    testing::expect_cases({
        {"approve without action",
         data_app("approvals", approvals_members + R"(, "approve": {"label": "Yes"})", {{"roles", {"editor"}}}),
         {{component_path(0, "approve"), "an action reference is missing the required field 'action'"}}},
        {"approve with a page",
         data_app("approvals", approvals_members + R"(, "approve": {"action": "approve", "page": "home"})",
                  {{"roles", {"editor"}}}),
         {{component_path(0, "approve.page"),
           "unknown field 'page' on an action reference (allowed: action, confirm, icon, input, label, on_success, "
           "tone, when)"}}},
        {"a printer board over a jobs view",
         data_app("printer_board", R"("source": "prjobs")"),
         {{component_path(0, "source"),
           "source 'prjobs' lists jobs; the board needs a printers source with view `status`"}}},
        {"a printer board with its jobs",
         data_app("printer_board", R"("source": "prstatus", "jobs_source": "prjobs")"),
         {}},
        {"a jobs source without view",
         data_app("printer_board", R"("source": "pr", "jobs_source": "pr")"),
         {{component_path(0, "jobs_source"), "source 'pr' must be a printers source with view `jobs`"}}},
        {"a jobs source of another kind",
         data_app("printer_board", R"("source": "pr", "jobs_source": "ev")"),
         {{component_path(0, "jobs_source"), wrong_type("ev", "events", "printers")},
          {component_path(0, "jobs_source"), "source 'ev' must be a printers source with view `jobs`"}}},
        {"an unknown jobs source",
         data_app("printer_board", R"("source": "pr", "jobs_source": "zz")"),
         {{component_path(0, "jobs_source"), "unknown source 'zz' (declared: " + kDeclaredSources + ")"}}},
        {"a line board without view", data_app("line_board", R"("source": "line")"), {}},
        {"a line board over the board view", data_app("line_board", R"("source": "board")"), {}},
        {"a line board over lots",
         data_app("line_board", R"("source": "lots")"),
         {{component_path(0, "source"), "source 'lots' must be an assurance source with view `board`"}}},
        {"a line board over an unknown source",
         data_app("line_board", R"("source": "zz")"),
         {{component_path(0, "source"), "unknown source 'zz' (declared: " + kDeclaredSources + ")"}}},
    });
}

}  // namespace
}  // namespace kelm::apps
