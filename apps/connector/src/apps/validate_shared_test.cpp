/*
 * Tests the building blocks of app validation one at a time: the field tables, page targets,
 * on_success, filters, source references and link and image addresses. Most tests walk a table of
 * cases and give each a fresh context, call one check on a small JSON value and compare the
 * collected findings with the expected ones. The checks run without the steps that normally come
 * before them, so a test fills in by hand whatever page ids or paths its cases rely on.
 */
#include <gtest/gtest.h>

#include "apps/apps_test_support.hpp"
#include "apps/validate.hpp"

namespace kelm::apps {
namespace {

using nlohmann::json;
using testing::J;

// One run over `definition` with nothing else known.
struct CheckRun {
    // Builds the context from the member `definition`, not from the parameter, whose content has
    // been moved away by then.
    explicit CheckRun(json def) : definition(std::move(def)), ctx(definition, env) {}
    // Members are constructed in the order they are declared, so `definition` and `env` must stay
    // above `ctx`, which takes both.
    json definition;
    AppValidationEnv env;
    ValidationContext ctx;
};

// Written in lower case because the comparison is exact: "danger" passes and "Danger" is refused.
constexpr std::string_view kTones[] = {"default", "primary", "danger"};
// Covers each field kind the tests need, with two required members. `label` stands first and `key`
// last, so the order in which missing ones are reported can be told apart from alphabetical order.
constexpr FieldSpec kSampleFields[] = {
    field_string("label", true),  field_integer("span", 1, 12), field_boolean("wide"),
    field_object("style"),        field_list("items"),          field_roles("roles"),
    field_one_of("tone", kTones), field_any("extra"),           field_string("key", true),
};
// Repeats `roles` on purpose, to show what happens when two tables share a name. The upper bound
// of `big` is the largest signed 64-bit integer.
constexpr FieldSpec kSecondFields[] = {field_roles("roles"), field_integer("big", 0, 9'223'372'036'854'775'807)};

TEST(AppFieldTable, KindsUnknownAndMissingMembers) {
    struct Case {
        std::string label;
        json value;
        std::vector<Finding> expected;
    };
    // Names of both tables are merged and sorted but not made unique: nine from the first and two
    // from the second give eleven, with `roles` listed twice.
    const std::string allowed = "(allowed: big, extra, items, key, label, roles, roles, span, style, tone, wide)";
    // Wrong kinds come out in alphabetical order because nlohmann::json keeps object members
    // sorted by key; missing members follow in table order, `label` before `key`. The value 12.0
    // is refused although it equals 12, since it parses as a floating-point number.
    // 9223372036854775808 is one above the signed maximum and must be refused, not wrap to a
    // negative number. Roles are read more loosely than `tone`: "Viewer " passes despite its
    // capital and trailing space.
    const std::vector<Case> cases = {
        {"all kinds pass",
         J(R"({"label": "x", "span": 12, "wide": false, "style": {}, "items": [], "roles": ["Viewer "],
               "tone": "danger", "extra": null, "key": "k", "big": 9223372036854775807})"),
         {}},
        {"wrong kinds",
         J(R"({"label": 1, "span": 12.0, "wide": "yes", "style": [], "items": {}, "roles": [], "tone": "Danger",
               "key": "k"})"),
         {{"p.items", "'items' must be a list"},
          {"p.label", "'label' must be a string"},
          {"p.roles", "'roles' must be a non-empty list of roles (viewer, operator, editor, admin)"},
          {"p.span", "'span' must be an integer from 1 to 12"},
          {"p.style", "'style' must be an object"},
          {"p.tone", "'tone' must be one of default, primary, danger"},
          {"p.wide", "'wide' must be true or false"}}},
        {"integer bounds and range",
         J(R"({"label": "x", "key": "k", "span": 13, "big": 9223372036854775808})"),
         {{"p.big", "'big' must be an integer from 0 to 9223372036854775807"},
          {"p.span", "'span' must be an integer from 1 to 12"}}},
        {"roles with a word that is no role",
         J(R"({"label": "x", "key": "k", "roles": ["viewer", "boss"]})"),
         {{"p.roles", "'roles' must be a non-empty list of roles (viewer, operator, editor, admin)"}}},
        {"unknown member, names of both tables sorted, missing ones in table order",
         J(R"({"foo": 1})"),
         {{"p.foo", "unknown field 'foo' on a sample " + allowed},
          {"p", "a sample is missing the required field 'label'"},
          {"p", "a sample is missing the required field 'key'"}}},
        {"not an object", J("[1]"), {{"p", "a sample must be an object"}}},
    };
    for (const auto& c : cases) {
        // A new run for each case, as findings pile up in the report and would otherwise leak into
        // the next comparison.
        CheckRun run(J("{}"));
        auto* members = check_app_required_fields(run.ctx, c.value, "p", "a sample", {kSampleFields, kSecondFields});
        // The result is null only for a value that is no object; wrong or missing members still
        // give a usable pointer. Callers rely on this to decide whether they can go on.
        EXPECT_EQ(members != nullptr, c.value.is_object()) << c.label;
        // Comparing vectors also fixes the number and order of the findings, not just their
        // presence.
        EXPECT_EQ(run.ctx.report.errors, c.expected) << c.label;
    }
}

