/*
 * Pins down the grid that a layout yields, the placement findings for a component on it, and which
 * containers pass a grid to their children. The first test calls check_layout directly with a
 * fresh context; the other two build whole apps and hand them to expect_cases with the errors and
 * then the warnings they should give. Message texts are compared in full, so a reworded finding in
 * the validator needs the same change here.
 */
#include <gtest/gtest.h>

#include "apps/validate_components.hpp"
#include "apps/validate_test_support.hpp"

namespace kelm::apps {
namespace {

using nlohmann::json;
using testing::component_path;
using testing::J;
using testing::one_page;

// Tests put the member name in front, as in "start" + kNotGridContainer. It is a std::string so
// that this addition compiles, and its text has to match the warning in check_placement word for
// word.
const std::string kNotGridContainer = " has no effect: the container is not a grid (set the layout to `type: grid`)";

// A valid text component with the placement members laid over it. merge_patch replaces members of
// the same name and would remove one whose patch value is null.
json text_with(json placement) {
    json c = {{"id", "t"}, {"type", "text"}, {"markdown", "x"}};
    c.merge_patch(placement);
    return c;
}

// One page holding a single text component, with the layout set on the page, so the component's
// findings appear under component_path(0, …).
json grid_page(json layout, json placement) {
    return one_page(json::array({text_with(std::move(placement))}), json::object(), {{"layout", std::move(layout)}});
}

// Covers the defaults, the caps between desktop, tablet and phone, and the findings of a layout
// taken by itself.
TEST(AppLayoutChecks, LayoutGivesTheGrid) {
    struct Case {
        std::string label;
        json layout;
        GridInfo grid;
        std::vector<Finding> errors;
        std::vector<Finding> warnings = {};
    };
    // Traced for columns 0: the range error comes first, the tablet default is min(0, 2) = 0, and
    // the phone default 1 exceeds it, which gives the second error and the grid 0, 0, 0. For
    // `columns_md` 4.0 the value counts as absent, so the tablet falls back to 2. The stack's
    // `columns_sm` "x" gets a type error and a warning, because the warning asks only whether the
    // member is there.
    const std::vector<Case> cases = {
        {"grid alone: the defaults", J(R"({"type": "grid"})"), {true, 12, 2, 1}, {}},
        {"one column", J(R"({"type": "grid", "columns": 1})"), {true, 1, 1, 1}, {}},
        {"tablet wider than desktop",
         J(R"({"type": "grid", "columns": 4, "columns_md": 6})"),
         {true, 4, 4, 1},
         {{"L.columns_md", "columns_md (6) cannot exceed columns (4)"}}},
        {"phone wider than tablet",
         J(R"({"type": "grid", "columns": 3, "columns_md": 2, "columns_sm": 3})"),
         {true, 3, 2, 2},
         {{"L.columns_sm", "columns_sm (3) cannot exceed the tablet columns (2)"}}},
        {"an out-of-range count is still used",
         J(R"({"type": "grid", "columns": 0})"),
         {true, 0, 0, 0},
         {{"L.columns", "'columns' must be an integer from 1 to 12"},
          {"L.columns_sm", "columns_sm (1) cannot exceed the tablet columns (0)"}}},
        {"a count with a fraction is absent",
         J(R"({"type": "grid", "columns": 6, "columns_md": 4.0})"),
         {true, 6, 2, 1},
         {{"L.columns_md", "'columns_md' must be an integer from 1 to 12"}}},
        {"stack: the device counts have no effect, gap and columns say nothing",
         J(R"({"type": "stack", "columns": 3, "columns_md": 2, "columns_sm": "x", "gap": "md"})"),
         {},
         {{"L.columns_sm", "'columns_sm' must be an integer from 1 to 12"}},
         {{"L.columns_md", "columns_md has no effect: the layout is not a grid (set `type: grid`)"},
          {"L.columns_sm", "columns_sm has no effect: the layout is not a grid (set `type: grid`)"}}},
        {"no type is not a grid", J(R"({"columns": 3})"), {}, {}},
        {"not an object", J("[]"), {}, {{"L", "layout must be an object"}}},
        {"an unknown member",
         J(R"({"type": "grid", "rows": 2})"),
         {true, 12, 2, 1},
         {{"L.rows", "unknown field 'rows' on layout (allowed: columns, columns_md, columns_sm, gap, type)"}}},
    };
    const json app = J("{}");
    // Each case has its own context, so findings of one cannot show up in the next. The path "L"
    // stands at the front of the expected finding paths.
    for (const auto& c : cases) {
        AppValidationEnv env;
        ValidationContext ctx(app, env);
        auto grid = check_layout(ctx, c.layout, "L");
        EXPECT_EQ(grid.grid, c.grid.grid) << c.label;
        // The counts are compared for grids alone, since placement does not read them otherwise.
        if (c.grid.grid) {
            EXPECT_EQ(grid.columns, c.grid.columns) << c.label;
            EXPECT_EQ(grid.tablet_columns, c.grid.tablet_columns) << c.label;
            EXPECT_EQ(grid.phone_columns, c.grid.phone_columns) << c.label;
        }
        // Compares whole lists, so the order of the findings and the absence of extra ones are
        // part of the expectation.
        EXPECT_EQ(ctx.report.errors, c.errors) << c.label;
        EXPECT_EQ(ctx.report.warnings, c.warnings) << c.label;
    }
}

// Covers the placement members with no layout, with tabs, and on grids of 12, 6 and 1 columns.
TEST(AppLayoutChecks, PlacementOnAndOffTheGrid) {
    // Without device counts this grid has 2 tablet columns and 1 phone column, which is why
    // span_md 3 and span_sm 2 fail below while row_span 8 raises nothing.
    const json grid12 = J(R"({"type": "grid"})");
    const json grid6 = J(R"({"type": "grid", "columns": 6})");
    const json grid1 = J(R"({"type": "grid", "columns": 1})");
    // Start 11 with span 3 ends at 11 + 3 - 1 = 13, past column 12. On 6 columns, start 7 gives
    // only the start error, as the sum is not looked at once the start is outside. Span 8 from
    // start 1 is both warned about and reported, because the sum uses the span before the cut. The
    // largest 64-bit integer also gets its range error first, and its sum must come out positive
    // for the last error to appear.
    testing::expect_cases({
        {"a page without layout",
         one_page(json::array({text_with(J(R"({"span": 3, "start": 2, "span_md": 1, "span_sm": 1, "row_span": 2})"))})),
         {},
         {{component_path(0, "start"), "start" + kNotGridContainer},
          {component_path(0, "span_md"), "span_md" + kNotGridContainer},
          {component_path(0, "span_sm"), "span_sm" + kNotGridContainer},
          {component_path(0, "row_span"), "row_span" + kNotGridContainer}}},
        {"a page with a tabs layout is not a grid",
         grid_page(J(R"({"type": "tabs"})"), J(R"({"start": 1})")),
         {},
         {{component_path(0, "start"), "start" + kNotGridContainer}}},
        {"start and span past the grid",
         grid_page(grid12, J(R"({"start": 11, "span": 3})")),
         {{component_path(0, "span"), "start 11 + span 3 runs past column 12 of the grid"}}},
        {"start alone runs to the end of the row", grid_page(grid12, J(R"({"start": 11})")), {}},
        {"start outside the grid",
         grid_page(grid6, J(R"({"start": 7, "span": 1})")),
         {{component_path(0, "start"), "start 7 is outside the grid (6 columns)"}}},
        {"a span wider than the grid is cut and still used",
         grid_page(grid6, J(R"({"start": 1, "span": 8})")),
         {{component_path(0, "span"), "start 1 + span 8 runs past column 6 of the grid"}},
         {{component_path(0, "span"), "span 8 is wider than the grid (6 columns): it is cut to the grid"}}},
        {"tablet and phone spans of the default grid",
         grid_page(grid12, J(R"({"span_md": 3, "span_sm": 2, "row_span": 8})")),
         {{component_path(0, "span_md"), "span_md 3 is wider than the tablet grid (2 columns)"},
          {component_path(0, "span_sm"), "span_sm 2 is wider than the phone grid (1 columns)"}}},
        {"a one-column grid",
         grid_page(grid1, J(R"({"span_md": 2})")),
         {{component_path(0, "span_md"), "span_md 2 is wider than the tablet grid (1 columns)"}}},
        {"a span with a fraction counts as absent",
         grid_page(grid1, J(R"({"span": 2.0})")),
         {{component_path(0, "span"), "'span' must be an integer from 1 to 12"}}},
        {"the largest integers do not wrap",
         grid_page(grid12, J(R"({"start": 12, "span": 9223372036854775807})")),
         {{component_path(0, "span"), "'span' must be an integer from 1 to 12"},
          {component_path(0, "span"), "start 12 + span 9223372036854775807 runs past column 12 of the grid"}},
         {{component_path(0, "span"),
           "span 9223372036854775807 is wider than the grid (12 columns): it is cut to the grid"}}},
    });
}

// Checks that children are placed on the grid of their nearest container, not on that of the page.
TEST(AppLayoutChecks, ContainersHandTheirGridDown) {
    // Span 8 would fit the page's 12 columns, so the findings that speak of 6 prove that the
    // section's grid was used.
    const json section = J(R"({"id": "s", "type": "section", "layout": {"type": "grid", "columns": 6},
        "components": [{"id": "a", "type": "text", "markdown": "x", "span": 8, "start": 1}]})");
    // Tabs, and the columns below, sit on a grid page but give their children no grid, so a
    // placement member inside them has no effect.
    const json tabs = J(R"({"id": "t", "type": "tabs", "tabs": [{"id": "one", "title": "One",
        "components": [{"id": "b", "type": "text", "markdown": "x", "start": 1}]}]})");
    const json columns = J(R"({"id": "c", "type": "columns", "columns": [{"id": "one",
        "components": [{"id": "d", "type": "text", "markdown": "x", "span_sm": 1}]}]})");
    // Path of the first child in the first component; it fits the section cases, while children of
    // tabs and columns have one more level in their path.
    const std::string inner = component_path(0, "components[0]");
    testing::expect_cases({
        {"a section's grid",
         one_page(json::array({section}), json::object(), {{"layout", {{"type", "grid"}}}}),
         {{inner + ".span", "start 1 + span 8 runs past column 6 of the grid"}},
         {{inner + ".span", "span 8 is wider than the grid (6 columns): it is cut to the grid"}}},
        {"a section without layout is not a grid",
         one_page(J(R"([{"id": "s", "type": "section", "components": [{"id": "a", "type": "text", "markdown": "x",
             "row_span": 1}]}])"),
                  json::object(), {{"layout", {{"type", "grid"}}}}),
         {},
         {{inner + ".row_span", "row_span" + kNotGridContainer}}},
        {"a tab on a grid page is not a grid",
         one_page(json::array({tabs}), json::object(), {{"layout", {{"type", "grid"}}}}),
         {},
         {{component_path(0, "tabs[0].components[0].start"), "start" + kNotGridContainer}}},
        {"a column on a grid page is not a grid",
         one_page(json::array({columns}), json::object(), {{"layout", {{"type", "grid"}}}}),
         {},
         {{component_path(0, "columns[0].components[0].span_sm"), "span_sm" + kNotGridContainer}}},
    });
}

}  // namespace
}  // namespace kelm::apps
