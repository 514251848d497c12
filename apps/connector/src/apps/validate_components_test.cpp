/*
 * Feeds small app definitions to the validator and compares what it reports, path and text, with
 * the expected findings. Each case holds a name, an app, the expected errors and, where given, the
 * expected warnings; `testing::expect_cases` runs the list. The apps start from `one_page`, which
 * puts the given components on `pages[0]`, and a case that needs a second page pushes it onto
 * `pages` afterwards. Message texts are spelled out here, so rewording one in the validator breaks
 * the cases that quote it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "apps/validate_test_support.hpp"

namespace kelm::apps {
namespace {

using nlohmann::json;
using testing::component_path;
using testing::J;
using testing::one_page;

// Also the text for a bad first character: "-x" and "_x" draw it although both characters are
// allowed further on, as in "x_1-b".
const std::string kComponentIdRule = "component ids are lower-case letters, digits, '-' and '_' (max 48)";

// The smallest component that passes without findings, so a finding in a case built from it comes
// from the id or the position under test.
json text_component(std::string id) {
    return {{"id", std::move(id)}, {"type", "text"}, {"markdown", "x"}};
}

// Ids are the prefix plus a counter, "a0", "a1" and so on. Lists that share an app need different
// prefixes, or duplicate-id errors would mix with the finding under test.
json text_components(std::size_t n, std::string_view prefix) {
    auto out = json::array();
    for (std::size_t i = 0; i < n; ++i) out.push_back(text_component(fmt::format("{}{}", prefix, i)));
    return out;
}

// The limit counts components over the whole app, containers included, and is reported once, at
// the first component beyond it. The walk is depth first: a section counts before its children,
// and they count before its next sibling.
TEST(AppComponentChecks, AtMost400ComponentsInWalkOrder) {
    // 399 on the first page, then a section (the 400th) whose children come
    // before its next sibling: the first child is the 401st.
    auto first = text_components(399, "a");
    // The section sits at index 399 and is number 400, so "n0" inside it is number 401 and carries
    // the error. "n1" is number 402 and stays silent.
    first.push_back({{"id", "s"}, {"type", "section"}, {"components", text_components(2, "n")}});
    first.push_back(text_component("after"));
    auto app = one_page(first);
    // Three more components past the limit, on another page: the case still expects a single
    // error, so the report must not repeat per page.
    app["pages"].push_back({{"id", "more"}, {"title", "More"}, {"components", text_components(3, "m")}});

    // 200 on the first page and 201 on the second make 401, so the error falls on the last one,
    // index 200 of `pages[1]`. Neither page exceeds 400 alone, which shows the count is not reset
    // between pages.
    auto two_pages = one_page(text_components(200, "a"));
    two_pages["pages"].push_back({{"id", "more"}, {"title", "More"}, {"components", text_components(201, "b")}});
    testing::expect_cases({
        {"400 pass", one_page(text_components(400, "a")), {}},
        {"one error at the first nested 401st",
         app,
         {{"pages[0].components[399].components[0]", "at most 400 components per app"}}},
        {"counted across pages", two_pages, {{"pages[1].components[200]", "at most 400 components per app"}}},
    });
}

// The type is tested first because it selects the allowed fields; a component without one gets
// that single error and no others.
TEST(AppComponentChecks, TypeAndFields) {
    // Quoted in the unknown-type message in this exact order, so a type added to or moved in the
    // validator's list has to change here too.
    const std::string types =
        "text, stat, chart, table, detail, form, button, approvals, live_grid, live_tile, printer_board, line_board, "
        "section, tabs, filters, columns, image, link, button_group";
    // In the first case `bogus` goes unreported and the second "a" is no duplicate, since the
    // untyped component never registered its id. Missing members are reported at the component's
    // own path, while a wrong member is reported at the member. In the template case `row` and
    // `params` are known roots, so just `input` draws an error.
    testing::expect_cases({
        {"no type: nothing more is checked, the id is not taken",
         one_page(J(R"([{"id": "a", "bogus": 1}, {"id": "a", "type": "text", "markdown": "x"}])")),
         {{component_path(0, "type"), "component has no `type`"}}},
        {"not an object", one_page(J(R"(["x"])")), {{component_path(0, "type"), "component has no `type`"}}},
        {"a type that is not text",
         one_page(J(R"([{"id": "a", "type": 5}])")),
         {{component_path(0, "type"), "unknown component type '' (expected one of: " + types + ")"}}},
        {"an unknown type",
         one_page(J(R"([{"id": "a", "type": "map"}])")),
         {{component_path(0, "type"), "unknown component type 'map' (expected one of: " + types + ")"}}},
        {"an unknown member lists the type's fields",
         one_page(J(R"([{"id": "a", "type": "text", "markdown": "x", "source": "s"}])")),
         {{component_path(0, "source"),
           "unknown field 'source' on a text component (allowed: id, markdown, roles, row_span, span, span_md, "
           "span_sm, start, subtitle, title, type, visible_when)"}}},
        {"missing required members",
         one_page(J(R"([{"type": "chart", "source": "s"}])"), J(R"({"sources": {"s": {"type": "events"}}})")),
         {{component_path(0), "a chart component is missing the required field 'id'"},
          {component_path(0), "a chart component is missing the required field 'kind'"},
          {component_path(0), "a chart component is missing the required field 'x'"},
          {component_path(0),
           "a chart needs `y` (the number fields to plot) unless `agg` is `count` (rows per x value)"}}},
        {"templates of the members with the browser's roots",
         one_page(J(R"([{"id": "a", "type": "text", "markdown": "${row.x} ${input.x}", "title": "${params.p}"}])")),
         {{component_path(0, "markdown"),
           "`${input…}` is not available here (use params, row, form, user, app, now, data)"}}},
        {"a malformed visible_when",
         one_page(J(R"([{"id": "a", "type": "text", "markdown": "x", "visible_when": "a &&"}])")),
         {{component_path(0, "visible_when"), "condition has an empty part (check `&&`, `||` and `!`)"}}},
    });
}

// Ids share one namespace over all pages. An id is registered even when it is malformed or already
// taken, and the latest place wins: with three "x", the third is reported as a duplicate of the
// second, not of the first.
TEST(AppComponentChecks, IdsAreUniqueAcrossPages) {
    auto across = one_page(json::array({text_component("dup")}));
    across["pages"].push_back(
        {{"id", "more"}, {"title", "More"}, {"components", json::array({text_component("dup")})}});
    // Kept in a vector, not passed inline, because the loop below appends one case per bad id.
    std::vector<testing::CheckCase> cases = {
        {"a bad id is still registered",
         one_page(json::array({text_component("Orders"), text_component("Orders")})),
         {{component_path(0, "id"), kComponentIdRule},
          {component_path(1, "id"), kComponentIdRule},
          {component_path(1, "id"), "duplicate component id 'Orders' (also at pages[0].components[0])"}}},
        {"the third duplicate names the second",
         one_page(json::array({text_component("x"), text_component("x"), text_component("x")})),
         {{component_path(1, "id"), "duplicate component id 'x' (also at pages[0].components[0])"},
          {component_path(2, "id"), "duplicate component id 'x' (also at pages[0].components[1])"}}},
        {"across pages",
         across,
         {{"pages[1].components[0].id", "duplicate component id 'dup' (also at pages[0].components[0])"}}},
        {"a good id", one_page(json::array({text_component("x_1-b"), text_component(std::string(48, 'z'))})), {}},
    };
    // 49 characters fail here while 48 pass in the case above, which pins the limit from both
    // sides. The empty id and a letter outside ASCII break the same rule. Each bad id stands alone
    // in its app, so no duplicate error joins it.
    for (const std::string& bad : {std::string("-x"), std::string("_x"), std::string(), std::string(49, 'z'),
                                   std::string("a b"), std::string("é")})
        cases.push_back({"bad id '" + bad + "'",
                         one_page(json::array({text_component(bad)})),
                         {{component_path(0, "id"), kComponentIdRule}}});
    testing::expect_cases(cases);
}

// A component's effective role is the lowest role it lists, but not below the one inherited from
// its page. That role is then compared with what the source needs, and a shortfall is a warning,
// not an error.
TEST(AppComponentChecks, EffectiveRoleAndParams) {
    // The source needs editors: a component shown to fewer draws the warning
    // with its effective role.
    const json sources = J(R"({"sources": {"s": {"type": "events", "roles": ["editor"]}}})");
    // Builds a one-component page body whose other members are valid, so that `roles` alone
    // decides the findings.
    auto stat = [](json roles) {
        json c = {{"id", "n"}, {"type", "stat"}, {"source", "s"}, {"value", "v"}};
        if (!roles.is_null()) c["roles"] = std::move(roles);
        return json::array({c});
    };
    // The warning belongs to the `source` member, not to `roles`, and names the effective role,
    // which lets a case prove how that role was worked out.
    auto warning = [](std::string_view role) {
        return Finding{component_path(0, "source"),
                       fmt::format("source 's' needs the editor role but this component is visible to {}: lower "
                                   "roles get an error here",
                                   role)};
    };
    const std::string roles_rule = "'roles' must be a non-empty list of roles (viewer, operator, editor, admin)";
    // On the viewer page, editor and operator give operator, which is below editor: a warning. On
    // the admin page the same list is lifted to admin, which is enough, so nothing is reported.
    // "boss" names no role: the list is an error and the inherited viewer is used for the source
    // check. Param names may hold capitals, as "Order-Id" does, unlike component ids.
    testing::expect_cases({
        {"the lowest listed role on a viewer page",
         one_page(stat(J(R"(["editor", "operator"])")), sources),
         {},
         {warning("operator")}},
        {"a page's stricter role wins",
         one_page(stat(J(R"(["editor", "operator"])")), sources, {{"roles", {"admin"}}}),
         {}},
        {"no role named keeps the inherited one",
         one_page(stat(J(R"(["boss"])")), sources),
         {{component_path(0, "roles"), roles_rule}},
         {warning("viewer")}},
        {"param names",
         one_page(J(R"([{"id": "n", "type": "stat", "source": "s", "value": "v",
             "params": {"Order-Id": 1, "": 2, "a b": 3, "x.y": 4}}])"),
                  J(R"({"sources": {"s": {"type": "events"}}})")),
         {{component_path(0, "params.a b"), "param names are letters, digits, '-' and '_'"},
          {component_path(0, "params.x.y"), "param names are letters, digits, '-' and '_'"}}},
    });
}

// Containers report their own faults and still walk what they hold. Tab and column ids need to be
// unique within their component, whereas the ids of nested components count against the whole app.
TEST(AppComponentChecks, Containers) {
    // A column without `span` counts as 1 in the total: 6 + 6 + 1 = 13 breaks the rule, while 4 +
    // 4 + 1 + 1 = 10 passes.
    const std::string sum_rule =
        "the column spans add up to 12 and 1 column(s) have none: at most 12 in total (a column without `span` "
        "takes 1 or more)";
    auto columns = [](json items) { return json::array({{{"id", "c"}, {"type", "columns"}, {"columns", items}}}); };
    // Seven columns, each holding a component without type: all are walked.
    auto seven = json::array();
    // Starts with the error for the column count; the loop adds one error per column, which makes
    // eight.
    std::vector<Finding> seven_errors = {{component_path(0, "columns"), "columns holds 1 to 6 columns"}};
    for (int i = 0; i < 7; ++i) {
        // The column ids differ, so no duplicate is reported for them. The inner "z" can repeat
        // because a component without a type does not register its id.
        seven.push_back({{"id", fmt::format("k{}", i)}, {"components", J(R"([{"id": "z"}])")}});
        seven_errors.push_back(
            {fmt::format("{}[{}].components[0].type", component_path(0, "columns"), i), "component has no `type`"});
    }
    auto tabs = [](json items) { return json::object({{"id", "t"}, {"type", "tabs"}, {"tabs", items}}); };
    auto tabs2 = tabs(J(R"([{"id": "a", "title": "A", "components": []}])"));
    // A second component id keeps the two tab components from clashing, so the case can show that
    // tab id "a" may occur in both `t` and `t2`.
    tabs2["id"] = "t2";
    // An empty `tabs` list passes but an empty `columns` list does not, and a value that is no
    // list draws both the list error and the count error. In the last case the section takes the
    // id "s" before its children are walked, so the error falls on the nested component.
    testing::expect_cases({
        {"seven columns are still walked", one_page(columns(seven)), seven_errors},
        {"no columns",
         one_page(columns(json::array())),
         {{component_path(0, "columns"), "columns holds 1 to 6 columns"}}},
        {"columns that are not a list",
         one_page(columns("x")),
         {{component_path(0, "columns"), "'columns' must be a list"},
          {component_path(0, "columns"), "columns holds 1 to 6 columns"}}},
        {"spans 6 and 6 and one without",
         one_page(columns(J(R"([{"id": "a", "span": 6, "components": []}, {"id": "b", "span": 6, "components": []},
             {"id": "c", "components": []}])"))),
         {{component_path(0, "columns"), sum_rule}}},
        {"spans 4 and 4 and two without",
         one_page(columns(J(R"([{"id": "a", "span": 4, "components": []}, {"id": "b", "span": 4, "components": []},
             {"id": "c", "components": []}, {"id": "d", "components": []}])"))),
         {}},
        {"column ids per component, items that are not objects count for nothing",
         one_page(columns(J(R"([{"id": "a", "components": [], "visible_when": "!"}, {"id": "a", "components": []},
             7])"))),
         {{component_path(0, "columns[0].visible_when"), "condition has an empty part (check `&&`, `||` and `!`)"},
          {component_path(0, "columns[1].id"), "duplicate column id 'a'"},
          {component_path(0, "columns[2]"), "a column must be an object"}}},
        {"tab ids per component",
         one_page(json::array({tabs(J(R"([{"id": "a", "title": "A", "components": []},
             {"id": "a", "title": "B", "icon": "no icon!", "components": []}])")),
                               tabs2})),
         {{component_path(0, "tabs[1].id"), "duplicate tab id 'a'"},
          {component_path(0, "tabs[1].icon"), "icon must be a lucide icon name such as `printer` or `chart-line`"}}},
        {"an empty tab list passes", one_page(json::array({tabs(json::array())})), {}},
        {"a tab missing its members",
         one_page(json::array({tabs(J(R"([{"id": "a"}])"))})),
         {{component_path(0, "tabs[0]"), "a tab is missing the required field 'title'"},
          {component_path(0, "tabs[0]"), "a tab is missing the required field 'components'"}}},
        {"a section's icon and nested ids",
         one_page(J(R"([{"id": "s", "type": "section", "icon": "bad icon", "components": [
             {"id": "s", "type": "text", "markdown": "x"}]}])")),
         {{component_path(0, "icon"), "icon must be a lucide icon name such as `printer` or `chart-line`"},
          {component_path(0, "components[0].id"), "duplicate component id 's' (also at pages[0].components[0])"}}},
    });
}

}  // namespace
}  // namespace kelm::apps