TEST(AppFieldTable, TopLevelMembersHaveBareNames) {
    CheckRun run(J("{}"));
    // With an empty path the finding is at "foo", without a leading dot. One table is passed this
    // time, so `roles` appears once in the allowed list.
    check_app_required_fields(run.ctx, J(R"({"foo": 1, "label": 2, "key": "k"})"), "", "the app", {kSampleFields});
    EXPECT_EQ(
        run.ctx.report.errors,
        (std::vector<Finding>{
            {"foo",
             "unknown field 'foo' on the app (allowed: extra, items, key, label, roles, span, style, tone, wide)"},
            {"label", "'label' must be a string"}}));
}

TEST(AppSharedChecks, DeclaredNamesAndPageTargets) {
    // An empty object and a value that is no object both read as "none", so messages never end in
    // an empty list here.
    EXPECT_EQ(declared_names(J("{}")), "none");
    EXPECT_EQ(declared_names(J("[]")), "none");
    EXPECT_EQ(declared_names(J(R"({"b": 1, "a": 2})")), "a, b");

    // The odd entries are deliberate: a numeric path and a page that is a plain string must be
    // stepped over without an exception.
    CheckRun run(J(R"({"pages": [{"id": "orders", "path": "/orders"}, {"path": 5}, "x"]})"));
    // No page step runs in this test, so the known ids and paths are entered by hand.
    run.ctx.page_ids.insert("home");
    run.ctx.page_paths.insert("/start");
    EXPECT_TRUE(page_target_exists(run.ctx, "home"));
    EXPECT_TRUE(page_target_exists(run.ctx, "/start"));
    // Page paths are read from the definition before the page step reaches them.
    EXPECT_TRUE(page_target_exists(run.ctx, "/orders"));
    // The definition has a page with this id, but ids count only once they are in `page_ids`; from
    // the definition itself only paths are read.
    EXPECT_FALSE(page_target_exists(run.ctx, "orders"));
    // A path given as the number 5 is not turned into text, so it cannot match "5".
    EXPECT_FALSE(page_target_exists(run.ctx, "5"));
}

TEST(AppSharedChecks, OnSuccess) {
    // One page and one source are enough: a target or source name is either exactly these or
    // unknown.
    const json app = J(R"({"pages": [{"id": "orders", "path": "/orders"}], "sources": {"pending": {"type": "flow"}}})");
    // Each case carries its own app because one of them needs an app without sources.
    struct Case {
        std::string label;
        json app;
        json value;
        std::vector<Finding> expected;
    };
    // The unknown page is quoted with its parameters, although only the part before '?' is looked
    // up. In the refresh list both a non-string and an undeclared name get the same message, each
    // at its own index, while `pending` at index 0 passes. A null `refresh` gives no finding.
    const std::vector<Case> cases = {
        {"navigate to a page id with parameters",
         app,
         J(R"({"navigate": "orders?status=open", "refresh": "all"})"),
         {}},
        {"navigate to a page path",
         app,
         J(R"({"navigate": "/orders", "refresh": null, "toast": "Saved ${row.id}"})"),
         {}},
        {"navigate to an unknown page",
         app,
         J(R"({"navigate": "nope?status=open"})"),
         {{"b.on_success.navigate",
           "unknown page 'nope?status=open' (use a page id or path, optionally with ?param=value)"}}},
        {"refresh names an undeclared source",
         app,
         J(R"({"refresh": ["pending", 3, "other"]})"),
         {{"b.on_success.refresh[1]", "refresh names sources (declared: pending)"},
          {"b.on_success.refresh[2]", "refresh names sources (declared: pending)"}}},
        {"refresh in an app without sources",
         J("{}"),
         J(R"({"refresh": ["pending"]})"),
         {{"b.on_success.refresh[0]", "refresh names sources (declared: none)"}}},
        {"refresh compared exactly",
         app,
         J(R"({"refresh": "All"})"),
         {{"b.on_success.refresh", "refresh is \"all\" or a list of source names"}}},
        {"refresh a number",
         app,
         J(R"({"refresh": 5})"),
         {{"b.on_success.refresh", "refresh is \"all\" or a list of source names"}}},
        {"templates read browser roots",
         app,
         J(R"({"toast": "Done for ${input.id}"})"),
         {{"b.on_success.toast",
           "`${input\u2026}` is not available here (use params, row, form, user, app, now, data)"}}},
        {"unknown member",
         app,
         J(R"({"then": 1})"),
         {{"b.on_success.then", "unknown field 'then' on on_success (allowed: navigate, refresh, set_params, toast)"}}},
        {"not an object", app, J(R"("orders")"), {{"b.on_success", "on_success must be an object"}}},
    };
    for (const auto& c : cases) {
        CheckRun run(c.app);
        // Without this entry the first case would fail: "orders" is an id, and only explicit paths
        // are found through the definition.
        run.ctx.page_ids.insert("orders");  // as the page step enters it
        check_on_success(run.ctx, c.value, "b.on_success");
        EXPECT_EQ(run.ctx.report.errors, c.expected) << c.label;
    }
}

TEST(AppSharedChecks, FilterFieldsAndTheirOptions) {
    // One live source, which options may not use, and one lookup source, which they may.
    const json app = J(R"({"sources": {"machines": {"type": "live"}, "codes": {"type": "lookup", "table": "t"}}})");
    const std::string bad_param = "param names are lower-case letters, digits, '-' and '_'";
    struct Case {
        std::string label;
        json fields;
        std::vector<Finding> expected;
    };
    // The lengths 48 and 49 sit on both sides of the limit for a param. A wrong kind of `options`
    // on a select gives one finding, because the member is present. A wrong kind of `options_from`
    // gives two at the same path, one from the filter's table and one from the check of the object
    // itself. The last case shows that a value that is no list is passed over silently.
    const std::vector<Case> cases = {
        {"upper-case param", J(R"([{"param": "Status"}])"), {{"f[0].param", bad_param}}},
        {"param starting with '-'", J(R"([{"param": "-x"}])"), {{"f[0].param", bad_param}}},
        {"param of 48 bytes", json::array({{{"param", std::string(48, 'a')}}}), {}},
        {"param of 49 bytes", json::array({{{"param", std::string(49, 'a')}}}), {{"f[0].param", bad_param}}},
        {"param starting with a digit, with '-' and '_'", J(R"([{"param": "1st-pick_x", "type": "date"}])"), {}},
        {"select without options",
         J(R"([{"param": "ok"}, {"param": "status", "type": "select"}])"),
         {{"f[1]", "a select filter needs `options` or `options_from`"}}},
        {"select with options of the wrong kind",
         J(R"([{"param": "status", "type": "select", "options": 5}])"),
         {{"f[0].options", "'options' must be a list"}}},
        {"options are checked one by one",
         J(R"([{"param": "s", "type": "select", "options": [{"value": "a"}, {"label": "B"}, "c"]}])"),
         {{"f[0].options[1]", "an option is missing the required field 'value'"},
          {"f[0].options[2]", "an option must be an object"}}},
        {"options_from a number",
         J(R"([{"param": "s", "options_from": 5}])"),
         {{"f[0].options_from", "'options_from' must be an object"},
          {"f[0].options_from", "options_from must be an object"}}},
        {"options_from a live source",
         J(R"([{"param": "s", "options_from": {"source": "machines", "value": "id"}}])"),
         {{"f[0].options_from.source", "options cannot come from a live source"}}},
        {"options_from an undeclared source",
         J(R"([{"param": "s", "options_from": {"source": "x", "value": "id"}}])"),
         {{"f[0].options_from.source", "unknown source 'x' (declared: codes, machines)"}}},
        {"options_from of another kind",
         J(R"([{"param": "s", "type": "select", "options_from": {"source": "codes",
                                                 "value": "key", "label": "label"}}])"),
         {}},
        {"unknown type and missing param",
         J(R"([{"type": "slider"}])"),
         {{"f[0].type", "'type' must be one of search, text, select, date, number, boolean"},
          {"f[0]", "a filter is missing the required field 'param'"}}},
        {"item not an object", J(R"(["status"])"), {{"f[0]", "a filter must be an object"}}},
        {"fields not a list", J(R"({"param": "x"})"), {}},
    };
    for (const auto& c : cases) {
        CheckRun run(app);
        // The path "f" is arbitrary; it comes back as the start of each finding's path, as in
        // "f[0].param".
        check_filter_fields(run.ctx, c.fields, "f");
        EXPECT_EQ(run.ctx.report.errors, c.expected) << c.label;
    }

    // Calls the options check directly on an app without sources, where the list of declared names
    // must read "none".
    CheckRun bare(J("{}"));
    check_options_from(bare.ctx, J(R"({"source": "x", "value": "id"})"), "o");
    EXPECT_EQ(bare.ctx.report.errors, (std::vector<Finding>{{"o.source", "unknown source 'x' (declared: none)"}}));
}

TEST(AppSharedChecks, SourceReferences) {
    // `flow` sets no roles and still needs operator, which the warnings below rely on. `untyped`
    // has roles but no type, and `codes` has a type that no case accepts.
    const json app = J(R"({"sources": {"flow": {"type": "flow", "flow": "x"}, "untyped": {"roles": ["viewer"]},
                                        "codes": {"type": "lookup", "table": "t"}}})");
    constexpr std::string_view kCollectionOnly[] = {"collection"};
    constexpr std::string_view kTableKinds[] = {"collection", "flow"};
    struct Case {
        std::string label;
        std::string source;
        // A span does not own its elements, so the two arrays above must be declared before the
        // cases and outlive them.
        std::span<const std::string_view> accepted;
        iam::Role component_role;
        std::vector<Finding> errors;
        std::vector<Finding> warnings;
    };
    // Shared by two cases, since the role warning reads the same whether or not the source's type
    // is accepted.
    const std::string role_warning =
        "source 'flow' needs the operator role but this component is visible to viewer: lower roles get an error here";
    // Type and role are judged separately: the flow source under a viewer component that accepts
    // only collections gets an error and a warning. The undeclared source gets just the error, as
    // the check ends there.
    const std::vector<Case> cases = {
        {"a viewer component over a flow source",
         "flow",
         kTableKinds,
         iam::Role::Viewer,
         {},
         {{"c.source", role_warning}}},
        {"an operator component over a flow source", "flow", kTableKinds, iam::Role::Operator, {}, {}},
        {"a source without type leaves two blanks",
         "untyped",
         kCollectionOnly,
         iam::Role::Viewer,
         {{"c.source", "source 'untyped' is a  source; this component needs collection"}},
         {}},
        {"types joined with or",
         "codes",
         kTableKinds,
         iam::Role::Viewer,
         {{"c.source", "source 'codes' is a lookup source; this component needs collection or flow"}},
         {}},
        {"wrong type and too high a role",
         "flow",
         kCollectionOnly,
         iam::Role::Viewer,
         {{"c.source", "source 'flow' is a flow source; this component needs collection"}},
         {{"c.source", role_warning}}},
        {"unknown source",
         "nope",
         kTableKinds,
         iam::Role::Admin,
         {{"c.source", "unknown source 'nope' (declared: codes, flow, untyped)"}},
         {}},
    };
    for (const auto& c : cases) {
        CheckRun run(app);
        check_source_reference(run.ctx, "c.source", c.source, c.accepted, c.component_role);
        EXPECT_EQ(run.ctx.report.errors, c.errors) << c.label;
        // Both lists are compared in every case, so a case that expects an error also proves that
        // no stray warning came with it.
        EXPECT_EQ(run.ctx.report.warnings, c.warnings) << c.label;
    }
}

TEST(AppSharedChecks, LinkAndImageAddresses) {
    // One text is tried as a link and as an image, as the two rules overlap only in part.
    struct Case {
        std::string text;
        bool link;
        bool image;
    };
    // Web addresses and local paths pass both checks. Mail, phone and template addresses pass as
    // links only, and inline png, svg, jpeg and webp data as images only; gif is in neither list.
    // In "/a\b" the backslash does not directly follow the first slash, so the path stays on this
    // host.
    const std::vector<Case> cases = {
        {"/orders", true, true},
        {"//x", false, false},
        {"javascript:x", false, false},
        {"${row.url}", true, false},
        {"HTTPS://x", false, false},
        {"", false, false},
        {"https://example.com/a.png", true, true},
        {"http://example.com", true, true},
        {"mailto:ops@example.com", true, false},
        {"tel:+49301234", true, false},
        {"data:image/gif;base64,R0lG", false, false},
        {"data:image/png;base64,iVBO", false, true},
        {"data:image/svg+xml;utf8,<svg/>", false, true},
        {"data:image/jpeg;base64,/9j/", false, true},
        {"data:image/webp;base64,UklG", false, true},
        {"ftp://x", false, false},
        // Browsers make these "//evil.example": another host.
        {"/\\evil.example/x", false, false},
        {"/\t/evil.example/x", false, false},
        {"/\n/evil.example/x", false, false},
        {"/a\\b", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allowed_link_scheme(c.text), c.link) << c.text;
        EXPECT_EQ(allowed_image_src(c.text), c.image) << c.text;
    }
    std::string png = "data:image/png;base64,";
    // Pads the 22-character prefix with 65,514 letters to exactly the limit of 65,536 bytes, which
    // still passes.
    png.resize(65'536, 'A');
    EXPECT_TRUE(allowed_image_src(png));
    // One more byte makes 65,537, so the refusal below can only come from the size.
    png.push_back('A');
    EXPECT_FALSE(allowed_image_src(png));
}

}  // namespace
}  // namespace kelm::apps
